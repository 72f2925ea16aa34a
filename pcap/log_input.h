// SPDX-License-Identifier: BSD-2-Clause
// Log input: an open log read to its end, or followed as `tail -F` follows
// a file, into the log reader.
#pragma once

#include <csignal>

#include "pcap/log_reader.h"

namespace log_input {

// Set by a signal handler: a follower ends at its next step, once what it
// has read is written out.
extern volatile std::sig_atomic_t stopping;

// What following tells the program: `caught_up` whenever the input is
// read up to its end for now, so that what was made of it can go out
// (false ends the following); `lost` when the file was truncated before
// all of it was read, with the bytes known to be lost (0: not known).
struct Hooks {
  void *context;
  bool (*caught_up)(void *context);
  void (*lost)(void *context, unsigned long long bytes);
};

// Reads `fd` to its end into `reader` and finishes it. Returns 0, or the
// errno of the read that failed.
int read_all(int fd, pcap_log::Reader *reader);

// Reads `fd`, open on the log named `path`, and then waits for more at its
// end, for ever, woken by inotify as soon as the file changes (or every
// 200 ms without it). When the file is truncated (its size falls, or the
// bytes last read are no longer where they were) it starts again from the
// top; when the name comes to stand for another file it finishes this one
// and follows that one. Returns the errno of a read that failed, EPIPE
// once `out` has no reader, or 0 when `caught_up` says to stop or once
// `stopping` is set.
int follow(const char *path, int fd, int out, pcap_log::Reader *reader, Hooks hooks);

// For the output's writer while following: waits until `out` can take a
// pipe's atomic write, looking at the followed file meanwhile. 0, or
// EPIPE once `out` has no reader, ECANCELED once `stopping` is set.
int await_output(int out);

}  // namespace log_input
