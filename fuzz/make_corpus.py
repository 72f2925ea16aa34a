#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the seed corpus of the ProcessPacket fuzz target into fuzz/corpus:
whole, well-formed datagrams (checksums right) of the kinds the monitor
reports, and a few received lengths that disagree with the bytes.

    python3 fuzz/make_corpus.py

Each file is the target's five-byte prefix (byte 0 even: the received
length is the number of datagram bytes; odd: the little-endian int32 in
bytes 1 to 4) followed by the datagram."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.dont_write_bytecode = True

import reference_report as ref  # noqa: E402

SRC, DST = "192.0.2.10", "198.51.100.7"


def pseudo_header(payload_len, proto):
    return (bytes(map(int, SRC.split("."))) + bytes(map(int, DST.split(".")))
            + struct.pack("!BBH", 0, proto, payload_len))


def udp(sport, dport, payload, **ip):
    segment = ref.udp_header(sport, dport, 8 + len(payload)) + payload
    checksum = ref.internet_checksum(pseudo_header(len(segment), 17) + segment) or 0xFFFF
    segment = segment[:6] + struct.pack("!H", checksum) + segment[8:]
    return ref.ipv4_datagram(segment, src=SRC, dst=DST, **ip)


def tcp(sport, dport, seq, ack, flags, payload=b"", options=b"", window=64240):
    assert len(options) % 4 == 0
    offset = 5 + len(options) // 4
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, offset << 4, flags, window, 0, 0)
    segment = header + options + payload
    checksum = ref.internet_checksum(pseudo_header(len(segment), 6) + segment)
    segment = segment[:16] + struct.pack("!H", checksum) + segment[18:]
    return ref.ipv4_datagram(segment, src=SRC, dst=DST, proto=6, ttl=64)


def icmp(kind, code, rest, payload=b""):
    message = struct.pack("!BBH", kind, code, 0) + rest + payload
    checksum = ref.internet_checksum(message)
    message = message[:2] + struct.pack("!H", checksum) + message[4:]
    return ref.ipv4_datagram(message, src=SRC, dst=DST, proto=1, ttl=64, flags_frag=0)


def as_received(datagram):
    return b"\0" * 5 + datagram


def with_size(size, datagram):
    return b"\x01" + struct.pack("<i", size) + datagram


def main():
    hello = udp(47980, 9999, b"hello world")
    echo_payload = bytes(range(0x10, 0x10 + 56))
    quoted = udp(33434, 33435, b"")  # what an ICMP error quotes: a header and 8 bytes
    seeds = {
        "udp_ihl5_hello": as_received(hello),
        "udp_ihl5_empty_payload": as_received(udp(53, 53000, b"")),
        "udp_ihl6_options": as_received(
            udp(53, 8080, b"Hello, sniffer!\n\xff", options=b"\x01\x01\x01\x00", tos=0xB8)),
        "udp_ihl15_options": as_received(udp(7, 7, bytes(range(256)), options=b"\x01" * 39 + b"\0")),
        "udp_every_byte": as_received(udp(1234, 5678, bytes(range(256)) * 2)),
        "tcp_syn_options": as_received(tcp(
            51000, 443, 0x01020304, 0, 0x02,
            options=b"\x02\x04\x05\xb4\x04\x02\x08\x0a\x00\x01\x02\x03\x00\x00\x00\x00\x01\x03\x03\x07")),
        "tcp_ack_payload": as_received(tcp(443, 51000, 0xFFFFFFFF, 0x01020305, 0x18,
                                           payload=b"GET / HTTP/1.1\r\n\r\n")),
        "tcp_empty_payload": as_received(tcp(80, 40000, 1, 2, 0x11)),
        "icmp_echo_reply": as_received(icmp(0, 0, struct.pack("!HH", 0x1234, 1), echo_payload)),
        "icmp_echo_request": as_received(icmp(8, 0, struct.pack("!HH", 0x1234, 1), echo_payload)),
        "icmp_unreachable": as_received(icmp(3, 3, b"\0\0\0\0", quoted[:28])),
        "icmp_ttl_expired": as_received(icmp(11, 0, b"\0\0\0\0", quoted[:28])),
        "icmp_empty_payload": as_received(icmp(8, 0, b"\0\0\0\0")),
        "igmp_query": as_received(ref.ipv4_datagram(bytes.fromhex("1164ee9b00000000"),
                                                    src=SRC, dst="224.0.0.1", proto=2, ttl=1)),
        "other_protocol_50": as_received(ref.ipv4_datagram(b"\0" * 16, src=SRC, dst=DST, proto=50)),
        "ihl0_header": as_received(b"\x40" + hello[1:]),
        "size_negative": with_size(-5, hello),
        "size_zero": with_size(0, hello),
        "size_shorter_than_given": with_size(30, udp(9, 9, bytes(range(200)))),
        "size_largest_few_bytes": with_size(65536, hello),
        "size_tcp_header_only": with_size(20, tcp(1, 2, 3, 4, 0x12, options=b"\x01" * 40)),
    }
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), os.path.relpath(out)))


if __name__ == "__main__":
    main()
