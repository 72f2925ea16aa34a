// SPDX-License-Identifier: BSD-2-Clause
// pcap writer: file and record headers in the host's byte order, as libpcap
// writes them (readers tell the order from the magic number).
#include "pcap/pcap_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pcap_file {
namespace {

template <typename T>
unsigned char *put(unsigned char *p, T value) {
  std::memcpy(p, &value, sizeof value);
  return p + sizeof value;
}

void write_out(Writer *w) {
  std::size_t done = 0;
  while (done < w->used && w->error == 0) {
    std::size_t size = w->used - done;
    if (w->wait != nullptr) {
      w->error = w->wait(w->fd);
      if (w->error != 0) break;
      size = std::min<std::size_t>(size, PIPE_BUF);
    }
    const ssize_t n = write(w->fd, w->buffer.data() + done, size);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      w->error = errno;
    } else if (n == 0) {
      w->error = EIO;
    }
  }
  w->used = 0;
}

// Room for `n` more bytes in the buffer, writing out what it holds if need be.
unsigned char *room(Writer *w, std::size_t n) {
  if (w->buffer.size() - w->used < n) write_out(w);
  return w->buffer.data() + w->used;
}

}  // namespace

void start(Writer *w, int fd, std::uint32_t snaplen) {
  w->fd = fd;
  w->error = 0;
  w->wait = nullptr;
  w->used = 0;
  unsigned char *p = w->buffer.data();
  p = put(p, kMagic);
  p = put(p, kVersionMajor);
  p = put(p, kVersionMinor);
  p = put(p, std::int32_t{0});   // time zone: UTC
  p = put(p, std::uint32_t{0});  // time stamp accuracy, unused
  p = put(p, snaplen);
  p = put(p, kLinkTypeIpv4);
  w->used = static_cast<std::size_t>(p - w->buffer.data());
}

void put_record(Writer *w, const unsigned char *bytes, std::size_t size, std::uint64_t micros) {
  static_assert(sizeof(Writer::buffer) >= kRecordHeaderBytes + (std::size_t{1} << 16));
  unsigned char *p = room(w, kRecordHeaderBytes + size);
  p = put(p, static_cast<std::uint32_t>(micros / 1000000));
  p = put(p, static_cast<std::uint32_t>(micros % 1000000));
  p = put(p, static_cast<std::uint32_t>(size));  // captured
  p = put(p, static_cast<std::uint32_t>(size));  // on the wire
  if (size > 0) std::memcpy(p, bytes, size);
  w->used += kRecordHeaderBytes + size;
}

bool flush(Writer *w) {
  write_out(w);
  return w->error == 0;
}

}  // namespace pcap_file
