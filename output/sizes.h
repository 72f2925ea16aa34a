// SPDX-License-Identifier: BSD-2-Clause
// The output's sizes: the batch's, and every other that follows from it.
#pragma once

#include <algorithm>
#include <cstddef>

namespace output {

// A batch is written once it has gathered this much: small writes cost a
// file system several times more a byte, and half a megabyte keeps most of
// the gain of a larger one (doc/performance.md). Every size below follows
// from it; the batch test builds it at other sizes.
#ifndef OUTPUT_BATCH_BYTES
#define OUTPUT_BATCH_BYTES (512 * 1024)
#endif
inline constexpr std::size_t kBatchBytes = OUTPUT_BATCH_BYTES;

// Room for one report; the reports check that their largest fits.
inline constexpr std::size_t kReportRoom = 320 * 1024;

// No report is shorter (an ICMP report of IHL 0, single-digit fields and
// no payload; the unit tests check every report the classifier runs), so a
// batch holds at most kMaxReports.
inline constexpr std::size_t kSmallestReport = 592;
inline constexpr std::size_t kMaxReports = kBatchBytes / kSmallestReport + 1;

// Space is reserved ahead of the reports in steps of this much: a
// reservation every few batches, and never a longer one (the system-call
// filter holds the monitor to it). Up to this much stays reserved past the
// end of a log once the monitor ends.
inline constexpr std::size_t kReserveStepBytes =
    std::max(2 * kBatchBytes, kBatchBytes + kReportRoom);

// Room for one status line, held for each of kMaxReports lines; the status
// line's code checks that its longest fits, so a longer line fails the build.
inline constexpr std::size_t kStatusLineRoom = 192;

}  // namespace output
