// SPDX-License-Identifier: BSD-2-Clause
// Report log file: opened only as a regular file of its own, appended to,
// written in batches of whole reports, and never cut by a normal stop.
#include "report/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "report/report.h"

FILE *logfile = nullptr;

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

// Room for a batch that has just reached its threshold plus the largest
// report, so that begin_report never runs short. The smallest report is
// some 400 bytes, so a batch holds well under kMaxReports of them.
constexpr std::size_t kMaxReports = 2048;
char batch[kBatchBytes + report_text::kCapacity];
std::size_t used = 0;             // bytes of whole reports in the batch
std::uint32_t ends[kMaxReports];  // where each report of the batch ends
std::size_t reports = 0;
static_assert(kBatchBytes + report_text::kCapacity <= UINT32_MAX);

constexpr off_t kReserveStep = static_cast<off_t>(kReserveStepBytes);
// The largest reservation besides a step is one of a whole batch.
static_assert(sizeof batch <= kReserveStepBytes);
constexpr off_t kNoLimit = std::numeric_limits<off_t>::max();

// What is known of the file between batches. `file_end` is where this
// process's last write ended, which is the file's end as long as nobody
// else changed it; it is looked at again (look) only when a batch would
// pass the reserved space or the file-size limit, and after any write that
// did not go as planned.
bool end_known = false;
off_t file_end = 0;
off_t reserved_end = 0;      // space is reserved up to here, past file_end
bool can_reserve = true;     // until the file system says it can't
bool short_of_room = false;  // the last reservation found the disk full
bool may_take_back = true;   // false once the log's file system was seen to reserve
off_t size_limit = kNoLimit;

std::size_t report_start(std::size_t k) { return k == 0 ? 0 : ends[k - 1]; }

// The file's size and the file-size limit as they are now. An end that
// moved under us (a rotation's truncate, another writer) may have taken the
// reserved space with it, so that counts as nothing reserved. The size
// comes from a seek to the end, which an appending write goes to anyway:
// once confined, the monitor may seek its log but not stat anything.
void look(int fd) {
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
  const ssize_t n = write(fd, batch + from, length);
  if (n == static_cast<ssize_t>(length)) {
    file_end += static_cast<off_t>(n);
    k = last;
    return true;
  }
  end_known = false;  // it did not go as planned: look again before the next write
  if (n <= 0) return false;
  const std::size_t stored = from + static_cast<std::size_t>(n);
  while (ends[k] <= stored) ++k;
  // Kept: every report up to the cut one. Cut one taken back: the file ends
  // with the last whole report. Take-back not possible: its fragment stays,
  // and the next report after it still starts with its two line feeds.
  if (stored > report_start(k)) take_back(fd, stored - report_start(k));
  ++k;
  return true;
}

// Writes the batch, fitted to the file-size limit and to the space the
// file system can reserve. A report past the limit is left out whole and a
// smaller one after it may still fit; a full disk leaves out the rest of
// the batch once a report finds no room.
void write_reports(int fd) {
  // What is known is trusted while the batch stays inside the reserved
  // space; otherwise, and after a surprise, look again. Under a file-size
  // limit, look before every batch: fitted to an end that another writer
  // has moved since, the write would be cut by the limit, and cutting it
  // back races with that writer, whose next report could land just before
  // the cut and go with it.
  if (size_limit != kNoLimit ||
      (can_reserve && file_end + static_cast<off_t>(used) > reserved_end)) {
    look(fd);
  }
  std::size_t k = 0;
  while (k < reports) {
    if (!end_known) look(fd);
    const std::size_t start = report_start(k);
    const std::size_t room = room_under_limit();
    if (ends[k] - start > room) {
      ++k;
      continue;
    }
    std::size_t last = k + 1;
    while (last < reports && ends[last] - start <= room) ++last;
    last = reserve_run(fd, k, last);
    if (last == k || !write_run(fd, k, last)) return;
  }
}

}  // namespace

char *const batch_end = batch + sizeof batch;

void unblock_deferred_signals() { sigprocmask(SIG_UNBLOCK, &deferred, nullptr); }

