// SPDX-License-Identifier: BSD-2-Clause
// The log reader: a monitor's log text in, each report's datagram rebuilt
// from its dump blocks and checked against its decoded fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report/datagram.h"

namespace pcap_log {

// The largest datagram a report can hold: the monitor's receive buffer.
inline constexpr std::size_t kMaxDatagram = ::kMaxDatagram;

// Where the reader's results go. `record` gets each good report's datagram
// and the line number of its banner; `skipped` each thing left out, with
// the line at fault and why (whole text, no line feed).
struct Sink {
  void *context;
  void (*record)(void *context, const unsigned char *datagram, std::size_t size,
                 std::uint64_t line);
  void (*skipped)(void *context, std::uint64_t line, const char *why);
};

struct Reader;

// One reader, for one input at a time; it holds a datagram's worth of room
// and allocates nothing more, whatever the input.
Reader *new_reader(Sink sink);
void delete_reader(Reader *reader);

// The next bytes of the input, in pieces of any size.
void feed(Reader *reader, const char *data, std::size_t size);
// No more input for now (a followed file's end): a report whose closing
// rule is the last thing read is complete, though its line has no end yet.
void caught_up(Reader *reader);
// The end of the input: its last line, with or without its line feed, and
// a report still open is cut short.
void finish(Reader *reader);
// The input starts again from its top (a followed file was truncated or
// replaced): a report still open is cut short, and lines count from 1.
void restart(Reader *reader);

}  // namespace pcap_log
