// SPDX-License-Identifier: BSD-2-Clause
// Capture and tally: the classifier, the protocol counters and the status line.
#pragma once

#include <cstdint>

// Protocol tally. 64-bit so that a long flood never wraps a counter.
extern std::int64_t tcp, udp, icmp, igmp, others, total;

// Counts one datagram by its protocol byte, writes its report (TCP, UDP,
// ICMP) to the log, then writes the status line to standard output.
void ProcessPacket(const unsigned char *buffer, int size);

// Adds the status line for the current counters to the output, where it
// waits behind the reports it counts (report/output.h).
void write_status_line();

// A receive buffer holds one datagram, from its IPv4 header on. One call
// takes up to kReceiveBuffers queued datagrams at a time, each into a
// buffer of its own.
inline constexpr int kReceiveBufferBytes = 65536;
inline constexpr int kReceiveBuffers = 8;

// Header fields and header dumps never reach past the header region of a
// datagram: the longest IPv4 header (15 words), then the longest TCP
// header (15 words). The receive loop keeps it reading as zero past the
// received length, so that a datagram shorter than its headers claim shows
// zeros, never the bytes of an earlier one.
inline constexpr int kMaxIpv4HeaderBytes = 15 * 4;
inline constexpr int kMaxTcpHeaderBytes = 15 * 4;
inline constexpr int kHeaderRegion = kMaxIpv4HeaderBytes + kMaxTcpHeaderBytes;
static_assert(kHeaderRegion <= kReceiveBufferBytes);

// Kernel receive queue asked for on the capture socket.
inline constexpr int kReceiveQueueBytes = 2 << 20;

// The raw IPv4 socket for UDP, with that queue asked for; -1 when it can't
// be opened (errno says why).
int open_capture_socket();

// Takes the next datagram from `sock`, in arrival order: points `datagram`
// at the buffer of `buffers` (kReceiveBuffers buffers of
// kReceiveBufferBytes, zero-filled when allocated) that holds it and
// returns its length, or a negative value when the receive failed
// (everything waiting has been written by then; errno says why). Decides
// when the waiting output is written and when to nap or block.
int take_datagram(int sock, unsigned char *buffers, unsigned char *&datagram);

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
// datagram is bounded then (kDropWait), so that a monitor with no further
// traffic still says the final figure.
bool drops_unsettled();
// Reads the count now and says a change, unless a line went out less than
// a second ago.
void check_drops();

// Once the capture socket is open: a root start becomes the user `nobody`
// with no supplementary groups (root of a user namespace where `nobody`
// isn't mapped stays root there, with every capability and the bounding
// set emptied, but only when that root is not root outside the namespace
// too), a start with capabilities alone drops them all, and either way
// no-new-privileges is set. False when a step fails or the result can't be
// confirmed; the caller must not go on then.
bool drop_privileges();

// Last step of start-up, after drop_privileges: a seccomp filter that lets
// the process make only the calls of the receive loop, the log writes, the
// lines on standard error and the exits, receives on `sock` only and
// writes to standard output, standard error and `log_fd` (-1: no log)
// only; any other call ends it by SIGSYS. The log's length is changed by
// its writes alone, and by a take-back's cut only where `log_takes_back`
// says its file system reserves no space. False when the filter can't be
// installed.
bool confine(int sock, int log_fd, bool log_takes_back = false);

// The step of drop_privileges or confine that failed, in words, and the
// errno of the call that failed (0: a check found what must not be).
struct StepFailure {
  const char *step;
  int error;
};
extern StepFailure privilege_failure;
