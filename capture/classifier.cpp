// SPDX-License-Identifier: BSD-2-Clause
// Classifier: counts each datagram by its IPv4 protocol byte and hands it to its report.
#include "capture/capture.h"
#include "report/report.h"

void ProcessPacket(const unsigned char *buffer, int size) {
  // Byte 9 is the IPv4 protocol field (RFC 791); size is not consulted.
  const unsigned protocol = buffer[9];
  ++total;
  switch (protocol) {
    case 1:
      ++icmp;
      print_icmp_packet(buffer, size);
      break;
    case 2: ++igmp; break;
    case 6:
      ++tcp;
      print_tcp_packet(buffer, size);
      break;
    case 17:
      ++udp;
      print_udp_packet(buffer, size);
      break;
    default: ++others; break;
  }
  // After the report, so that a line on the screen never counts a report
  // that isn't in the log yet.
  write_status_line();
}
