// SPDX-License-Identifier: BSD-2-Clause
// Receive loop: the receive buffers, and taking the next datagram.
#pragma once

#include "report/datagram.h"

// A receive buffer holds one datagram, from its IPv4 header on. One call
// takes up to kReceiveBuffers queued datagrams at a time, each into a
// buffer of its own.
inline constexpr int kReceiveBufferBytes = kMaxDatagram;
inline constexpr int kReceiveBuffers = 8;

// Takes the next datagram from `sock`, in arrival order: points `datagram`
// at the buffer of `buffers` (kReceiveBuffers buffers of
// kReceiveBufferBytes, zero-filled when allocated) that holds it and
// returns its length, or a negative value when the receive failed
// (everything waiting has been written by then, and the left-out line held
// for the caller's last line, output::write_last; errno says why). Decides
// when the waiting output is written and when to nap or block.
int take_datagram(int sock, unsigned char *buffers, unsigned char *&datagram);
