// SPDX-License-Identifier: BSD-2-Clause
// Opening the report log: a file of its own (files/own_file.h), emptied,
// and appended to.
#include "output/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/own_file.h"

// The one log stream's descriptor, behind a type of its own.
struct LogStream {
  int fd;
};

namespace {
LogStream the_log{-1};
}  // namespace

LogStream *logfile = nullptr;

namespace log_file {

LogStream *open(const char *name, OpenNote *why) {
  const int fd = files::open_own_file(name, nullptr, why);
  if (fd < 0) return nullptr;
  settle(fd);
  if (fcntl(fd, F_SETFL, O_APPEND) != 0) {
    if (why != nullptr) *why = {"can't be opened for appending", errno};
    close(fd);
    return nullptr;
  }
  the_log.fd = fd;
  return &the_log;
}

int descriptor(const LogStream *log) { return log->fd; }

}  // namespace log_file
