// SPDX-License-Identifier: BSD-2-Clause
// Log input: an open log read to its end, or followed as `tail -F` follows
// a file, into the log reader.
#pragma once

#include "pcap/log_reader.h"

namespace log_input {

// Called whenever the input is read up to its end for now, so that what
// was made of it can go out; false ends the following.
struct CaughtUp {
  void *context;
  bool (*done)(void *context);
};

// Reads `fd` to its end into `reader` and finishes it. Returns 0, or the
// errno of the read that failed.
int read_all(int fd, pcap_log::Reader *reader);

// Reads `fd`, open on the log named `path`, and then waits for more at its
// end, for ever: when the file shrinks below what was read (a copytruncate
// rotation, a monitor's restart) it starts again from the top, and when the
// name comes to stand for another file it finishes this one and follows
// that one. Returns when a read fails, with its errno, or with 0 when
// `caught_up` says to stop.
int follow(const char *path, int fd, pcap_log::Reader *reader, CaughtUp caught_up);

}  // namespace log_input
