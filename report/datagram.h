// SPDX-License-Identifier: BSD-2-Clause
// The datagram view the report operations take: how long it can be.
#pragma once

// The largest datagram view a report operation takes, and so the size of a
// receive buffer: a receive into it can return no more.
inline constexpr int kMaxDatagram = 65536;
