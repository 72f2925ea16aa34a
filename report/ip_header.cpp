// SPDX-License-Identifier: BSD-2-Clause
// IPv4 header section: version, lengths, TTL, protocol, checksum, addresses.
#include "output/log_file.h"
#include "output/output.h"
#include "report/report.h"
#include "report/report_text.h"

namespace report_text {
namespace {

// Dotted-decimal, first byte on the wire first.
char *put_address(char *p, const unsigned char *a) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    p = put_uint(p, a[i]);
  }
  return p;
}

// Decoded IPv4 header section, from the first 20 bytes of the datagram.
// Field offsets from RFC 791; nothing is validated, every value is printed as found.
char *ip_section(char *p, const unsigned char *d) {
  const unsigned ihl = d[0] & 0x0Fu;
  p = put(p, "\nIP Header\n   |-IP Version        : ");
  p = put_uint(p, d[0] >> 4);
  p = put(p, "\n   |-IP Header Length  : ");
  p = put_uint(p, ihl);
  p = put(p, " DWORDS or ");
  p = put_uint(p, ihl * 4);
  p = put(p, " Bytes\n   |-Type Of Service   : ");
  p = put_uint(p, d[1]);
  p = put(p, "\n   |-IP Total Length   : ");
  p = put_uint(p, be16(d + 2));
  p = put(p, "  Bytes(Size of Packet)\n   |-Identification    : ");
  p = put_uint(p, be16(d + 4));
  p = put(p, "\n   |-TTL      : ");
  p = put_uint(p, d[8]);
  p = put(p, "\n   |-Protocol : ");
  p = put_uint(p, d[9]);
  p = put(p, "\n   |-Checksum : ");
  p = put_uint(p, be16(d + 10));
  p = put(p, "\n   |-Source IP        : ");
  p = put_address(p, d + 12);
  p = put(p, "\n   |-Destination IP   : ");
  p = put_address(p, d + 16);
  *p++ = '\n';
  return p;
}

}  // namespace
}  // namespace report_text

// A report is open only while the log is (a report operation opened it).
void print_ip_header(const unsigned char *buffer, int size) {
  if (!output::report_open()) [[unlikely]] {  // on its own: a report of its own
    if (logfile == nullptr) return;
    output::open_report();
    print_ip_header(buffer, size);
    output::close_report();
    return;
  }
  output::end_report(report_text::ip_section(output::begin_report(), buffer));
}
