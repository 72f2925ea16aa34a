// SPDX-License-Identifier: BSD-2-Clause
// Log input: reads in large pieces into one buffer. The followed file's
// state is process-wide, because the output's writer looks at the file too
// while a stalled reader holds it up. inotify wakes the follower at every
// change of the file (a 200 ms timer stands in without it); each look
// compares the size with the largest seen, and each read is checked
// against the bytes read last, so that a truncation is seen however far the
// file has grown again since.
#include "pcap/log_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace log_input {

volatile std::sig_atomic_t stopping = 0;

namespace {

// One piece of input at a time: large enough that the system calls cost
// next to nothing against the parsing, small enough to stay in the cache.
std::array<char, std::size_t{1} << 20> piece;

// The longest a follower waits before it looks at the name again (and at
// everything, without inotify).
constexpr int kPollMilliseconds = 200;

// The bytes read last, looked for again after every read: enough that a
// file emptied and refilled rarely holds the same bytes in the same place.
constexpr std::size_t kTailBytes = 512;

struct Followed {
  const char *path;
  int fd;                   // -1 when nothing is followed
  int notify;               // the inotify descriptor, or -1
  int watch;                // its watch on the open file, or -1
  struct stat file;         // the open file, by device and inode
  off_t offset;             // bytes read from its top
  off_t seen;               // the largest size it was seen to have since its top
  bool truncated;           // to be read again from its top
  bool unseen;              // the truncation showed only by the bytes read last
  bool output_gone;         // the output's reader went away
  unsigned long long lost;  // bytes it held that were never read
  std::array<char, kTailBytes> tail;
  std::size_t tail_length;
};

Followed followed{nullptr, -1, -1, -1, {}, 0, 0, false, false, false, 0, {}, 0};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Watched through /proc, so that the watch is on the open file even if the
// name stands for another one by now.
void watch_file() {
  Followed &f = followed;
  if (f.notify < 0) return;
  if (f.watch >= 0) inotify_rm_watch(f.notify, f.watch);
  constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
  char own[32];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", f.fd);
  f.watch = inotify_add_watch(f.notify, own, kEvents);
  if (f.watch < 0) f.watch = inotify_add_watch(f.notify, f.path, kEvents);
}

// The file's writers only append: a size below the largest seen is a
// truncation, and what had not been read of it is lost.
void look() {
  Followed &f = followed;
  struct stat now {};
  if (f.fd < 0 || fstat(f.fd, &now) != 0) return;
  const off_t read_to = f.truncated ? 0 : f.offset;
  if (now.st_size < f.seen) {
    if (f.seen > read_to) f.lost += static_cast<unsigned long long>(f.seen - read_to);
    f.truncated = true;
  }
  f.seen = now.st_size;
}

// Sleeps until the followed file changes, `out` has room (with POLLOUT in
// `events`) or loses its reader, or the timer runs out; `out`'s events.
short wait_for(int out, short events) {
  pollfd fds[2] = {{out, events, 0}, {followed.notify, POLLIN, 0}};
  const nfds_t n = followed.notify >= 0 ? 2 : 1;
  if (poll(fds, n, kPollMilliseconds) <= 0) return 0;
  if (n == 2 && (fds[1].revents & POLLIN) != 0) {
    alignas(inotify_event) char events_read[4096];
    while (read(followed.notify, events_read, sizeof events_read) > 0) {
    }
  }
  return fds[0].revents;
}

bool tail_in_place() {
  const Followed &f = followed;
  if (f.tail_length == 0) return true;
  std::array<char, kTailBytes> now;
  const auto at = f.offset - static_cast<off_t>(f.tail_length);
  return pread(f.fd, now.data(), f.tail_length, at) == static_cast<ssize_t>(f.tail_length) &&
         std::memcmp(now.data(), f.tail.data(), f.tail_length) == 0;
}

void keep_tail(const char *data, std::size_t n) {
  Followed &f = followed;
  if (n >= kTailBytes) {
    std::memcpy(f.tail.data(), data + n - kTailBytes, kTailBytes);
    f.tail_length = kTailBytes;
    return;
  }
  const std::size_t keep = std::min(f.tail_length, kTailBytes - n);
  std::memmove(f.tail.data(), f.tail.data() + f.tail_length - keep, keep);
  std::memcpy(f.tail.data() + keep, data, n);
  f.tail_length = keep + n;
}

void from_the_top(off_t size) {
  Followed &f = followed;
  f.offset = 0;
  f.seen = size;
  f.truncated = false;
  f.unseen = false;
  f.lost = 0;
  f.tail_length = 0;
}

// The truncated file from its top again, once what it lost is said.
int start_over(pcap_log::Reader *reader, Hooks hooks) {
  Followed &f = followed;
  if (lseek(f.fd, 0, SEEK_SET) != 0) return errno;
  pcap_log::restart(reader);
  if (f.lost > 0 || f.unseen) hooks.lost(hooks.context, f.lost);
  from_the_top(0);
  return 0;
}

// Reads what the followed file has now into the reader: 0 at its end,
// EPIPE once the output has no reader, else the errno of the read.
int drain_followed(pcap_log::Reader *reader, Hooks hooks) {
  Followed &f = followed;
  for (;;) {
    if (f.output_gone) return EPIPE;
    if (stopping != 0) return 0;
    if (f.truncated) {
      if (const int err = start_over(reader, hooks); err != 0) return err;
    }
    const ssize_t n = read(f.fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // Emptied and refilled past the offset before this read: the bytes
    // read are the new file's, and come again from its top. The sizes seen
    // may be the new file's too: what was lost is not known.
    if (!tail_in_place()) {
      f.truncated = true;
      f.unseen = true;
      continue;
    }
    const auto got = static_cast<std::size_t>(n);
    keep_tail(piece.data(), got);
    f.offset += n;
    f.seen = std::max(f.seen, f.offset);
    pcap_log::feed(reader, piece.data(), got);
  }
}

}  // namespace

int read_all(int fd, pcap_log::Reader *reader) {
  for (;;) {
    const ssize_t n = read(fd, piece.data(), piece.size());
    if (n > 0) {
      pcap_log::feed(reader, piece.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      pcap_log::finish(reader);
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int await_output(int out) {
  for (;;) {
    const short got = wait_for(out, POLLOUT);
    if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      followed.output_gone = true;
      return EPIPE;
    }
    if ((got & POLLOUT) != 0) return 0;
    if (stopping != 0) return ECANCELED;
    look();
  }
}

int follow(const char *path, int fd, int out, pcap_log::Reader *reader, Hooks hooks) {
  Followed &f = followed;
  f.path = path;
  f.fd = fd;
  f.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fstat(fd, &f.file) != 0) return errno;
  from_the_top(f.file.st_size);
  watch_file();
  for (;;) {
    if (const int err = drain_followed(reader, hooks); err != 0) return err;
    pcap_log::caught_up(reader);
    if (!hooks.caught_up(hooks.context)) return f.output_gone ? EPIPE : 0;
    if (stopping != 0) return 0;

    if ((wait_for(out, 0) & (POLLERR | POLLHUP | POLLNVAL)) != 0) return EPIPE;
    look();
    if (f.truncated) continue;
    struct stat named {};
    if (stat(path, &named) != 0 || same_file(named, f.file)) continue;
    const int next = open(path, O_RDONLY | O_CLOEXEC);
    if (next < 0) continue;
    // The old file's last words first, then the new one from its top.
    if (const int err = drain_followed(reader, hooks); err != 0) {
      close(next);
      return err;
    }
    pcap_log::finish(reader);
    close(f.fd);
    f.fd = next;
    if (fstat(f.fd, &f.file) != 0) return errno;
    from_the_top(f.file.st_size);
    watch_file();
  }
}

}  // namespace log_input
