// SPDX-License-Identifier: BSD-2-Clause
// The pcap writer: libpcap's classic savefile (pcap-savefile(5)), link type
// IPv4, records gathered in a buffer and written whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pcap_file {

inline constexpr std::uint32_t kMagic = 0xa1b2c3d4;  // microsecond times
inline constexpr std::uint16_t kVersionMajor = 2;
inline constexpr std::uint16_t kVersionMinor = 4;
inline constexpr std::uint32_t kLinkTypeIpv4 = 228;  // pcap-linktype(7): LINKTYPE_IPV4
inline constexpr std::size_t kFileHeaderBytes = 24;
inline constexpr std::size_t kRecordHeaderBytes = 16;

struct Writer {
  int fd;
  int error;  // errno of the write that failed; 0 while every write went through
  // When set, called before each write of at most a pipe's atomic size, so
  // that a write never blocks; an errno ends the writing with it.
  int (*wait)(int fd);
  std::size_t used;
  std::array<unsigned char, std::size_t{1} << 18> buffer;
};

// Starts a file on `fd` with the header of one whose records hold up to
// `snaplen` bytes, with no `wait`; what is gathered goes out at flush() or
// when full.
void start(Writer *w, int fd, std::uint32_t snaplen);
// One record: `size` bytes, captured whole, at `micros` microseconds after
// the epoch.
void put_record(Writer *w, const unsigned char *bytes, std::size_t size, std::uint64_t micros);
// Writes what is gathered; false once any write failed (w->error says why).
bool flush(Writer *w);

}  // namespace pcap_file
