// SPDX-License-Identifier: BSD-2-Clause
// Confinement: the privileges the monitor gives up once its capture socket
// is open, and the system calls it may still make.
#pragma once

#include <cstddef>

// Once the capture socket is open: a root start becomes the user `nobody`
// with no supplementary groups (root of a user namespace where `nobody`
// isn't mapped stays root there, with every capability and the bounding
// set emptied, but only when that root is not root outside the namespace
// too), a start with capabilities alone drops them all, and either way
// no-new-privileges is set. False when a step fails or the result can't be
// confirmed; the caller must not go on then.
bool drop_privileges();

// What the filter lets the monitor do to its log: the descriptor (-1: no
// log), whether a cut report may be taken back by a truncate (only where
// its file system reserves no space) and, where it can't, the longest
// reservation past the end.
struct LogCalls {
  int fd;
  bool takes_back;
  std::size_t longest_reservation;
};

// Last step of start-up, after drop_privileges: a seccomp filter that lets
// the process make only the calls of the receive loop, the log writes, the
// lines on standard error and the exits, receives on `sock` only and
// writes to standard output, standard error and the log only; any other
// call ends it by SIGSYS. The log's length is changed by its writes alone,
// and by a take-back's cut only where `log` says so. False when the filter
// can't be installed.
bool confine(int sock, const LogCalls &log);

// The step of drop_privileges or confine that failed, in words, and the
// errno of the call that failed (0: a check found what must not be).
struct StepFailure {
  const char *step;
  int error;
};
extern StepFailure privilege_failure;
