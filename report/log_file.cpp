// SPDX-License-Identifier: BSD-2-Clause
// Report log file: private, appended to, and never cut by a normal stop.
#include "report/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>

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

// A write that ran out of room may have stored the front of its bytes: cut
// the file back to where they began, and clear the error so that the next
// write is tried as usual. With appending writes the file position is the
// end of what this write stored, wherever the file's end was before it.
void take_back(FILE *log, std::size_t written) {
  const int fd = fileno(log);
  const off_t end = fd < 0 ? -1 : lseek(fd, 0, SEEK_CUR);
  if (written > 0 && end >= static_cast<off_t>(written)) {
    const off_t start = end - static_cast<off_t>(written);
    // Through the stream too, so that its idea of the position follows
    // where the file is not opened for appending.
    if (ftruncate(fd, start) == 0) fseeko(log, start, SEEK_SET);
  }
  std::clearerr(log);
}

}  // namespace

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

void write_whole(FILE *log, const char *data, std::size_t length) {
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &deferred, &saved);
  const std::size_t written = std::fwrite(data, 1, length, log);
  if (written != length) take_back(log, written);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace log_file
