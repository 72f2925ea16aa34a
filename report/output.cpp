// SPDX-License-Identifier: BSD-2-Clause
// Output: the batch of reports and the status lines, the one flush rule,
// the signal deferral around a log write, and what is known of the log's
// file (its end, the space reserved past it, the file-size limit).
#include "report/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "capture/diagnostics.h"
#include "report/report.h"
#include "report/report_text.h"

namespace output {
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

// The batch: room for one that has just reached its threshold plus the
// largest report, so that begin_report never runs short.
char batch[kBatchBytes + report_text::kCapacity];
std::size_t used = 0;             // bytes of whole reports in the batch
std::uint32_t ends[kMaxReports];  // where each report of the batch ends
std::size_t reports = 0;
static_assert(kBatchBytes + report_text::kCapacity <= UINT32_MAX);
static_assert(sizeof batch <= kReserveStepBytes);
static_assert(kSmallestReport > 0 && kSmallestReport <= kBatchBytes);

// Status lines wait here rather than in standard output's own buffer,
// which would write them out by itself when it filled, ahead of their
// reports. One line a datagram, so a batch's worth of the smallest reports
// brings at most kMaxReports of them: the batch, not this buffer, sets
// when a flood's output is written.
char lines[kMaxReports * kStatusLineRoom];
std::size_t lines_used = 0;

constexpr off_t kReserveStep = static_cast<off_t>(kReserveStepBytes);
constexpr off_t kNoLimit = std::numeric_limits<off_t>::max();

// What is known of the file between batches. `file_end` is where this
// process's last write ended, which is the file's end as long as nobody
// else changed it; it is read again (read_end_and_limit) only when a batch
// would pass the reserved space or the file-size limit, and after any write
// that did not go as planned.
bool end_known = false;
off_t file_end = 0;
off_t reserved_end = 0;      // space is reserved up to here, past file_end
bool can_reserve = true;     // until the file system says it can't
bool short_of_room = false;  // the last reservation found the disk full
bool may_take_back = true;   // false once the log's file system was seen to reserve
int room_error = 0;          // and what it said
off_t size_limit = kNoLimit;

std::size_t report_start(std::size_t k) { return k == 0 ? 0 : ends[k - 1]; }

// Reports left out of the file since start, and what the last line said.
// Only the write of a batch knows which reports it left out and why.
std::uint64_t left_out = 0;
std::uint64_t left_out_said = 0;
std::string_view left_out_cause;  // the latest
bool leaving_out = false;         // the last batch left reports out
bool again_unsaid = false;        // reports were written again since that line
std::int64_t left_out_line = diagnostics::kNever;
std::size_t left_in_batch = 0;  // left out of the batch being written
bool wrote_in_batch = false;    // and whether it stored a report whole

constexpr std::string_view kCutStays = "a report cut short could not be taken back";

void leave_out(std::size_t count, std::string_view cause) {
  left_out += count;
  left_in_batch += count;
  left_out_cause = cause;
}

// After each batch: whether reports are being left out, and a line when a
// second has passed since the last one.
void note_batch() {
  if (left_in_batch > 0) {
    leaving_out = true;
    again_unsaid = false;
  } else if (wrote_in_batch && leaving_out) {
    leaving_out = false;
    again_unsaid = true;
  }
  left_in_batch = 0;
  wrote_in_batch = false;
  say_left_out();
}

// The file's size and the file-size limit as they are now. An end that
// moved under us (a rotation's truncate, another writer) may have taken the
// reserved space with it, so that counts as nothing reserved. The size
// comes from a seek to the end, which an appending write goes to anyway:
// once confined, the monitor may seek its log but not stat anything.
void read_end_and_limit(int fd) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) {
    end_known = false;
    return;
  }
  if (!end_known || size != file_end) reserved_end = size;
  file_end = size;
  end_known = true;
  rlimit limit{};
  size_limit = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                       limit.rlim_cur < static_cast<rlim_t>(kNoLimit)
                   ? static_cast<off_t>(limit.rlim_cur)
                   : kNoLimit;
}

// Bytes the file-size limit lets the next write add.
std::size_t room_under_limit() {
  if (!end_known) return std::numeric_limits<std::size_t>::max();
  if (file_end >= size_limit) return 0;
  const auto room = static_cast<std::uint64_t>(size_limit - file_end);
  return room < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(room)
                                                        : std::numeric_limits<std::size_t>::max();
}

