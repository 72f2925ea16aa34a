// SPDX-License-Identifier: BSD-2-Clause
// Opening the report log: only as a regular file of its own, never another
// user's, emptied, and appended to.
#include "output/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

// The one log stream's descriptor, behind a type of its own.
struct LogStream {
  int fd;
};

namespace {
LogStream the_log{-1};
}  // namespace

LogStream *logfile = nullptr;

namespace log_file {
namespace {

// How often the name is looked at again when it changes hands between a
// look and the open that follows it; only someone racing the start makes it
// change at all.
constexpr int kOpenTries = 8;

LogStream *failed(OpenFailure *why, const char *cause, int error) {
  if (why != nullptr) *why = {cause, error};
  return nullptr;
}

// A descriptor of a regular file of one link that the effective user owns:
// made private when this call created it, emptied, and appended to.
LogStream *use(int fd, bool created, OpenFailure *why) {
  // A file this call made is set to 0600, whatever the umask took from it;
  // an existing one keeps its mode.
  if (created && fchmod(fd, 0600) != 0) return failed(why, "can't be made private", errno);
  if (ftruncate(fd, 0) != 0) return failed(why, "can't be emptied", errno);
  settle(fd);
  if (fcntl(fd, F_SETFL, O_APPEND) != 0) return failed(why, "can't be opened for appending", errno);
  the_log.fd = fd;
  return &the_log;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

LogStream *open(const char *name, OpenFailure *why) {
  // Neither a symbolic link nor, with O_NONBLOCK, a FIFO with no reader or
  // a reader that stops can hold it up.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const uid_t me = geteuid();
  for (int tries = 0; tries < kOpenTries; ++tries) {
    int fd = ::open(name, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      LogStream *log = use(fd, true, why);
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
      LogStream *log = use(fd, false, why);
      if (log == nullptr) close(fd);
      return log;
    }
    close(fd);
  }
  return failed(why, "kept being replaced while it was opened", 0);
}

int descriptor(const LogStream *log) { return log->fd; }

}  // namespace log_file
