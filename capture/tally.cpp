// SPDX-License-Identifier: BSD-2-Clause
// Protocol tally: the six counters, written by the classifier alone.
#include "capture/capture.h"

std::int64_t tcp = 0, udp = 0, icmp = 0, igmp = 0, others = 0, total = 0;
