// SPDX-License-Identifier: BSD-2-Clause
// Log input: reads in large pieces into one buffer; following polls the
// file's size and the name's inode at its end, as `tail -F` does.
#include "pcap/log_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace log_input {
namespace {

// One piece of input at a time: large enough that the system calls cost
// next to nothing against the parsing, small enough to stay in the cache.
std::array<char, std::size_t{1} << 20> piece;

// How long a followed file is left alone at its end before it is looked
// at again.
constexpr long kPollNanoseconds = 200 * 1000 * 1000;

// Reads what `fd` has now into the reader: 0 at its end, else the errno.
int drain(int fd, pcap_log::Reader *reader, off_t *offset) {
  for (;;) {
    const ssize_t n = read(fd, piece.data(), piece.size());
    if (n > 0) {
      pcap_log::feed(reader, piece.data(), static_cast<std::size_t>(n));
      *offset += n;
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int read_all(int fd, pcap_log::Reader *reader) {
  off_t offset = 0;
  const int err = drain(fd, reader, &offset);
  if (err == 0) pcap_log::finish(reader);
  return err;
}

int follow(const char *path, int fd, pcap_log::Reader *reader, CaughtUp caught_up) {
  struct stat open_file {};
  if (fstat(fd, &open_file) != 0) return errno;
  off_t offset = 0;
  for (;;) {
    if (const int err = drain(fd, reader, &offset); err != 0) return err;
    pcap_log::caught_up(reader);
    if (!caught_up.done(caught_up.context)) return 0;

    struct stat now {};
    if (fstat(fd, &now) == 0 && now.st_size < offset) {
      // Truncated under us: what it holds now starts at its top.
      if (lseek(fd, 0, SEEK_SET) != 0) return errno;
      offset = 0;
      pcap_log::restart(reader);
      continue;
    }
    struct stat named {};
    if (stat(path, &named) == 0 && !same_file(named, open_file)) {
      const int next = open(path, O_RDONLY | O_CLOEXEC);
      if (next >= 0) {
        // The old file's last words first, then the new one from its top.
        if (const int err = drain(fd, reader, &offset); err != 0) {
          close(next);
          return err;
        }
        pcap_log::finish(reader);
        close(fd);
        fd = next;
        if (fstat(fd, &open_file) != 0) return errno;
        offset = 0;
        continue;
      }
    }
    const timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace log_input
