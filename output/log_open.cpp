// SPDX-License-Identifier: BSD-2-Clause
// Opening the report log: only as a regular file of its own, never another
// user's, emptied, and appended to.
#include "output/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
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

// Looks again when the name changes hands between a look and the open;
// only someone racing the start makes it.
constexpr int kOpenTries = 8;

LogStream *failed(OpenNote *why, const char *cause, int error) {
  if (why != nullptr) {
    why->cause = cause;
    why->error = error;
  }
  return nullptr;
}

// A file made here loses its access ACL: a directory's default ACL gives it
// named entries, which a later chmod 640 ("my group may read") would bring
// to life. Then 0600, whatever the umask took.
bool make_private(int fd) {
  if (fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    return false;
  }
  return fchmod(fd, 0600) == 0;
}

// `fd`: a regular file of one link, the effective user's.
LogStream *use(int fd, bool created, OpenNote *why) {
  // An existing file keeps its mode and ACL: its owner chose them.
  if (created && !make_private(fd)) return failed(why, "can't be made private", errno);
  if (ftruncate(fd, 0) != 0) return failed(why, "can't be emptied", errno);
  settle(fd);
  if (fcntl(fd, F_SETFL, O_APPEND) != 0) return failed(why, "can't be opened for appending", errno);
  the_log.fd = fd;
  return &the_log;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Another user's file is never written (whoever owns it or holds it open
// would read every report) nor removed, even empty: its owner may write to
// it at any moment, by name or a descriptor opened before.
constexpr const char *kOthers = "is another user's file, left as it is";
constexpr const char *kOthersWithData = "is another user's file with data in it, left as it is";

}  // namespace

LogStream *open(const char *name, OpenNote *why) {
  // O_NONBLOCK: a FIFO with no reader, or one that stops, can't hold it up.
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
    // Looked at unopened, so that no device or FIFO is opened, no link followed.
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
    if (seen.st_uid != me) return failed(why, seen.st_size != 0 ? kOthersWithData : kOthers, 0);
    // A read-only log is kept, whoever starts: root would get past the mode.
    if ((seen.st_mode & S_IWUSR) == 0) return failed(why, "is read-only, left as it is", 0);
    fd = ::open(name, kFlags);
    if (fd < 0) {
      const int error = errno;
      struct stat now {};
      // Still the file looked at: the reason. Otherwise look again.
      if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, seen)) {
        return failed(why, "can't be opened for writing", error);
      }
      continue;
    }
    // Nothing is emptied before the descriptor shows the file looked at,
    // still regular, of one link, ours and writable.
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && same_file(opened, seen) && S_ISREG(opened.st_mode) &&
        opened.st_nlink == 1 && opened.st_uid == me && (opened.st_mode & S_IWUSR) != 0) {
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
