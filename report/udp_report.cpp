// SPDX-License-Identifier: BSD-2-Clause
// UDP report: banner, IPv4 section, UDP fields, three dump blocks.
#include "output/log_file.h"
#include "output/output.h"
#include "report/report.h"
#include "report/report_text.h"

void print_udp_packet(const unsigned char *buffer, int size) {
  using namespace report_text;
  if (logfile == nullptr) return;
  // The UDP header is 8 bytes right after the IPv4 header (RFC 768). The
  // payload length comes from the received size alone, never from the
  // header's length fields, and may come out zero or negative.
  const unsigned iph = ip_header_bytes(buffer);
  const unsigned char *udph = buffer + iph;
  const int payload = bytes_after(size, iph + 8);

  output::open_report();
  banner("\n\n***********************UDP Packet*************************\n");
  print_ip_header(buffer, size);
  char *p = put(output::begin_report(), "\nUDP Header\n   |-Source Port      : ");
  p = put_uint(p, be16(udph));
  p = put(p, "\n   |-Destination Port : ");
  p = put_uint(p, be16(udph + 2));
  p = put(p, "\n   |-UDP Length       : ");
  p = put_uint(p, be16(udph + 4));
  p = put(p, "\n   |-UDP Checksum     : ");
  p = put_uint(p, be16(udph + 6));
  p = put(p, "\n\n");
  constexpr text::Piece kLabel = text::piece("UDP Header\n");
  dump_blocks(p, buffer, iph, kLabel, 8, payload, PrintData);
  output::close_report();
}
