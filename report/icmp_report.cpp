// SPDX-License-Identifier: BSD-2-Clause
// ICMP report: banner, IPv4 section, type with its note, code, checksum, three dump blocks.
#include <algorithm>
#include <cstring>

#include "output/log_file.h"
#include "output/output.h"
#include "report/report.h"
#include "report/report_text.h"

namespace {

// The text after the type number, which also ends the type line (RFC 792 names).
const char *icmp_type_note(unsigned type) {
  switch (type) {
    case 11: return "  (TTL Expired)\n";
    case 0: return "  (ICMP Echo Reply)\n";
    default: return "\n";
  }
}

}  // namespace

void print_icmp_packet(const unsigned char *buffer, int size) {
  using namespace report_text;
  if (logfile == nullptr) return;
  // The report treats the ICMP header as 8 bytes: type, code, checksum and
  // four bytes it does not decode.
  const unsigned iph = ip_header_bytes(buffer);
  const unsigned char *icmph = buffer + iph;
  const int payload = bytes_after(size, iph + 8);

  output::open_report();
  banner("\n\n***********************ICMP Packet*************************\n");
  print_ip_header(buffer, size);
  char *p = put(output::begin_report(), "\nICMP Header\n   |-Type : ");
  p = put_uint(p, icmph[0]);
  const char *note = icmp_type_note(icmph[0]);
  p = std::copy(note, note + std::strlen(note), p);
  p = put(p, "   |-Code : ");
  p = put_uint(p, icmph[1]);
  p = put(p, "\n   |-Checksum : ");
  p = put_uint(p, be16(icmph + 2));
  p = put(p, "\n\n");
  constexpr text::Piece kLabel = text::piece("ICMP Header\n");
  dump_blocks(p, buffer, iph, kLabel, 8, payload, PrintData);
  output::close_report();
}
