// SPDX-License-Identifier: BSD-2-Clause
// Log file state and writes: what is known of the file between batches
// (its end, the space reserved past it, the file-size limit, whether a cut
// may be taken back), a batch fitted to it, short writes and the take-back,
// with the terminating signals deferred around each batch.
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

// Every signal whose default action ends the process, SIGKILL aside, which
// can't be blocked. Blocked for the length of a write, they take effect the
// moment it is complete, so that Ctrl-C, a shutdown's SIGTERM, a hang-up or
// a `kill -ABRT` never stops the kernel's copy of a report between two
// pages. The faults among them are safe to block: a real SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP or SIGSYS is delivered (and ends the process)
// even while blocked, and abort() unblocks SIGABRT itself; only the same
// signals sent by someone else wait. Those that stop, continue or are
// ignored by default are left alone.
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

// What is known of the file between batches, all in one place. `end` is
// where this process's last write ended, which is the file's end as long
// as nobody else changed it; it is read again (read_end_and_limit) only
// when a batch would pass the reserved space or the file-size limit, and
// after any write that did not go as planned.
struct Known {
  bool end_known;
  off_t end;
  off_t reserved_end;  // space is reserved up to here, past end
  bool can_reserve;    // until the file system says it can't
  bool short_of_room;  // the last reservation found the disk full
  int room_error;      // and what it said
  off_t size_limit;
  // The file-size limit as the log was opened, which the system-call filter
  // holds every reservation to; where space is reserved, no write passes it
  // either, however the limit is raised since.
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

// The file's size and the file-size limit as they are now. An end that
// moved under us (a rotation's truncate, another writer) may have taken the
// reserved space with it, so that counts as nothing reserved. The size
// comes from a seek to the end, which an appending write goes to anyway:
// once confined, the monitor may seek its log but not stat anything.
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

// The limit a write must end within: the file-size limit, and where space
// is reserved the one the log was opened under as well.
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

// Reports k up to `last` (one past) are to be written next: how many of
// them (from k on) have their space reserved. All of them where the file
// system reserves none (a cut one is taken back); fewer, even none, when
// the space can't be had (a full disk), the reason in room_error: a report
// is never written into space that isn't reserved.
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
  // Nearly full: the first report alone may still fit. Once it doesn't,
  // nothing more of this batch is tried.
  if (last - k > 1 && reserve(fd, static_cast<off_t>(b.ends[k] - b.start(k)))) return k + 1;
  return k;
}

// Writes reports k up to `last` (one past) in one write(2). When the write
// comes up short (no reservation could be made, or another writer used the
// reserved space), the reports it stored whole are kept, the one it cut is
// taken back when possible, and nothing of that one is ever written again;
// `k` becomes the first report still to try, and `stored` is set once a
// report is in the file whole. False when the write stored nothing: the
// rest of the batch is left out.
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
  file.end_known = false;  // it did not go as planned: read the end again before the next write
  if (n <= 0) {
    output::leave_out(b.reports - k, diagnostics::error_text(n < 0 ? errno : ENOSPC));
    return false;
  }
  const std::size_t in_file = from + static_cast<std::size_t>(n);
  stored = stored || b.ends[k] <= in_file;
  while (b.ends[k] <= in_file) ++k;
  // Kept: every report up to the cut one. Cut one taken back: the file ends
  // with the last whole report. Take-back not possible: its fragment stays,
  // and the next report after it still starts with its two line feeds.
  // A short write sets no error number: a full disk is what cuts one (the
  // file-size limit does not, as the batch is fitted to it).
  const bool stays = in_file > b.start(k) && !take_back(fd, in_file - b.start(k));
  output::leave_out(1, stays ? kCutStays : diagnostics::error_text(ENOSPC));
  ++k;
  return true;
}

// A report past the limit is left out whole and a smaller one after it may
// still fit; a full disk leaves out the rest of the batch once a report
// finds no room. Every report left out, and why, is known here and nowhere
// else. True when it stored at least one report whole.
bool write_fitted(int fd, const Batch &b) {
  // What is known is trusted while the batch stays inside the reserved
  // space; otherwise, and after a surprise, read the end again. Under a
  // file-size limit, read it before every batch: fitted to an end that
  // another writer has moved since, the write would be cut by the limit,
  // and cutting it back races with that writer, whose next report could
  // land just before the cut and go with it.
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
  // Disk full or a file-size limit say the file system got as far as
  // reserving; only a refusal of the call itself says it can't. One byte
  // tells as much as a step would, and a start that ends before its first
  // report (no socket) leaves a block, not a step, held behind an empty log.
  // Nothing learnt of an earlier log counts.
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
  // Its line, if one is due, once the signals are back: a line on standard
  // error must not be said with SIGPIPE blocked.
  output::batch_done(stored);
}

bool take_back(int fd, std::size_t bytes) {
  if (!file.may_take_back) return false;
  // After a write the descriptor's offset is where that write ended (the
  // file is appended to). Only while the file still ends there are the
  // last `bytes` this process's own: after a rotation's truncate, cutting
  // to that offset would grow the file back with NUL bytes; after another
  // writer's report, it would cut that report. Either way the file is left
  // as it is. A truncate can still land between the check and the cut,
  // which is why a reservation, not a take-back, is the usual way.
  const off_t ours = kernel::lseek(fd, 0, SEEK_CUR);
  if (ours < static_cast<off_t>(bytes) || kernel::lseek(fd, 0, SEEK_END) != ours) return false;
  const off_t start = ours - static_cast<off_t>(bytes);
  if (kernel::ftruncate(fd, start) != 0) return false;
  // The offset follows, for a descriptor not opened for appending.
  kernel::lseek(fd, start, SEEK_SET);
  return true;
}

}  // namespace log_file
