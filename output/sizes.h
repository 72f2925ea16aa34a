// SPDX-License-Identifier: BSD-2-Clause
// The output's sizes: the batch's, and every other that follows from it.
#pragma once

#include <algorithm>
#include <cstddef>

namespace output {

// A batch is written once it has gathered this much. A file system takes a
// small write at several times the cost of the same bytes inside a large
// one; half a megabyte keeps most of that gain, at half the memory and half
// the reports held back of twice the size (doc/performance.md). Every other
// size of the output follows from this one, so changing it is this one
// edit; the batch test builds it at other sizes (OUTPUT_BATCH_BYTES) to show
// that the log's writes follow.
#ifndef OUTPUT_BATCH_BYTES
#define OUTPUT_BATCH_BYTES (512 * 1024)
#endif
inline constexpr std::size_t kBatchBytes = OUTPUT_BATCH_BYTES;

// Room begin_report gives one report: the reports check that the largest
// of them fits (report/report_text.h).
inline constexpr std::size_t kReportRoom = 320 * 1024;

// No report is shorter: the shortest any datagram gives is an ICMP report
// of a datagram whose IPv4 header claims no length (IHL 0), so that no
// header is dumped, whose type (byte 0, then) has no note, every other
// field a single digit and no payload. The unit tests check it over every
// report the classifier hands datagrams to. A batch holds at most
// kMaxReports reports; a shorter one would have the batch written early.
inline constexpr std::size_t kSmallestReport = 592;
inline constexpr std::size_t kMaxReports = kBatchBytes / kSmallestReport + 1;

// Space is reserved ahead of the reports in steps of this much, so that a
// file nobody else touches costs one write a batch and a reservation every
// few batches; no reservation is ever longer (the system-call filter holds
// the monitor to it), not even one of a whole batch. At most this much stays
// reserved past the end when the monitor ends, until the file is next
// truncated.
inline constexpr std::size_t kReserveStepBytes =
    std::max(2 * kBatchBytes, kBatchBytes + kReportRoom);

// Room for any one status line, held for each of kMaxReports lines. The
// status-line code checks that its longest line fits, so a longer line
// fails the build until this grows.
inline constexpr std::size_t kStatusLineRoom = 192;

}  // namespace output
