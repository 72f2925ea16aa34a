// SPDX-License-Identifier: BSD-2-Clause
// The capture socket, opened the same way by the monitor and by the floors
// it is measured against.
#include <sys/socket.h>

#include <netinet/in.h>

#include "socket/socket.h"

int open_capture_socket() {
  const int sock = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (sock < 0) return -1;
  // A queue deep enough that a burst waits in the kernel instead of being
  // dropped while a large report is written. Past the system's limit only
  // with the admin capability; otherwise the kernel caps it at that limit
  // (or leaves the default): either way it runs.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveQueueBytes,
                 sizeof kReceiveQueueBytes) != 0) {
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveQueueBytes, sizeof kReceiveQueueBytes);
  }
  return sock;
}
