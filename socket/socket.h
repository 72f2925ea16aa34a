// SPDX-License-Identifier: BSD-2-Clause
// The capture socket, and the kernel's count of the datagrams it dropped there.
#pragma once

#include <cstdint>

// Kernel receive queue asked for on the capture socket.
inline constexpr int kReceiveQueueBytes = 2 << 20;

// The raw IPv4 socket for UDP, with that queue asked for; -1 when it can't
// be opened (errno says why).
int open_capture_socket();

// The kernel's count of the datagrams it dropped at the capture socket,
// said on standard error within 2 s of a change, at most a line a second.
// watch_drops starts watching `sock` at start-up; without it the rest do
// nothing.
void watch_drops(int sock);
// After each receive call that took datagrams: reads the count at most
// once a second, not once a datagram.
void drops_after_receive();
// The count may have changed unsaid, so a wait for the next datagram must
// be bounded: a monitor with no further traffic still says the final figure.
bool drops_unsettled();
// Reads the count now and says a change, unless a line went out less than
// a second ago.
void check_drops();
// On the way out: the count now, for the monitor's last line. False where
// it can't be read.
bool final_drops(std::uint32_t &count);
