// SPDX-License-Identifier: BSD-2-Clause
// Sends COUNT UDP datagrams of PAYLOAD bytes to 127.0.0.1:PORT, RATE a second
// (0: as fast as it can), and gives up after LIMIT seconds whatever it has
// sent. A socket of its own is bound to the port and never read, so the
// kernel answers no datagram with an ICMP error. Prints "sent N in S s".
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s COUNT PAYLOAD RATE PORT LIMIT_S\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[1]);
  const long payload = std::atol(argv[2]);
  const double rate = std::atof(argv[3]);
  const int port = std::atoi(argv[4]);
  const double limit = std::atof(argv[5]);
  if (count < 0 || payload < 0 || payload > 65507 || rate < 0 || port <= 0 || port > 65535 ||
      limit <= 0) {
    std::fprintf(stderr, "bench_sender: bad arguments\n");
    return 2;
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  const int small = 4096;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    std::perror("bench_sender: bind");
    return 1;
  }
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  if (out < 0) {
    std::perror("bench_sender: socket");
    return 1;
  }

  static char data[65507];
  for (long i = 0; i < payload; ++i) data[i] = static_cast<char>(i * 7);

  const double start = now();
  const double deadline = start + limit;
  long sent = 0;
  for (long i = 0; i < count; ++i) {
    if (rate > 0) {
      // Absolute send times, so that a late wake-up does not slow the rate.
      const double due = start + static_cast<double>(i) / rate;
      for (double t = now(); t < due; t = now()) {
        if (due - t > 200e-6) {
          const double nap = due - t - 100e-6;
          timespec ts{static_cast<time_t>(nap),
                      static_cast<long>((nap - static_cast<long>(nap)) * 1e9)};
          nanosleep(&ts, nullptr);
        }
      }
    }
    if (now() > deadline) break;
    if (sendto(out, data, static_cast<size_t>(payload), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) == payload)
      ++sent;
  }
  std::printf("sent %ld in %.3f s\n", sent, now() - start);
  return sent == count ? 0 : 1;
}
