// SPDX-License-Identifier: BSD-2-Clause
// TCP report: banner, IPv4 section, TCP fields and flags, DATA Dump title, three dump blocks.
#include "output/log_file.h"
#include "output/output.h"
#include "report/report.h"
#include "report/report_text.h"

void print_tcp_packet(const unsigned char *buffer, int size) {
  using namespace report_text;
  if (logfile == nullptr) return;
  // Field offsets from RFC 793. The data offset is the high nibble of byte
  // 12, in 32-bit words; options are not decoded and show only in the dump.
  const unsigned iph = ip_header_bytes(buffer);
  const unsigned char *tcph = buffer + iph;
  const unsigned doff = tcph[12] >> 4;
  const unsigned tcph_len = doff * 4;
  const unsigned flags = tcph[13];
  const int payload = bytes_after(size, iph + tcph_len);

  output::open_report();
  banner("\n\n***********************TCP Packet*************************\n");
  print_ip_header(buffer, size);
  char *p = put(output::begin_report(), "\nTCP Header\n   |-Source Port      : ");
  p = put_uint(p, be16(tcph));
  p = put(p, "\n   |-Destination Port : ");
  p = put_uint(p, be16(tcph + 2));
  p = put(p, "\n   |-Sequence Number    : ");
  p = put_uint(p, be32(tcph + 4));
  p = put(p, "\n   |-Acknowledge Number : ");
  p = put_uint(p, be32(tcph + 8));
  p = put(p, "\n   |-Header Length      : ");
  p = put_uint(p, doff);
  p = put(p, " DWORDS or ");
  p = put_uint(p, tcph_len);
  p = put(p, " BYTES\n   |-Urgent Flag          : ");
  *p++ = static_cast<char>('0' + (flags >> 5 & 1));
  p = put(p, "\n   |-Acknowledgement Flag : ");
  *p++ = static_cast<char>('0' + (flags >> 4 & 1));
  p = put(p, "\n   |-Push Flag            : ");
  *p++ = static_cast<char>('0' + (flags >> 3 & 1));
  p = put(p, "\n   |-Reset Flag           : ");
  *p++ = static_cast<char>('0' + (flags >> 2 & 1));
  p = put(p, "\n   |-Synchronise Flag     : ");
  *p++ = static_cast<char>('0' + (flags >> 1 & 1));
  p = put(p, "\n   |-Finish Flag          : ");
  *p++ = static_cast<char>('0' + (flags & 1));
  p = put(p, "\n   |-Window         : ");
  p = put_uint(p, be16(tcph + 14));
  p = put(p, "\n   |-Checksum       : ");
  p = put_uint(p, be16(tcph + 16));
  p = put(p, "\n   |-Urgent Pointer : ");
  p = put_uint(p, be16(tcph + 18));
  p = put(p, "\n\n                        DATA Dump                         \n");
  constexpr text::Piece kLabel = text::piece("TCP Header\n");
  dump_blocks(p, buffer, iph, kLabel, tcph_len, payload, PrintData);
  output::close_report();
}
