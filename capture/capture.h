// SPDX-License-Identifier: BSD-2-Clause
// Capture and tally: the classifier, the protocol counters and the status line.
#pragma once

#include <cstdint>

// Protocol tally. 64-bit so that a long flood never wraps a counter.
extern std::int64_t tcp, udp, icmp, igmp, others, total;

// Counts one datagram by its protocol byte, writes its report (TCP, UDP,
// ICMP) to the log, then writes the status line to standard output.
void ProcessPacket(const unsigned char *buffer, int size);

// Adds the status line for the current counters to the output, where it
// waits behind the reports it counts (output/output.h).
void write_status_line();
