// SPDX-License-Identifier: BSD-2-Clause
// udp_sniffer-pcap: a monitor's log in, a pcap of the datagrams it reports out.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/own_file.h"
#include "pcap/log_input.h"
#include "pcap/log_reader.h"
#include "pcap/pcap_writer.h"

namespace {

constexpr const char *kName = "udp_sniffer-pcap";
constexpr int kSkipped = 1;  // something in the log was left out
constexpr int kTrouble = 2;  // a wrong command line, or an input or output that failed

constexpr const char *kUsage = "usage: udp_sniffer-pcap [-f] [-w FILE] [LOG]\n";
constexpr const char *kHelp =
    "Reads a udp_sniffer log (LOG, or standard input) and writes the datagrams\n"
    "its reports hold as a pcap file (link type IPv4) to standard output.\n"
    "\n"
    "  -w FILE       write the pcap to FILE instead (- is standard output)\n"
    "  -f, --follow  wait for more reports at the end of LOG, as tail -F does\n"
    "  -h, --help    show this help\n"
    "      --version show the version\n"
    "\n"
    "Exit status: 0 every report converted, 1 something skipped, 2 trouble.\n"
    "See udp_sniffer-pcap(1).\n";

struct Run {
  pcap_file::Writer *writer;
  unsigned long long skipped;
  const char *in_name;
};

void say(const char *what, const char *name, int err) {
  std::fprintf(stderr, "%s: %s %s: %s\n", kName, what, name, std::strerror(err));
}

void on_record(void *context, const unsigned char *datagram, std::size_t size, std::uint64_t line) {
  // No arrival time is in the log: a record's time is the line number of
  // its report's banner, in microseconds after the epoch.
  pcap_file::put_record(static_cast<Run *>(context)->writer, datagram, size, line);
}

// `why` may point into a buffer on the caller's stack, so it is printed here and never kept.
void on_skipped(void *context, std::uint64_t line, const char *why) {
  ++static_cast<Run *>(context)->skipped;
  std::fprintf(stderr, "%s: line %llu: %s\n", kName, static_cast<unsigned long long>(line), why);
}

bool flush_output(void *context) { return pcap_file::flush(static_cast<Run *>(context)->writer); }

void on_stop(int /*signal*/) { log_input::stopping = 1; }

void on_lost(void *context, unsigned long long bytes) {
  auto *run = static_cast<Run *>(context);
  ++run->skipped;
  if (bytes > 0) {
    std::fprintf(stderr,
                 "%s: %s was truncated with at least %llu bytes of it not yet read, "
                 "which are lost\n",
                 kName, run->in_name, bytes);
  } else {
    std::fprintf(stderr,
                 "%s: %s was truncated and written again before that was seen; what "
                 "it held past the bytes read, if anything, is lost\n",
                 kName, run->in_name);
  }
}

int usage_error(const char *message, const char *what = "") {
  std::fprintf(stderr, "%s: %s%s\n%s", kName, message, what, kUsage);
  return kTrouble;
}

}  // namespace

int main(int argc, char **argv) {
  bool follow = false;
  const char *out_path = nullptr;
  static const option kLong[] = {{"follow", no_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":fhw:", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'f': follow = true; break;
      case 'w': out_path = optarg; break;
      case 'h': std::fputs(kUsage, stdout), std::fputs(kHelp, stdout); return 0;
      case 'V': std::printf("%s %s\n", kName, UDP_SNIFFER_VERSION); return 0;
      case ':': return usage_error("-w needs a file name");
      default:
        // getopt leaves a short option in optopt, a long one in argv.
        if (std::strncmp(argv[optind - 1], "--", 2) == 0)
          return usage_error("unknown option ", argv[optind - 1]);
        const char option[] = {'-', static_cast<char>(optopt), '\0'};
        return usage_error("unknown option ", option);
    }
  }
  if (argc - optind > 1) return usage_error("one log at most");
  const char *in_path =
      optind < argc && std::strcmp(argv[optind], "-") != 0 ? argv[optind] : nullptr;
  if (follow && in_path == nullptr) return usage_error("-f follows a log named by its file name");
  const char *in_name = in_path != nullptr ? in_path : "standard input";

  int in = STDIN_FILENO;
  if (in_path != nullptr) {
    in = open(in_path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      say("cannot open", in_name, errno);
      return kTrouble;
    }
  }
  struct stat input {};
  if (fstat(in, &input) != 0) {
    say("cannot read", in_name, errno);
    return kTrouble;
  }
  const bool to_stdout = out_path == nullptr || std::strcmp(out_path, "-") == 0;
  const char *out_name = to_stdout ? "standard output" : out_path;
  int out = STDOUT_FILENO;
  struct stat output {};
  if (to_stdout && fstat(out, &output) == 0 && S_ISREG(output.st_mode) &&
      output.st_dev == input.st_dev && output.st_ino == input.st_ino) {
    std::fprintf(stderr, "%s: standard output is the log being read\n", kName);
    return kTrouble;
  }
  if (!to_stdout) {
    // The records hold every datagram's payload: a file of its own, private
    // when new, as the monitor's log is, and never the log itself.
    files::Refusal why{};
    out = files::open_own_file(out_path, &input, &why);
    if (out < 0) {
      std::fprintf(stderr, "%s: cannot write %s: %s%s%s\n", kName, out_name, why.cause,
                   why.error != 0 ? ": " : "", why.error != 0 ? std::strerror(why.error) : "");
      return kTrouble;
    }
  }
  if (isatty(out) != 0) {
    std::fprintf(stderr, "%s: %s is a terminal; write the pcap to a file (-w FILE) or a pipe\n",
                 kName, out_name);
    return kTrouble;
  }

  static pcap_file::Writer writer;
  Run run{&writer, 0, in_name};
  pcap_log::Reader *reader = pcap_log::new_reader({&run, on_record, on_skipped});
  if (reader == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", kName);
    return kTrouble;
  }
  pcap_file::start(&writer, out, pcap_log::kMaxDatagram);
  // A follower's writes to a pipe never block, so that it keeps watching
  // its log for truncations while the reader stalls.
  if (follow && fstat(out, &output) == 0 && (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)))
    writer.wait = log_input::await_output;
  if (follow) {
    // Stopped, a follower writes out what it has and ends with the status
    // of what it converted. No SA_RESTART: a wait ends at once.
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
  }
  const int err = follow
                      ? log_input::follow(in_path, in, out, reader, {&run, flush_output, on_lost})
                      : log_input::read_all(in, reader);
  const bool written = err != EPIPE && pcap_file::flush(&writer);
  pcap_log::delete_reader(reader);
  if (err == EPIPE || writer.error == EPIPE) {
    // The output's reader went away: ended as a write to it would end it.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  if (err != 0 && err != EPIPE) say("cannot read", in_name, err);
  if (!written) say("cannot write", out_name, writer.error != 0 ? writer.error : EPIPE);
  if (err != 0 || !written) return kTrouble;
  return run.skipped > 0 ? kSkipped : 0;
}