namespace {

// How often the name is looked at again when it changes hands between a
// look and the open that follows it; only someone racing the start makes it
// change at all.
constexpr int kOpenTries = 8;

FILE *failed(OpenFailure &why, const char *cause, int error) {
  why = {cause, error};
  return nullptr;
}

// The first step reserved on the freshly emptied log tells whether its file
// system reserves space. Where it does, a write is never cut short for want
// of room, and nothing but the writes may change the log's length: a cut
// report is never taken back (its tail stays, should another writer have
// used the room or a new file-size limit cut the write). Where the file
// system can't, a cut report is taken back. Disk full or a file-size limit
// say the file system got as far as reserving.
void settle_reservation(int fd) {
  file_end = 0;
  reserved_end = 0;
  end_known = true;
  reserve(fd, kReserveStep);
  may_take_back = !can_reserve;
  end_known = false;  // the first batch looks at the end and the limit
}

// A descriptor of a regular file of one link that the effective user owns:
// made private when this call created it, emptied, and appended to.
FILE *use(int fd, bool created, OpenFailure &why) {
  // A file this call made is set to 0600, whatever the umask took from it;
  // an existing one keeps its mode.
  if (created && fchmod(fd, 0600) != 0) return failed(why, "can't be made private", errno);
  if (ftruncate(fd, 0) != 0) return failed(why, "can't be emptied", errno);
  settle_reservation(fd);
  FILE *log = nullptr;
  if (fcntl(fd, F_SETFL, O_APPEND) == 0) log = fdopen(fd, "a");
  if (log == nullptr) return failed(why, "can't be opened for appending", errno);
  // Reports are written to the descriptor; the stream only names it.
  std::setvbuf(log, nullptr, _IONBF, 0);
  return log;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FILE *open(const char *name, OpenFailure &why) {
  forget_file();
  // Neither a symbolic link nor, with O_NONBLOCK, a FIFO with no reader or
  // a reader that stops can hold it up.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const uid_t me = geteuid();
  for (int tries = 0; tries < kOpenTries; ++tries) {
    int fd = ::open(name, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      FILE *log = use(fd, true, why);
      if (log == nullptr) close(fd);
      return log;
    }
    if (errno != EEXIST) return failed(why, "can't be created", errno);
    // What is there is looked at without opening it, so that a device or a
    // FIFO is never opened, and without following a link.
    struct stat seen {};
    if (fstatat(AT_FDCWD, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since: create it
      return failed(why, "can't be looked at", errno);
    }
    if (S_ISLNK(seen.st_mode)) return failed(why, "is a symbolic link, never followed", 0);
    if (!S_ISREG(seen.st_mode)) {
      return failed(why, "is not a regular file (a FIFO, a device or a directory)", 0);
    }
    // A hard link to someone else's file would be emptied with it.
    if (seen.st_nlink != 1) return failed(why, "has several links", 0);
    if (seen.st_uid != me) {
      // Another user's file is never written to: whoever owns it, or holds
      // it open, would read every report. It is replaced by one of our own;
      // a descriptor opened before keeps the old file.
      if (unlink(name) != 0 && errno != ENOENT) {
        return failed(why, "is another user's file and can't be replaced", errno);
      }
      continue;
    }
    fd = ::open(name, kFlags);
    if (fd < 0) {
      const int error = errno;
      struct stat now {};
      // Still the file looked at: it is the reason. Otherwise the name
      // changed hands in between, and is looked at again.
      if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, seen)) {
        return failed(why, "can't be opened for writing", error);
      }
      continue;
    }
    // The descriptor is what counts: nothing is emptied before it shows a
    // regular file of one link of our own, the one looked at.
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && same_file(opened, seen) && S_ISREG(opened.st_mode) &&
        opened.st_nlink == 1 && opened.st_uid == me) {
      FILE *log = use(fd, false, why);
      if (log == nullptr) close(fd);
      return log;
    }
    close(fd);
  }
  return failed(why, "kept being replaced while it was opened", 0);
}

void forget_file() {
  end_known = false;
  can_reserve = true;
  may_take_back = true;
  short_of_room = false;
}

bool takes_back() { return may_take_back; }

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

std::size_t pending() { return used; }

void write_batch() {
  if (used == 0) return;
  if (logfile != nullptr) {
    const int fd = fileno(logfile);
    if (fd >= 0) {
      sigset_t saved;
      sigprocmask(SIG_BLOCK, &deferred, &saved);
      write_reports(fd);
      sigprocmask(SIG_SETMASK, &saved, nullptr);
    } else {
      // A stream with no descriptor (a memory or counting stream that a
      // test or benchmark points `logfile` at) takes the batch as it is.
      std::fwrite(batch, 1, used, logfile);
    }
  }
  used = 0;
  reports = 0;
}

char *begin_report() {
  if (used >= kBatchBytes || reports == kMaxReports) write_batch();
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
  write_batch();
  return batch;
}

}  // namespace log_file
