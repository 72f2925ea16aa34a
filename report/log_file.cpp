// SPDX-License-Identifier: BSD-2-Clause
// Report log file: private, appended to, written in batches of whole
// reports, and never cut by a normal stop.
#include "report/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

#include "report/report.h"

FILE *logfile = nullptr;

namespace log_file {
namespace {

// The asynchronous signals whose default action ends the process. Blocked
// for the length of a write, they take effect the moment it is complete,
// so that Ctrl-C, a shutdown's SIGTERM or a hang-up never stops the
// kernel's copy of a report between two pages. SIGKILL and SIGSTOP can't
// be blocked; the faults (SIGSEGV and the like) are synchronous and must
// not be.
sigset_t make_deferred_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                        SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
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

// A write that ran out of room stored `bytes` too many at its end: cut the
// file back by that much, and clear the error so that the next write is
// tried as usual. The file position is the end of what the write stored,
// wherever the file's end was before it (writes append).
void take_back(std::size_t bytes) {
  const int fd = fileno(logfile);
  const off_t end = fd < 0 ? -1 : lseek(fd, 0, SEEK_CUR);
  if (bytes > 0 && end >= static_cast<off_t>(bytes)) {
    const off_t start = end - static_cast<off_t>(bytes);
    // Through the stream too, so that its idea of the position follows
    // where the file is not opened for appending.
    if (ftruncate(fd, start) == 0) fseeko(logfile, start, SEEK_SET);
  }
  std::clearerr(logfile);
}

// Writes reports from byte `from` (a report's start) to the end of the
// batch, report `next` being the first of them; on a short write, keeps
// the whole ones, takes back the cut one and goes on after it.
void write_reports() {
  std::size_t from = 0;
  std::size_t next = 0;
  while (from < used) {
    const std::size_t length = used - from;
    const std::size_t stored = from + std::fwrite(batch + from, 1, length, logfile);
    if (stored == used) return;
    while (ends[next] <= stored) ++next;
    const std::size_t cut_start = next == 0 ? 0 : ends[next - 1];
    take_back(stored - cut_start);
    from = ends[next++];
  }
}

}  // namespace

char *const batch_end = batch + sizeof batch;

FILE *open(const char *name) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *log = fdopen(fd, "a");
  if (log == nullptr) {
    close(fd);
    return nullptr;
  }
  std::setvbuf(log, nullptr, _IONBF, 0);
  return log;
}

std::size_t pending() { return used; }

void write_batch() {
  if (used == 0) return;
  if (logfile != nullptr) {
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &deferred, &saved);
    write_reports();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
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
