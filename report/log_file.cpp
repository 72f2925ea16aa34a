// SPDX-License-Identifier: BSD-2-Clause
// Report log file: opened only as a regular file of its own, emptied, and
// appended to.
#include "report/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "report/output.h"
#include "report/report.h"

FILE *logfile = nullptr;

namespace log_file {

FILE *open(const char *name) {
  output::forget_log_file();
  // Neither a symbolic link nor, with O_NONBLOCK, a FIFO with no reader or
  // a reader that stops can hold it up; nothing is emptied before the
  // descriptor shows a regular file with one link, which a planted link,
  // a hard link to someone else's file, a device, a FIFO or a directory
  // are not. Checking the descriptor leaves no window between check and use.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A file this call makes is told apart from one that was there, so that
  // only a new one is set to 0600, whatever the umask took from it; an
  // existing one keeps its mode.
  int fd = ::open(name, kFlags | O_CREAT | O_EXCL, 0600);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(name, kFlags);
  if (fd < 0) return nullptr;
  struct stat st {};
  FILE *log = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (!created || fchmod(fd, 0600) == 0) && ftruncate(fd, 0) == 0 &&
      fcntl(fd, F_SETFL, O_APPEND) == 0) {
    log = fdopen(fd, "a");
  }
  if (log == nullptr) {
    close(fd);
    return nullptr;
  }
  // Reports are written to the descriptor; the stream only names it.
  std::setvbuf(log, nullptr, _IONBF, 0);
  return log;
}

}  // namespace log_file
