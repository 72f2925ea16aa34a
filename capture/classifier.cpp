// SPDX-License-Identifier: BSD-2-Clause
// Classifier: counts each datagram by its IPv4 protocol byte and hands it to its report.
#include "capture/capture.h"

void ProcessPacket(const unsigned char *buffer, int size) {
  // Byte 9 is the IPv4 protocol field (RFC 791); size is not consulted.
  const unsigned protocol = buffer[9];
  ++total;
  const Route *route = nullptr;
  for (const Route &r : kRoutes) {
    if (r.protocol == protocol) route = &r;
  }
  if (route == nullptr) {
    ++others;
  } else {
    ++*route->counter;
    if (route->report != nullptr) route->report(buffer, size);
  }
  // After the report, so that a line on the screen never counts a report
  // that isn't in the log yet.
  write_status_line();
}
