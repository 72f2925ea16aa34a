// SPDX-License-Identifier: BSD-2-Clause
// Bytes of the monitor's UDP report of a datagram, for the floors, which
// write blocks that long instead of formatting one.
#pragma once

#include "report/datagram.h"
#include "report/dump_rule.h"

// The banner, the decoded fields, the labels and the rule of a UDP report
// with a 20-byte IPv4 header and five-digit ports, identification and
// checksums; the dumps, whose sizes come from the dump rule, come on top.
constexpr long kFixedText = 603;

constexpr long dump_bytes(long n) {
  return n <= 0 ? 0 : static_cast<long>(report_text::dump_block_bytes(static_cast<std::size_t>(n)));
}

// A datagram of `size` bytes as received: IPv4 header, UDP header, payload.
constexpr long report_bytes(int size) {
  return kFixedText + dump_bytes(20) + dump_bytes(8) + dump_bytes(size - 28);
}

// The largest report: a datagram of kMaxDatagram bytes in dump lines plus the fixed text.
constexpr long kMaxReportBytes =
    kFixedText + static_cast<long>(report_text::kDumpLineBytes) *
                     (kMaxDatagram / report_text::kDumpBytesPerLine + 3);
static_assert(report_bytes(kMaxDatagram) <= kMaxReportBytes);
