// SPDX-License-Identifier: BSD-2-Clause
// Receive loop: the receive buffers, and taking the next datagram.
#pragma once

#include "report/datagram.h"

// A receive buffer holds one datagram, from its IPv4 header on; one call
// takes up to kReceiveBuffers queued datagrams, each into its own.
inline constexpr int kReceiveBufferBytes = kMaxDatagram;
inline constexpr int kReceiveBuffers = 8;

// Takes the next datagram from `sock`, deciding when what waits is written
// and when to nap or block: points `datagram` into `buffers`
// (kReceiveBuffers of kReceiveBufferBytes, zero-filled when allocated) and
// returns its length. Negative when the receive failed (errno says why),
// with everything written by output::write_last.
int take_datagram(int sock, unsigned char *buffers, unsigned char *&datagram);
