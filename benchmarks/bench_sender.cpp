// SPDX-License-Identifier: BSD-2-Clause
// Sends COUNT UDP datagrams of PAYLOAD bytes to 127.0.0.1:PORT, RATE a second
// (0: as fast as it can), and gives up after LIMIT seconds whatever it has
// sent. A socket of its own is bound to the port and never read, so the
// kernel answers no datagram with an ICMP error. Prints "sent N in S s".
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Datagrams handed to the kernel in one call at most. One call per datagram
// tops out near 150,000/s of 1,400 bytes here, just the rate to be measured;
// small bursts leave headroom above it, and a burst this short is still
// paced traffic.
constexpr long kBurst = 8;

// Nearer its due time than this, the sender waits by reading the clock
// rather than sleeping, since a sleep overshoots by tens of microseconds.
constexpr double kSpin = 200e-6;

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
  // Connected, so that the route is looked up once rather than per datagram.
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  if (out < 0 || connect(out, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    std::perror("bench_sender: socket");
    return 1;
  }

  static char data[65507];
  for (long i = 0; i < payload; ++i) data[i] = static_cast<char>(i * 7);
  iovec iov{data, static_cast<size_t>(payload)};
  mmsghdr burst[kBurst]{};
  for (mmsghdr &m : burst) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }

  const double start = now();
  const double deadline = start + limit;
  long tried = 0;  // datagrams handed over or given up on
  long sent = 0;
  while (tried < count) {
    const double t = now();
    if (t > deadline) break;
    long due = count - tried;
    if (rate > 0) {
      // Datagram i is due at start + i / rate: absolute times, so that a
      // late wake-up does not slow the rate; what fell due meanwhile goes
      // out at once, in bursts.
      due = std::min(due, static_cast<long>((t - start) * rate) + 1 - tried);
      if (due <= 0) {
        const double wait = start + static_cast<double>(tried) / rate - t;
        if (wait > kSpin) {
          const double nap = wait - kSpin / 2;
          timespec ts{static_cast<time_t>(nap),
                      static_cast<long>((nap - static_cast<double>(static_cast<long>(nap))) * 1e9)};
          nanosleep(&ts, nullptr);
        }
        continue;
      }
    }
    const int n = sendmmsg(out, burst, static_cast<unsigned>(std::min(due, kBurst)), 0);
    if (n <= 0) {
      ++tried;  // the first of them failed: count it as not sent
      continue;
    }
    tried += n;
    for (int i = 0; i < n; ++i) sent += burst[i].msg_len == static_cast<unsigned>(payload);
  }
  std::printf("sent %ld in %.3f s\n", sent, now() - start);
  return sent == count ? 0 : 1;
}
