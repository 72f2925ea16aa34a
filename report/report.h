// SPDX-License-Identifier: BSD-2-Clause
// Report log: the dump block, the IPv4 section and the per-protocol reports.
#pragma once

void PrintData(const unsigned char *data, int size);            // hex-and-text dump block
void print_ip_header(const unsigned char *buffer, int size);    // decoded IPv4 header section
void print_udp_packet(const unsigned char *buffer, int size);   // whole UDP report
void print_tcp_packet(const unsigned char *buffer, int size);   // whole TCP report
void print_icmp_packet(const unsigned char *buffer, int size);  // whole ICMP report
