// SPDX-License-Identifier: BSD-2-Clause
// Log file writes: a batch fitted to what is known of the file, short
// writes and the take-back, the terminating signals deferred around each.
//
// Where the file system reserves space, no report is written into space
// not reserved; where it doesn't, a report cut short is taken back. A
// report past the file-size limit is left out whole, and a smaller one
// after it may still fit; a full disk leaves out the rest of the batch.
// Only the writes here know which reports were left out, and why.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "kernel/calls.h"
#include "output/diagnostics.h"
#include "output/left_out.h"
#include "output/log_cache.h"
#include "output/log_file.h"
#include "output/sizes.h"

namespace log_file {
namespace {

// Every signal that ends the process by default (SIGKILL can't be
// blocked), held for a write's length so that Ctrl-C, SIGTERM, a hang-up or
// `kill -ABRT` never stops the kernel's copy of a report between two pages.
// A real fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) is still
// delivered while blocked, and abort() unblocks SIGABRT: only those sent by
// someone else wait.
sigset_t make_deferred_set() {
  sigset_t set;
  sigfillset(&set);
  for (const int sig :
       {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH}) {
    sigdelset(&set, sig);
  }
  return set;
}

const sigset_t deferred = make_deferred_set();

constexpr off_t kReserveStep = static_cast<off_t>(output::kReserveStepBytes);
constexpr off_t kNoLimit = std::numeric_limits<off_t>::max();

// `end` is where this process's last write ended, the file's end unless
// someone else changed it; read again only when a batch would pass the
// reserved space or under a file-size limit, and after a surprise.
struct Known {
  bool end_known;
  off_t end;
  off_t reserved_end;  // space is reserved up to here, past end
  bool can_reserve;    // until the file system says it can't
  bool short_of_room;  // the last reservation found the disk full
  int room_error;      // and what it said
  off_t size_limit;
  // The limit at open, which the filter holds reservations to; where space
  // is reserved, writes too, however the limit is raised since.
  off_t reserve_ceiling;
  bool may_take_back;  // false once the log's file system was seen to reserve
};
Known file{false, 0, 0, true, false, 0, kNoLimit, kNoLimit, true};

// The batch being written: its bytes, where each report ends, how many.
struct Batch {
  const char *bytes;
  const std::uint32_t *ends;
  std::size_t reports;
  std::size_t start(std::size_t k) const { return k == 0 ? 0 : ends[k - 1]; }
};

constexpr std::string_view kCutStays = "a report cut short could not be taken back";

// The file-size limit now, kNoLimit for none.
off_t current_limit() {
  rlimit limit{};
  return kernel::file_size_limit(&limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                 limit.rlim_cur < static_cast<rlim_t>(kNoLimit)
             ? static_cast<off_t>(limit.rlim_cur)
             : kNoLimit;
}

// The file's size (by a seek: once confined, no stat) and the limit, now.
// An end that moved (a rotation's truncate, another writer) may have taken
// the reserved space with it: nothing counts as reserved then.
void read_end_and_limit(int fd) {
  const off_t size = kernel::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    file.end_known = false;
    file.room_error = errno;
    return;
  }
  if (!file.end_known || size != file.end) file.reserved_end = size;
  file.end = size;
  file.end_known = true;
  file.size_limit = current_limit();
}

// The file-size limit, and where space is reserved the one at open too.
off_t write_limit() {
  return file.may_take_back ? file.size_limit : std::min(file.size_limit, file.reserve_ceiling);
}

// Bytes the limit lets the next write add.
std::size_t room_under_limit() {
  if (!file.end_known) return std::numeric_limits<std::size_t>::max();
  const off_t limit = write_limit();
  if (file.end >= limit) return 0;
  const auto room = static_cast<std::uint64_t>(limit - file.end);
  return room < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(room)
                                                        : std::numeric_limits<std::size_t>::max();
}

// False, with the reason in room_error, when the space can't be had.
bool reserve(int fd, off_t bytes) {
  if (!file.can_reserve) return false;
  if (bytes > file.reserve_ceiling - file.end) {
    file.room_error = EFBIG;  // the filter would end the process
    return false;
  }
  if (kernel::fallocate(fd, FALLOC_FL_KEEP_SIZE, file.end, bytes) == 0) {
    file.reserved_end = file.end + bytes;
    file.short_of_room = false;
    return true;
  }
  file.room_error = errno;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
    file.short_of_room = true;
  } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV) {
    file.can_reserve = false;  // this file system can't: writes are taken back when cut
  }
  return false;
}

// Of reports k to `last` (one past), the end of those whose space is
// reserved: all where the file system reserves none; fewer, even none (k),
// when the disk is full, the reason in room_error.
std::size_t reserve_run(int fd, const Batch &b, std::size_t k, std::size_t last) {
  if (file.may_take_back) return last;
  if (!file.end_known) return k;
  const auto bytes = static_cast<off_t>(b.ends[last - 1] - b.start(k));
  if (file.end + bytes <= file.reserved_end) return last;
  // Ahead in a step while there is room, up to the limit; the run alone
  // once the disk was found full.
  const off_t ahead = std::min(kReserveStep, write_limit() - file.end);
  if (!file.short_of_room && ahead > bytes && reserve(fd, ahead)) return last;
  if (reserve(fd, bytes)) return last;
  // Nearly full: the first report alone may fit; if not, the batch stops.
  if (last - k > 1 && reserve(fd, static_cast<off_t>(b.ends[k] - b.start(k)))) return k + 1;
  return k;
}

