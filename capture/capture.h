// SPDX-License-Identifier: BSD-2-Clause
// Capture and tally: the classifier, the protocol counters and the status line.
#pragma once

#include <cstdint>

// Protocol tally. 64-bit so that a long flood never wraps a counter.
extern std::int64_t tcp, udp, icmp, igmp, others, total;

// Counts one datagram by its protocol byte, writes its report (TCP, UDP,
// ICMP) to the log, then writes the status line to standard output.
void ProcessPacket(const unsigned char *buffer, int size);

// Appends the status line for the current counters to standard output.
void write_status_line();

// Once the capture socket is open: a root start becomes the user `nobody`
// with no supplementary groups, a start with capabilities alone drops them
// all, and either way no-new-privileges is set. False when a step fails or
// the result can't be confirmed; the caller must not go on then.
bool drop_privileges();
