// SPDX-License-Identifier: BSD-2-Clause
// The calls the monitor makes once confined, by number, so that the call
// the filter allows is the one made whatever the libc (whose wrappers pick:
// fstat may be newfstatat, recv recvfrom). Each returns as its wrapper
// does: -1 and errno on failure.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kernel {

// syscall() reads each argument as a long; an int passed as it is may
// leave anything in its register's high word.
template <typename T>
long a(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

// The kernel's signal set: 64 signals (libc's sigset_t begins with it).
inline constexpr long kSigsetBytes = 64 / 8;

inline ssize_t write(int fd, const void *bytes, std::size_t n) {
  return syscall(SYS_write, a(fd), a(bytes), a(n));
}

// All of `n`, across short writes; false on an error.
inline bool write_all(int fd, const char *bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, bytes, n);
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

inline ssize_t recv(int fd, void *buffer, std::size_t n, int flags) {
  return syscall(SYS_recvfrom, a(fd), a(buffer), a(n), a(flags), 0L, 0L);
}

inline int recvmmsg(int fd, mmsghdr *messages, unsigned n, int flags) {
  return static_cast<int>(syscall(SYS_recvmmsg, a(fd), a(messages), a(n), a(flags), 0L));
}

inline int getsockopt(int fd, int level, int name, void *value, socklen_t *length) {
  return static_cast<int>(syscall(SYS_getsockopt, a(fd), a(level), a(name), a(value), a(length)));
}

inline int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
  return static_cast<int>(syscall(SYS_setsockopt, a(fd), a(level), a(name), a(value), a(length)));
}

// Sleeps for `time` on the monotonic clock (a stop and continue cut it short).
inline int nap(const timespec &time) {
  return static_cast<int>(syscall(SYS_clock_nanosleep, a(CLOCK_MONOTONIC), 0L, a(&time), 0L));
}

inline int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, a(how), a(set), a(old), kSigsetBytes));
}

// The kernel's own sigaction: libc's has another layout.
struct SignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

inline int sigaction(int signal, const SignalAction *action, SignalAction *old) {
  return static_cast<int>(syscall(SYS_rt_sigaction, a(signal), a(action), a(old), kSigsetBytes));
}

// Which of `n` descriptors are ready now, without waiting.
inline int poll_now(pollfd *fds, unsigned n) {
#if defined(SYS_poll)
  return static_cast<int>(syscall(SYS_poll, a(fds), a(n), 0L));
#else
  // arm64 has ppoll alone: its timeout is a pointer.
  static const timespec kNow = {0, 0};
  return static_cast<int>(syscall(SYS_ppoll, a(fds), a(n), a(&kNow), 0L, kSigsetBytes));
#endif
}

inline off_t lseek(int fd, off_t offset, int whence) {
  return syscall(SYS_lseek, a(fd), a(offset), a(whence));
}

// The file-size limit, read (never set). The call fills in the kernel's
// 64-bit pair, which is larger than a 32-bit ABI's rlimit.
inline int file_size_limit(rlimit *limit) {
  struct {
    std::uint64_t cur, max;
  } got{};
  const int r = static_cast<int>(syscall(SYS_prlimit64, 0L, a(RLIMIT_FSIZE), 0L, a(&got)));
  if (r == 0) {
    limit->rlim_cur = got.cur > RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(got.cur);
    limit->rlim_max = got.max > RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(got.max);
  }
  return r;
}

inline int ftruncate(int fd, off_t length) {
  return static_cast<int>(syscall(SYS_ftruncate, a(fd), a(length)));
}

// Where a long is narrower than a file offset's register pair (i386), the
// three calls below take their offsets in halves, in an order each ABI
// sets; no filter is made for such an ABI, so libc's wrappers serve there.
#if defined(__LP64__)

inline int fallocate(int fd, int mode, off_t offset, off_t length) {
  return static_cast<int>(syscall(SYS_fallocate, a(fd), a(mode), a(offset), a(length)));
}

inline int sync_file_range(int fd, off_t from, off_t bytes, unsigned flags) {
  return static_cast<int>(syscall(SYS_sync_file_range, a(fd), a(from), a(bytes), a(flags)));
}

// posix_fadvise's call, but -1 and errno on failure.
inline int fadvise(int fd, off_t from, off_t bytes, int advice) {
  return static_cast<int>(syscall(SYS_fadvise64, a(fd), a(from), a(bytes), a(advice)));
}
#else
inline int fallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}

inline int sync_file_range(int fd, off_t from, off_t bytes, unsigned flags) {
  return ::sync_file_range(fd, from, bytes, flags);
}

inline int fadvise(int fd, off_t from, off_t bytes, int advice) {
  const int error = posix_fadvise(fd, from, bytes, advice);
  if (error == 0) return 0;
  errno = error;
  return -1;
}
#endif

}  // namespace kernel