bool reserve(int fd, off_t bytes) {
  if (!can_reserve) return false;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, file_end, bytes) == 0) {
    reserved_end = file_end + bytes;
    short_of_room = false;
    return true;
  }
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
    short_of_room = true;
    room_error = errno;
  } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV) {
    can_reserve = false;  // this file system can't: writes are taken back when cut
  }
  return false;
}

// Reports k up to `last` (one past) are to be written next: how many of
// them (from k on) the file system holds room for. All of them when the
// space is reserved, or when no reservation can be made (the write will
// show); fewer, even none, when the disk is full.
std::size_t reserve_run(int fd, std::size_t k, std::size_t last) {
  if (!end_known || !can_reserve) return last;
  const auto bytes = static_cast<off_t>(ends[last - 1] - report_start(k));
  if (file_end + bytes <= reserved_end) return last;
  // Ahead in a step while there is room, up to the limit; the run alone
  // once the disk was found full.
  const off_t ahead = std::min(kReserveStep, size_limit - file_end);
  if (!short_of_room && ahead > bytes && reserve(fd, ahead)) return last;
  // Reserved, or not for lack of room (this file system can't, or another
  // failure): the write will show.
  if (reserve(fd, bytes) || !short_of_room) return last;
  // Nearly full: the first report alone may still fit. Once it doesn't,
  // nothing more of this batch is tried.
  if (last - k > 1 && reserve(fd, static_cast<off_t>(ends[k] - report_start(k)))) return k + 1;
  return k;
}

// Writes reports k up to `last` (one past) in one write(2). When the write
// comes up short (no reservation could be made, or another writer used the
// reserved space), the reports it stored whole are kept, the one it cut is
// taken back when possible, and nothing of that one is ever written again;
// `k` becomes the first report still to try. False when the write stored
// nothing: the rest of the batch is left out.
bool write_run(int fd, std::size_t &k, std::size_t last) {
  const std::size_t from = report_start(k);
  const std::size_t length = ends[last - 1] - from;
  const ssize_t n = ::write(fd, batch + from, length);
  if (n == static_cast<ssize_t>(length)) {
    file_end += static_cast<off_t>(n);
    k = last;
    wrote_in_batch = true;
    return true;
  }
  end_known = false;  // it did not go as planned: read the end again before the next write
  if (n <= 0) {
    leave_out(reports - k, diagnostics::error_text(n < 0 ? errno : ENOSPC));
    return false;
  }
  const std::size_t stored = from + static_cast<std::size_t>(n);
  wrote_in_batch = wrote_in_batch || ends[k] <= stored;
  while (ends[k] <= stored) ++k;
  // Kept: every report up to the cut one. Cut one taken back: the file ends
  // with the last whole report. Take-back not possible: its fragment stays,
  // and the next report after it still starts with its two line feeds.
  // A short write sets no error number: a full disk is what cuts one (the
  // file-size limit does not, as the batch is fitted to it).
  const bool stays = stored > report_start(k) && !take_back(fd, stored - report_start(k));
  leave_out(1, stays ? kCutStays : diagnostics::error_text(ENOSPC));
  ++k;
  return true;
}

// Writes the batch, fitted to the file-size limit and to the space the
// file system can reserve. A report past the limit is left out whole and a
// smaller one after it may still fit; a full disk leaves out the rest of
// the batch once a report finds no room. Every report left out, and why,
// is known here and nowhere else.
void write_reports(int fd) {
  // What is known is trusted while the batch stays inside the reserved
  // space; otherwise, and after a surprise, read the end again. Under a
  // file-size limit, read it before every batch: fitted to an end that
  // another writer has moved since, the write would be cut by the limit,
  // and cutting it back races with that writer, whose next report could
  // land just before the cut and go with it.
  if (size_limit != kNoLimit ||
      (can_reserve && file_end + static_cast<off_t>(used) > reserved_end)) {
    read_end_and_limit(fd);
  }
  std::size_t k = 0;
  while (k < reports) {
    if (!end_known) read_end_and_limit(fd);
    const std::size_t start = report_start(k);
    const std::size_t room = room_under_limit();
    if (ends[k] - start > room) {
      leave_out(1, diagnostics::error_text(EFBIG));  // past the file-size limit
      ++k;
      continue;
    }
    std::size_t last = k + 1;
    while (last < reports && ends[last] - start <= room) ++last;
    last = reserve_run(fd, k, last);
    if (last == k) {
      leave_out(reports - k, diagnostics::error_text(room_error));  // the disk is full
      break;
    }
    if (!write_run(fd, k, last)) break;
  }
  note_batch();
}

