// SPDX-License-Identifier: BSD-2-Clause
// The datagram view the report operations take: how long it can be, and
// which of its bytes they may read.
#pragma once

// The largest datagram view a report operation takes, and so the size of a
// receive buffer: a receive into it can return no more.
inline constexpr int kMaxDatagram = 65536;

// Header fields and header dumps never reach past the header region of a
// datagram: the longest IPv4 header (15 words), then the longest TCP
// header (15 words). Whoever hands a view to a report keeps the region
// reading as zero past the received length, so that a datagram shorter
// than its headers claim shows zeros, never the bytes of an earlier one.
inline constexpr int kMaxIpv4HeaderBytes = 15 * 4;
inline constexpr int kMaxTcpHeaderBytes = 15 * 4;
inline constexpr int kHeaderRegion = kMaxIpv4HeaderBytes + kMaxTcpHeaderBytes;
static_assert(kHeaderRegion <= kMaxDatagram);
