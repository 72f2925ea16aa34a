// SPDX-License-Identifier: BSD-2-Clause
// udp_sniffer: the program's entry: start-up in its order, then the receive loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "capture/capture.h"
#include "confine/confine.h"
#include "kernel/calls.h"
#include "output/diagnostics.h"
#include "output/left_out.h"
#include "output/log_file.h"
#include "output/sizes.h"
#include "receive_loop.h"
#include "socket/socket.h"

int sock_raw = -1;

namespace {

// Process-wide, so that a leak checker at exit sees them still held.
unsigned char *buffers = nullptr;

// Opens any of descriptors 0 to 2 that is closed, onto /dev/null (or the
// root directory, where writes fail), so that neither the log nor the
// socket becomes one: started with `>&-`, the log would get every status line.
void open_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) fd = open("/", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}

// Ends the start or the loop: `message` on standard output, then the cause
// on standard error, in that order even where standard output is a file.
int fail(const char *message, std::initializer_list<std::string_view> cause) {
  kernel::write_all(STDOUT_FILENO, message, std::strlen(message));
  diagnostics::say(cause);
  return 1;
}

// A receive failed: the message, then the cause with what the whole run
// lost, once: the lines on the way would have said it a second later.
int fail_receiving(int err) {
  std::uint32_t dropped = 0;
  const bool drops_known = final_drops(dropped);
  const std::uint64_t left_out = output::left_out_total();
  const bool logging = logfile != nullptr;
  char drops_text[24];
  char left_text[24];
  std::string_view drops = "the kernel's count of dropped datagrams unknown";
  std::string_view drops_unit;
  if (drops_known) {
    drops = diagnostics::decimal(dropped, drops_text);
    drops_unit =
        dropped == 1 ? " datagram dropped by the kernel" : " datagrams dropped by the kernel";
  }
  // Without a log no report is left out of one.
  std::string_view left;
  std::string_view left_unit;
  if (logging) {
    left = diagnostics::decimal(left_out, left_text);
    left_unit = left_out == 1 ? " report left out of log.txt" : " reports left out of log.txt";
  }
  return fail("Recvfrom error , failed to get packets\n",
              {"cannot receive from the capture socket: ", diagnostics::error_text(err),
               " (since start: ", drops, drops_unit, logging ? ", " : "", left, left_unit, ")"});
}

}  // namespace

int main() {
  open_standard_descriptors();
  log_file::unblock_deferred_signals();
  diagnostics::watch_terminal();

  // Zero-filled: even the first datagram shorter than its headers claim
  // shows no stray bytes.
  buffers = static_cast<unsigned char *>(std::calloc(kReceiveBuffers, kReceiveBufferBytes));
  if (buffers == nullptr) {
    const int err = errno;
    char bytes[24];
    return fail("Unable to allocate buffer.\n",
                {"cannot allocate the receive buffers (",
                 diagnostics::decimal(std::size_t{kReceiveBuffers} * kReceiveBufferBytes, bytes),
                 " bytes): ", diagnostics::error_text(err)});
  }

  // A write past a file-size limit fails as on a full disk instead of
  // ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  log_file::OpenNote why{};
  logfile = log_file::open("log.txt", &why);
  if (logfile == nullptr) std::fputs("Unable to create file.", stdout);
  std::fputs("Starting...\n", stdout);
  std::fflush(stdout);
  // After the message, which ends on the same line as "Starting...".
  if (logfile == nullptr) {
    diagnostics::say({"log.txt ", why.cause != nullptr ? why.cause : "can't be opened",
                      why.error != 0 ? ": " : "",
                      why.error != 0 ? diagnostics::error_text(why.error) : ""});
  }

  sock_raw = open_capture_socket();
  if (sock_raw < 0) {
    const int err = errno;
    return fail("Socket Error\n",
                {"cannot open the raw capture socket: ", diagnostics::error_text(err),
                 err == EPERM || err == EACCES
                     ? " (it needs root or the binary's cap_net_raw, see udp_sniffer(8))"
                     : ""});
  }
  // The drop count from its start; a kernel that can't give it is said now.
  watch_drops(sock_raw);
  // Sanitizer builds leave the filter out: their run-time needs calls the
  // monitor itself never makes.
#ifdef UDP_SNIFFER_UNCONFINED
  constexpr bool kConfined = false;
#else
  constexpr bool kConfined = true;
#endif
  const int log_fd = logfile == nullptr ? -1 : log_file::descriptor(logfile);
  // The filter compares a reservation's length in its low word.
  static_assert(output::kReserveStepBytes <= UINT32_MAX);
  const LogCalls log_calls{log_fd, log_file::takes_back(), output::kReserveStepBytes,
                           log_file::reserve_bound()};
  if (!drop_privileges() || (kConfined && !confine(sock_raw, log_calls))) {
    const StepFailure &step = privilege_failure;
    return fail(
        "Unable to drop privileges.\n",
        {"cannot drop privileges: ", step.step != nullptr ? step.step : "a step failed",
         step.error != 0 ? ": " : "", step.error != 0 ? diagnostics::error_text(step.error) : ""});
  }

  for (;;) {
    unsigned char *datagram = nullptr;
    const int size = take_datagram(sock_raw, buffers, datagram);
    if (size < 0) {
      const int err = errno;
      return fail_receiving(err);
    }
    ProcessPacket(datagram, size);
  }
}
