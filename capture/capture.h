// SPDX-License-Identifier: BSD-2-Clause
// Capture and tally: the classifier, the protocol counters and the status line.
#pragma once

#include <cstdint>

#include "report/report.h"

// Protocol tally. 64-bit so that a long flood never wraps a counter.
extern std::int64_t tcp, udp, icmp, igmp, others, total;

// Each protocol number the classifier knows: its counter and report (none
// for IGMP); any other counts as `others`. The unit tests check every report
// here against the output's sizes.
struct Route {
  unsigned protocol;
  std::int64_t *counter;
  void (*report)(const unsigned char *buffer, int size);
};
inline constexpr Route kRoutes[] = {
    {1, &icmp, print_icmp_packet},
    {2, &igmp, nullptr},
    {6, &tcp, print_tcp_packet},
    {17, &udp, print_udp_packet},
};

// Counts one datagram by its protocol byte, writes its report (TCP, UDP,
// ICMP) to the log, then writes the status line to standard output.
void ProcessPacket(const unsigned char *buffer, int size);

// Adds the status line for the current counters to the output, where it
// waits behind the reports it counts (output/output.h).
void write_status_line();
