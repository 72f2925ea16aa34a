// SPDX-License-Identifier: BSD-2-Clause
// Datagrams behind the golden reports in tests/golden, shared by the unit tests.
#pragma once

#include <cstdio>
#include <string>

// Three whole IPv4 datagrams as hex text for hex_bytes; callers pass the received lengths 46, 60
// and 84 themselves, so these must match each total length field.
inline constexpr const char *kUdpDatagram =
    "45 00 00 2E 1C 46 40 00 40 11 B1 E6 AC 10 0A 63 AC 10 0A 0C"
    "00 35 D4 31 00 1A FF FF"
    "48 65 6C 6C 6F 20 1F 7E 7F 80 81 FF 0A 00 41 42 43 44";

// The 8 in 80 12 means 8 * 4 = 32 header bytes, so the payload starts at byte 52.
inline constexpr const char *kTcpDatagram =
    "45 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C"
    "01 BB C3 50 FF FF FF FF 00 00 00 01 80 12 72 10 FF FF 01 02"
    "02 04 05 B4 01 03 03 07 04 02 00 00"
    "47 45 54 20 2F 0D 0A 7E";

inline constexpr const char *kIcmpDatagram =
    "45 00 00 54 01 02 00 00 FF 01 FF FF 0A 00 00 01 C0 A8 64 FF"
    "00 00 F7 FF 00 01 00 02"
    "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F"
    "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F"
    "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F"
    "50 51 52 53 54 55 56 57";

// The status line the six counters give: the tests' own spelling of it,
// pinned to hand-written text in classifier_test.cpp.
struct Counters {
  long long tcp = 0, udp = 0, icmp = 0, igmp = 0, others = 0, total = 0;
};
inline std::string status_line(const Counters &c) {
  char line[256];
  std::snprintf(
      line, sizeof line,
      "TCP : %lld   UDP : %lld   ICMP : %lld   IGMP : %lld   Others : %lld   Total : %lld\r", c.tcp,
      c.udp, c.icmp, c.igmp, c.others, c.total);
  return line;
}
