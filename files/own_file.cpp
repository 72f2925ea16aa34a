// SPDX-License-Identifier: BSD-2-Clause
// Opening a file of one's own: what is at the name is looked at without
// opening it, so that no link is followed and no FIFO or device opened;
// nothing is emptied before the descriptor shows the file looked at.
#include "files/own_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace files {
namespace {

// Looks again when the name changes hands between a look and the open;
// only someone racing the start makes it.
constexpr int kOpenTries = 8;

int refused(Refusal *why, const char *cause, int error) {
  if (why != nullptr) {
    why->cause = cause;
    why->error = error;
  }
  return -1;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// `fd` passed every check: made private when this call created it (an
// existing file keeps the mode and ACL its owner chose), then emptied.
int use(int fd, bool created, Refusal *why) {
  const char *cause = nullptr;
  if (created && !make_private(fd)) {
    cause = "can't be made private";
  } else if (ftruncate(fd, 0) != 0) {
    cause = "can't be emptied";
  } else {
    return fd;
  }
  const int error = errno;
  close(fd);
  return refused(why, cause, error);
}

// Another user's file is never written (whoever owns it or holds it open
// would read every byte) nor removed, even empty: its owner may write to
// it at any moment, by name or a descriptor opened before.
constexpr const char *kOthers = "is another user's file, left as it is";
constexpr const char *kOthersWithData = "is another user's file with data in it, left as it is";

}  // namespace

int open_own_file(const char *name, const struct stat *not_this, Refusal *why) {
  // O_NONBLOCK: a FIFO with no reader, or one that stops, can't hold it up.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const uid_t me = geteuid();
  for (int tries = 0; tries < kOpenTries; ++tries) {
    int fd = ::open(name, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return use(fd, true, why);
    if (errno != EEXIST) return refused(why, "can't be created", errno);
    struct stat seen {};
    if (fstatat(AT_FDCWD, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since: create it
      return refused(why, "can't be looked at", errno);
    }
    if (S_ISLNK(seen.st_mode)) return refused(why, "is a symbolic link, never followed", 0);
    if (!S_ISREG(seen.st_mode)) {
      return refused(why, "is not a regular file (a FIFO, a device or a directory)", 0);
    }
    if (not_this != nullptr && same_file(seen, *not_this)) {
      return refused(why, "is the log being read", 0);
    }
    // A hard link to someone else's file would be emptied with it.
    if (seen.st_nlink != 1) return refused(why, "has several links", 0);
    if (seen.st_uid != me) return refused(why, seen.st_size != 0 ? kOthersWithData : kOthers, 0);
    // A read-only file is kept, whoever starts: root would get past the mode.
    if ((seen.st_mode & S_IWUSR) == 0) return refused(why, "is read-only, left as it is", 0);
    fd = ::open(name, kFlags);
    if (fd < 0) {
      const int error = errno;
      struct stat now {};
      // Still the file looked at: the reason. Otherwise look again.
      if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, seen)) {
        return refused(why, "can't be opened for writing", error);
      }
      continue;
    }
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && same_file(opened, seen) && S_ISREG(opened.st_mode) &&
        opened.st_nlink == 1 && opened.st_uid == me && (opened.st_mode & S_IWUSR) != 0) {
      return use(fd, false, why);
    }
    close(fd);
  }
  return refused(why, "kept being replaced while it was opened", 0);
}

}  // namespace files
