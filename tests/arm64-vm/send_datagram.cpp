// SPDX-License-Identifier: BSD-2-Clause
// UDP datagrams to 127.0.0.1, every byte fixed here, so that the monitor's
// report of each is known beforehand (expected_log.txt):
//   send_datagram [COUNT]      (1 to 1000 of them at once; default 1) A plain
// datagram socket would leave the identification to the kernel, which
// hashes it from a secret of the boot; a raw socket keeps the header as
// given (the kernel only writes the same header checksum again).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 127.0.0.1:40001 to 127.0.0.1:40000, identification 0x0A64, don't
// fragment, TTL 64; both checksums worked out by hand.
const unsigned char kHeaders[] = {
    // IPv4: length 45, identification, flags, TTL, protocol, checksum
    0x45, 0x00, 0x00, 0x2D, 0x0A, 0x64, 0x40, 0x00, 0x40, 0x11, 0x32, 0x5A,
    // source and destination
    0x7F, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01,
    // UDP: ports, length 25, checksum
    0x9C, 0x41, 0x9C, 0x40, 0x00, 0x19, 0xFC, 0x62};
const char kPayload[] = "Hello from arm64\n";

int failed(const char *what) {
  std::fprintf(stderr, "send_datagram: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  if (count < 1 || count > 1000) {
    std::fprintf(stderr, "send_datagram: COUNT must be 1 to 1000\n");
    return 2;
  }
  // IPPROTO_RAW implies a header of our own and never receives.
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return failed("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char datagram[sizeof kHeaders + sizeof kPayload - 1];
  std::memcpy(datagram, kHeaders, sizeof kHeaders);
  std::memcpy(datagram + sizeof kHeaders, kPayload, sizeof kPayload - 1);
  for (long n = 0; n < count; ++n) {
    const ssize_t sent = sendto(fd, datagram, sizeof datagram, 0,
                                reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(sizeof datagram)) return failed("sendto");
  }
  close(fd);
  return 0;
}