// Reports k to `last` (one past) in one write(2). A short one (nothing
// reserved, or another writer used the space) keeps the whole reports,
// takes back the cut one where it can, and never writes it again; `k`
// moves to the next to try, `stored` is set once a report is in whole.
// False when nothing was stored: the rest of the batch is left out.
bool write_run(int fd, const Batch &b, std::size_t &k, std::size_t last, bool &stored) {
  const std::size_t from = b.start(k);
  const std::size_t length = b.ends[last - 1] - from;
  const ssize_t n = kernel::write(fd, b.bytes + from, length);
  if (n == static_cast<ssize_t>(length)) {
    file.end += static_cast<off_t>(n);
    log_cache::after_write(fd, file.end);
    k = last;
    stored = true;
    return true;
  }
  file.end_known = false;  // read the end again before the next write
  if (n <= 0) {
    output::leave_out(b.reports - k, diagnostics::error_text(n < 0 ? errno : ENOSPC));
    return false;
  }
  const std::size_t in_file = from + static_cast<std::size_t>(n);
  stored = stored || b.ends[k] <= in_file;
  while (b.ends[k] <= in_file) ++k;
  // A cut report not taken back stays as a fragment; the next report still
  // starts with its two line feeds. A short write sets no errno: a full
  // disk cut it (the batch is fitted to the file-size limit).
  const bool stays = in_file > b.start(k) && !take_back(fd, in_file - b.start(k));
  output::leave_out(1, stays ? kCutStays : diagnostics::error_text(ENOSPC));
  ++k;
  return true;
}

// True when it stored at least one report whole.
bool write_fitted(int fd, const Batch &b) {
  // Under a file-size limit, the end is read before every batch: fitted to
  // an end another writer has moved, the write would be cut by the limit,
  // and cutting it back could take that writer's next report with it.
  if (write_limit() != kNoLimit ||
      (file.can_reserve && file.end + static_cast<off_t>(b.start(b.reports)) > file.reserved_end)) {
    read_end_and_limit(fd);
  }
  bool stored = false;
  std::size_t k = 0;
  while (k < b.reports) {
    if (!file.end_known) read_end_and_limit(fd);
    const std::size_t start = b.start(k);
    const std::size_t room = room_under_limit();
    if (b.ends[k] - start > room) {
      output::leave_out(1, diagnostics::error_text(EFBIG));  // past the limit
      ++k;
      continue;
    }
    std::size_t last = k + 1;
    while (last < b.reports && b.ends[last] - start <= room) ++last;
    last = reserve_run(fd, b, k, last);
    if (last == k) {
      output::leave_out(b.reports - k,
                        diagnostics::error_text(file.room_error));  // no room reserved
      break;
    }
    if (!write_run(fd, b, k, last, stored)) break;
  }
  return stored;
}

}  // namespace

void unblock_deferred_signals() { kernel::sigprocmask(SIG_UNBLOCK, &deferred, nullptr); }

void settle(int fd) {
  // A full disk or the limit still says the file system reserves; only a
  // refusal of the call says it can't. One byte tells as much as a step,
  // and a start that ends before its first report holds a block, not a
  // step, behind an empty log.
  file.end = 0;
  file.reserved_end = 0;
  log_cache::forget();
  file.end_known = true;
  file.can_reserve = true;
  file.short_of_room = false;
  file.reserve_ceiling = current_limit();
  reserve(fd, 1);
  file.may_take_back = !file.can_reserve;
  file.end_known = false;  // the first batch reads the end and the limit
}

bool takes_back() { return file.may_take_back; }

std::uint64_t reserve_bound() {
  return file.reserve_ceiling == kNoLimit ? UINT64_MAX
                                          : static_cast<std::uint64_t>(file.reserve_ceiling);
}

void write_reports(int fd, const char *batch, const std::uint32_t *ends, std::size_t reports) {
  sigset_t saved;
  kernel::sigprocmask(SIG_BLOCK, &deferred, &saved);
  const bool stored = write_fitted(fd, {batch, ends, reports});
  kernel::sigprocmask(SIG_SETMASK, &saved, nullptr);
  // After the mask is back: no line is said with SIGPIPE blocked.
  output::batch_done(stored);
}

bool take_back(int fd, std::size_t bytes) {
  if (!file.may_take_back) return false;
  // The offset is where our write ended. Only while the file still ends
  // there are the last `bytes` ours: after a rotation's truncate the cut
  // would grow the file back with NULs, after another writer's report it
  // would cut that. A truncate can still land between the check and the
  // cut: why a reservation, not a take-back, is the usual way.
  const off_t ours = kernel::lseek(fd, 0, SEEK_CUR);
  if (ours < static_cast<off_t>(bytes) || kernel::lseek(fd, 0, SEEK_END) != ours) return false;
  const off_t start = ours - static_cast<off_t>(bytes);
  if (kernel::ftruncate(fd, start) != 0) return false;
  // The offset follows, for a descriptor not opened for appending.
  kernel::lseek(fd, start, SEEK_SET);
  return true;
}

}  // namespace log_file