void write_batch() {
  if (used == 0) return;
  if (logfile != nullptr) {
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &deferred, &saved);
    write_reports(fileno(logfile));
    sigprocmask(SIG_SETMASK, &saved, nullptr);
  }
  used = 0;
  reports = 0;
}

}  // namespace

char *const batch_end = batch + sizeof batch;

bool left_out_unsaid() { return left_out != left_out_said || again_unsaid; }

void say_left_out() {
  if (!left_out_unsaid() || !diagnostics::line_due(left_out_line)) return;
  char total[24];
  if (again_unsaid) {
    diagnostics::say({"reports reach log.txt again; ", diagnostics::decimal(left_out, total),
                      " left out in all"});
  } else {
    diagnostics::say({diagnostics::decimal(left_out, total), left_out == 1 ? " report" : " reports",
                      " left out of log.txt so far: ", left_out_cause});
  }
  left_out_said = left_out;
  again_unsaid = false;
}

void unblock_deferred_signals() { sigprocmask(SIG_UNBLOCK, &deferred, nullptr); }

void settle_log_file(int fd) {
  // Disk full or a file-size limit say the file system got as far as
  // reserving; only a refusal of the call itself says it can't. One byte
  // tells as much as a step would, and a start that ends before its first
  // report (no socket) leaves a block, not a step, held behind an empty log.
  // Nothing learnt of an earlier log counts.
  file_end = 0;
  reserved_end = 0;
  end_known = true;
  can_reserve = true;
  short_of_room = false;
  reserve(fd, 1);
  may_take_back = !can_reserve;
  end_known = false;  // the first batch reads the end and the limit
}

bool takes_back() { return may_take_back; }

void write_if_batch_full() {
  if (used >= kBatchBytes) write_waiting();
}

void write_waiting() {
  write_batch();
  if (lines_used == 0) return;
  std::fwrite(lines, 1, lines_used, stdout);
  std::fflush(stdout);
  diagnostics::status_line_shown();
  lines_used = 0;
}

char *begin_report() {
  // Only a caller outside the receive loop, which writes a full batch before
  // the next datagram, finds the batch full here: PrintData on its own, say,
  // whose blocks can be smaller than any report.
  if (used >= kBatchBytes || reports == kMaxReports) write_waiting();
  return batch + used;
}

void end_report(const char *p) {
  const auto end = static_cast<std::size_t>(p - batch);
  if (end == used) return;  // nothing was built
  ends[reports++] = static_cast<std::uint32_t>(end);
  used = end;
}

char *spill(char *p) {
  end_report(p);
  write_waiting();
  return batch;
}

char *begin_status_line() {
  if (sizeof lines - lines_used < kStatusLineRoom) write_waiting();
  return lines + lines_used;
}

void end_status_line(const char *p) { lines_used = static_cast<std::size_t>(p - lines); }

bool take_back(int fd, std::size_t bytes) {
  if (!may_take_back) return false;
  // After a write the descriptor's offset is where that write ended (the
  // file is appended to). Only while the file still ends there are the
  // last `bytes` this process's own: after a rotation's truncate, cutting
  // to that offset would grow the file back with NUL bytes; after another
  // writer's report, it would cut that report. Either way the file is left
  // as it is. A truncate can still land between the check and the cut,
  // which is why a reservation, not a take-back, is the usual way.
  const off_t ours = lseek(fd, 0, SEEK_CUR);
  if (ours < static_cast<off_t>(bytes) || lseek(fd, 0, SEEK_END) != ours) return false;
  const off_t start = ours - static_cast<off_t>(bytes);
  if (ftruncate(fd, start) != 0) return false;
  // The offset follows, for a descriptor not opened for appending.
  lseek(fd, start, SEEK_SET);
  return true;
}

}  // namespace output
