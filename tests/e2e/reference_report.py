# SPDX-License-Identifier: BSD-2-Clause
"""Test-side model of the log: an independent renderer of UDP reports, the
IPv4 header checksum, and builders for hand-made datagrams.

Kept deliberately naive (one byte at a time, no tables) so that it shares no
shortcut with the program it checks; it is itself pinned to hand-written
golden text in test_capture.py.
"""

import re
import socket
import struct

# The program keeps the first 120 bytes of its receive buffer cleared past
# the received length; header reads of a short datagram land there.
HEADER_REGION = 120

RULE = b"\n" + b"#" * 59
UDP_BANNER = b"\n\n" + b"*" * 23 + b"UDP Packet" + b"*" * 25 + b"\n"


def be16(view, offset):
    return (view[offset] << 8) | view[offset + 1]


def dump_block(data):
    """Hex and text dump: 16 bytes a line, short last line padded so its
    text column lines up; bytes 32..128 are shown as themselves."""
    out = bytearray()
    for start in range(0, len(data), 16):
        line = data[start:start + 16]
        out += b"   "
        for byte in line:
            out += b" %02X" % byte
        out += b"   " * (16 - len(line))
        out += b" " * 9
        for byte in line:
            out.append(byte if 32 <= byte <= 128 else ord("."))
        out += b"\n"
    return bytes(out)


def ip_section(view):
    ihl = view[0] & 0x0F
    return b"".join([
        b"\nIP Header\n",
        b"   |-IP Version        : %d\n" % (view[0] >> 4),
        b"   |-IP Header Length  : %d DWORDS or %d Bytes\n" % (ihl, ihl * 4),
        b"   |-Type Of Service   : %d\n" % view[1],
        b"   |-IP Total Length   : %d  Bytes(Size of Packet)\n" % be16(view, 2),
        b"   |-Identification    : %d\n" % be16(view, 4),
        b"   |-TTL      : %d\n" % view[8],
        b"   |-Protocol : %d\n" % view[9],
        b"   |-Checksum : %d\n" % be16(view, 10),
        b"   |-Source IP        : %s\n" % socket.inet_ntoa(view[12:16]).encode(),
        b"   |-Destination IP   : %s\n" % socket.inet_ntoa(view[16:20]).encode(),
    ])


def udp_report(datagram, stale=b""):
    """The report the monitor must log for `datagram` as received.

    `stale` is what the receive buffer holds past the received length; the
    default (nothing, hence zeros) is what the program promises. Passing the
    bytes of an earlier datagram models a buffer that is not cleared.
    """
    size = len(datagram)
    view = bytearray(datagram + stale[size:])
    view += bytes(max(0, HEADER_REGION - len(view)))
    h = (view[0] & 0x0F) * 4
    udp = view[h:h + 8]
    payload_len = size - h - 8
    return b"".join([
        UDP_BANNER,
        ip_section(view),
        b"\nUDP Header\n",
        b"   |-Source Port      : %d\n" % be16(udp, 0),
        b"   |-Destination Port : %d\n" % be16(udp, 2),
        b"   |-UDP Length       : %d\n" % be16(udp, 4),
        b"   |-UDP Checksum     : %d\n" % be16(udp, 6),
        b"\n",
        b"IP Header\n", dump_block(view[0:h]),
        b"UDP Header\n", dump_block(udp),
        b"Data Payload\n",
        dump_block(datagram[h + 8:]) if payload_len > 0 else b"",
        RULE,
    ])


# The status line: the six counters, in this order, each after its label.
STATUS_LABELS = (b"TCP : ", b"   UDP : ", b"   ICMP : ", b"   IGMP : ", b"   Others : ",
                 b"   Total : ")
STATUS_LINE = re.compile(b"".join(re.escape(label) + rb"(\d+)" for label in STATUS_LABELS)
                         + rb"\r")


def status_line(tcp=0, udp=0, icmp=0, igmp=0, others=0, total=0):
    counters = (tcp, udp, icmp, igmp, others, total)
    return b"".join(label + b"%d" % n for label, n in zip(STATUS_LABELS, counters)) + b"\r"


def status_counters(line):
    """The six counters of one whole status line (its carriage return
    included), or None when it is not one."""
    m = STATUS_LINE.fullmatch(line)
    return tuple(int(n) for n in m.groups()) if m else None


def internet_checksum(data):
    """RFC 1071: one's complement of the one's complement sum of 16-bit words."""
    if len(data) % 2:
        data += b"\0"
    total = 0
    for i in range(0, len(data), 2):
        total += (data[i] << 8) | data[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_datagram(payload, *, src="127.0.0.1", dst="127.0.0.1", options=b"",
                  tos=0, ident=0x0101, flags_frag=0x4000, ttl=64, proto=17,
                  total_length=None):
    """A whole IPv4 datagram with its header checksum filled in, exactly as
    the kernel puts it on loopback when sent with IP_HDRINCL (it rewrites
    total length and checksum, so both must already be right)."""
    assert len(options) % 4 == 0 and len(options) <= 40
    ihl = 5 + len(options) // 4
    if total_length is None:
        total_length = ihl * 4 + len(payload)
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, tos, total_length, ident,
                         flags_frag, ttl, proto, 0,
                         socket.inet_aton(src), socket.inet_aton(dst)) + options
    checksum = internet_checksum(header)
    return header[:10] + struct.pack("!H", checksum) + header[12:] + payload


def udp_header(src_port, dst_port, length, checksum=0):
    return struct.pack("!HHHH", src_port, dst_port, length, checksum)


_ESCAPE = re.compile(rb"\\x([0-9A-Fa-f]{2})")


def load_golden(path):
    r"""Golden files are the exact log bytes, except that `\xHH` stands for
    one byte: the text column writes 0x7F (every 127.x address has one) as
    itself, and an editor would not show it."""
    with open(path, "rb") as f:
        return _ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), f.read())
