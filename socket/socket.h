// SPDX-License-Identifier: BSD-2-Clause
// The capture socket, and the kernel's count of the datagrams it dropped there.
#pragma once

// Kernel receive queue asked for on the capture socket.
inline constexpr int kReceiveQueueBytes = 2 << 20;

// The raw IPv4 socket for UDP, with that queue asked for; -1 when it can't
// be opened (errno says why).
int open_capture_socket();

// The kernel's count of the datagrams it dropped at the capture socket,
// said on standard error as "N datagrams dropped by the kernel since start"
// within 2 s of a change, at most one line a second. watch_drops starts
// watching `sock` (at start-up: it reads the count); without it the rest
// do nothing.
void watch_drops(int sock);
// After each receive call that took datagrams: reads the count when a
// second has passed since the last read, so that dense traffic costs one
// system call a second, not one a datagram.
void drops_after_receive();
// True while the count may have changed unsaid: datagrams were taken since
// it was last read, or a line for it is held back. A wait for the next
// datagram is bounded then, so that a monitor with no further traffic
// still says the final figure.
bool drops_unsettled();
// Reads the count now and says a change, unless a line went out less than
// a second ago.
void check_drops();
