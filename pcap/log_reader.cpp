// SPDX-License-Identifier: BSD-2-Clause
// Log reader: splits the text into lines, walks each report's lines in the
// order the monitor writes them, rebuilds the datagram from the three dump
// blocks and checks every decoded field against the bytes it came from.
#include "pcap/log_reader.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "pcap/dump_line.h"

namespace pcap_log {
namespace {

// The longest line of a report is a full dump line; anything longer is
// never part of one, and only its length is kept.
constexpr std::size_t kMaxLine = report_text::kDumpLineBytes;
constexpr std::size_t kRuleLength = 59;

enum class Kind : std::uint8_t { udp, tcp, icmp };

// What a report decodes: each numbered field line's values, by name.
enum Field : std::uint8_t {
  version,
  ihl_words,
  ihl_bytes,
  tos,
  total_length,
  ident,
  ttl,
  protocol,
  ip_checksum,
  src0,
  src1,
  src2,
  src3,
  dst0,
  dst1,
  dst2,
  dst3,
  sport,
  dport,
  udp_length,
  udp_checksum,
  seq,
  ack_number,
  tcp_words,
  tcp_bytes,
  urg,
  ack_flag,
  psh,
  rst,
  syn,
  fin,
  window,
  tcp_checksum,
  urgent_pointer,
  icmp_type,
  icmp_code,
  icmp_checksum,
  kFields
};
constexpr std::uint8_t kNone = kFields;

// A report is a fixed walk of steps. A line step's text is the line to the
// byte, each '%' standing for a decimal number as the monitor writes it
// (no sign, no leading zero, at most 4294967295); `fields` names them in
// order. A block step takes the dump lines of block `fields[0]`.
enum class StepKind : std::uint8_t { line, block, rule, icmp_type_line };
struct Step {
  StepKind kind;
  const char *text;
  std::array<std::uint8_t, 4> fields;
  std::uint8_t literal;  // the length of the text before its first number
};

constexpr std::uint8_t literal_run(const char *text) {
  std::uint8_t n = 0;
  while (text[n] != '\0' && text[n] != '%') ++n;
  return n;
}
constexpr Step step(StepKind kind, const char *text, std::array<std::uint8_t, 4> fields) {
  return {kind, text, fields, literal_run(text)};
}

constexpr Step text_line(const char *text) {
  return step(StepKind::line, text, {kNone, kNone, kNone, kNone});
}
constexpr Step field_line(const char *text, std::uint8_t a, std::uint8_t b = kNone,
                          std::uint8_t c = kNone, std::uint8_t d = kNone) {
  return step(StepKind::line, text, {a, b, c, d});
}
constexpr Step block(std::uint8_t index) {
  return step(StepKind::block, "", {index, kNone, kNone, kNone});
}

constexpr std::array kIpSection = {
    text_line(""),
    text_line("IP Header"),
    field_line("   |-IP Version        : %", version),
    field_line("   |-IP Header Length  : % DWORDS or % Bytes", ihl_words, ihl_bytes),
    field_line("   |-Type Of Service   : %", tos),
    field_line("   |-IP Total Length   : %  Bytes(Size of Packet)", total_length),
    field_line("   |-Identification    : %", ident),
    field_line("   |-TTL      : %", ttl),
    field_line("   |-Protocol : %", protocol),
    field_line("   |-Checksum : %", ip_checksum),
    field_line("   |-Source IP        : %.%.%.%", src0, src1, src2, src3),
    field_line("   |-Destination IP   : %.%.%.%", dst0, dst1, dst2, dst3),
};

template <const char *Label>
constexpr std::array<Step, 8> dump_blocks() {
  return {text_line("IP Header"),
          block(0),
          text_line(Label),
          block(1),
          text_line("Data Payload"),
          block(2),
          text_line(""),
          step(StepKind::rule, "", {kNone, kNone, kNone, kNone})};
}

template <std::size_t A, std::size_t B, std::size_t C>
constexpr std::array<Step, A + B + C> join(const std::array<Step, A> &a,
                                           const std::array<Step, B> &b,
                                           const std::array<Step, C> &c) {
  std::array<Step, A + B + C> all{};
  std::size_t n = 0;
  for (const Step &s : a) all[n++] = s;
  for (const Step &s : b) all[n++] = s;
  for (const Step &s : c) all[n++] = s;
  return all;
}

constexpr char kUdpLabel[] = "UDP Header";
constexpr char kTcpLabel[] = "TCP Header";
constexpr char kIcmpLabel[] = "ICMP Header";

constexpr auto kUdpSteps = join(kIpSection,
                                std::array{
                                    text_line(""),
                                    text_line(kUdpLabel),
                                    field_line("   |-Source Port      : %", sport),
                                    field_line("   |-Destination Port : %", dport),
                                    field_line("   |-UDP Length       : %", udp_length),
                                    field_line("   |-UDP Checksum     : %", udp_checksum),
                                    text_line(""),
                                },
                                dump_blocks<kUdpLabel>());

constexpr auto kTcpSteps =
    join(kIpSection,
         std::array{
             text_line(""),
             text_line(kTcpLabel),
             field_line("   |-Source Port      : %", sport),
             field_line("   |-Destination Port : %", dport),
             field_line("   |-Sequence Number    : %", seq),
             field_line("   |-Acknowledge Number : %", ack_number),
             field_line("   |-Header Length      : % DWORDS or % BYTES", tcp_words, tcp_bytes),
             field_line("   |-Urgent Flag          : %", urg),
             field_line("   |-Acknowledgement Flag : %", ack_flag),
             field_line("   |-Push Flag            : %", psh),
             field_line("   |-Reset Flag           : %", rst),
             field_line("   |-Synchronise Flag     : %", syn),
             field_line("   |-Finish Flag          : %", fin),
             field_line("   |-Window         : %", window),
             field_line("   |-Checksum       : %", tcp_checksum),
             field_line("   |-Urgent Pointer : %", urgent_pointer),
             text_line(""),
             text_line("                        DATA Dump                         "),
         },
         dump_blocks<kTcpLabel>());

constexpr auto kIcmpSteps =
    join(kIpSection,
         std::array{
             text_line(""),
             text_line(kIcmpLabel),
             step(StepKind::icmp_type_line, "   |-Type : %", {icmp_type, kNone, kNone, kNone}),
             field_line("   |-Code : %", icmp_code),
             field_line("   |-Checksum : %", icmp_checksum),
             text_line(""),
         },
         dump_blocks<kIcmpLabel>());

// The text after the ICMP type number, as the monitor's report writes it.
const char *icmp_type_note(std::uint32_t type) {
  switch (type) {
    case 11: return "  (TTL Expired)";
    case 0: return "  (ICMP Echo Reply)";
    default: return "";
  }
}

constexpr std::string_view kBanners[] = {
    "***********************UDP Packet*************************",
    "***********************TCP Packet*************************",
    "***********************ICMP Packet*************************",
};
constexpr std::uint32_t kProtocolOf[] = {17, 6, 1};

// `held`: an open report met an empty line where it has none. A report cut
// short is followed by the empty lines before the next banner, so whether
// it was cut or is wrong there shows only at the next line that isn't empty.
enum class Mode : std::uint8_t { outside, skipping, report, held };

}  // namespace

struct Reader {
  Sink sink;
  std::uint64_t line;  // the number of the line being read, from 1
  Mode mode;
  Kind kind;
  const Step *steps;
  std::size_t step;
  std::uint64_t banner_line;
  std::array<std::uint32_t, kFields> value;
  std::array<std::uint64_t, kFields> value_line;
  std::array<std::uint64_t, 3> block_line;  // each block's label line
  std::array<std::size_t, 3> block_bytes;
  bool short_line_seen;  // the current block's short last line came
  std::size_t size;      // datagram bytes rebuilt so far
  // A line that the last piece of input ended inside.
  std::array<char, kMaxLine> carry;
  std::size_t carry_length;
  bool overlong;        // the carried line is longer than any report's line, and was said
  bool rule_line_open;  // the rule was taken at caught_up(); its line feed is to come
  std::array<char, 160> why;
  std::array<char, 160> held_why;
  std::uint64_t held_line;
  bool held_crlf;                     // the held line ended in a carriage return
  std::array<unsigned char, 2> head;  // the input's first bytes, for the gzip hint
  std::size_t head_length;
  bool crlf_said;  // once a run: a CRLF log would say it at every report
  std::array<unsigned char, kMaxDatagram> datagram;
};

namespace {

void skip(Reader *r, std::uint64_t line, const char *why) {
  r->sink.skipped(r->sink.context, line, why);
}

// The report at fault is left out; the lines up to the next banner go with it.
void fail(Reader *r, const char *why) {
  skip(r, r->line, why);
  r->mode = Mode::skipping;
}

// "expected" and the line the step takes, each number as N.
void say_expected(const Step &step, std::array<char, 160> &why) {
  if (step.kind == StepKind::rule) {
    std::snprintf(why.data(), why.size(), "expected the closing rule of 59 \"#\"");
    return;
  }
  if (step.text[0] == '\0') {
    std::snprintf(why.data(), why.size(), "expected an empty line");
    return;
  }
  std::size_t k = 0;
  auto put = [&](char c) {
    if (k + 2 < why.size()) why[k++] = c;
  };
  for (const char *c = "expected \""; *c != '\0'; ++c) put(*c);
  for (const char *c = step.text; *c != '\0'; ++c) put(*c == '%' ? 'N' : *c);
  put('"');
  why[k] = '\0';
}

// The line (`n` characters) is not the one the report has here. An empty
// one is held until the next line shows whether the report was cut short.
void fail_expected(Reader *r, const Step &step, std::size_t n) {
  if (n == 0) {
    say_expected(step, r->held_why);
    r->held_line = r->line;
    r->held_crlf = false;
    r->mode = Mode::held;
    return;
  }
  say_expected(step, r->why);
  fail(r, r->why.data());
}

// Which banner `s` is, if any.
int banner_kind(const char *s, std::size_t n) {
  if (n < kBanners[0].size() || s[0] != '*') return -1;
  const std::string_view line(s, n);
  for (int k = 0; k < 3; ++k)
    if (line == kBanners[k]) return k;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches line `s` against a step's text, '%' taking a number; the numbers
// go to `values`. Returns how much of `s` matched the whole text, or -1.
// Most lines are a label and one number: the label is one compare.
long match(const Step &step, const char *s, std::size_t n, std::uint32_t *values) {
  if (n < step.literal || std::memcmp(s, step.text, step.literal) != 0) return -1;
  std::size_t i = step.literal;
  unsigned slot = 0;
  for (const char *t = step.text + step.literal; *t != '\0'; ++t) {
    if (*t != '%') {
      if (i >= n || s[i] != *t) return -1;
      ++i;
      continue;
    }
    if (i >= n || !is_digit(s[i])) return -1;
    const std::size_t first = i;
    std::uint64_t v = 0;
    while (i < n && is_digit(s[i]) && i - first < 11)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t digits = i - first;
    if ((digits > 1 && s[first] == '0') || v > UINT32_MAX) return -1;
    values[slot++] = static_cast<std::uint32_t>(v);
  }
  return static_cast<long>(i);
}

void start_report(Reader *r, int kind) {
  r->mode = Mode::report;
  r->kind = static_cast<Kind>(kind);
  r->steps = kind == 0 ? kUdpSteps.data() : kind == 1 ? kTcpSteps.data() : kIcmpSteps.data();
  r->step = 0;
  r->banner_line = r->line;
  r->block_bytes = {};
  r->block_line = {};
  r->short_line_seen = false;
  r->size = 0;
}

void say_held(Reader *r) {
  if (!r->held_crlf || !r->crlf_said) skip(r, r->held_line, r->held_why.data());
  if (r->held_crlf) r->crlf_said = true;
  r->mode = Mode::skipping;
}

void cut_by_banner(Reader *r) {
  char why[64];
  std::snprintf(why, sizeof why, "report cut short: a new report begins at line %llu",
                static_cast<unsigned long long>(r->line));
  skip(r, r->banner_line, why);
}

// The checks of a whole report: every decoded field against the bytes of
// the rebuilt datagram it came from (read as the monitor reads them, with
// zeros past the bytes it holds), and each dump block's length against the
// header that gives it.
struct Checker {
  Reader *r;
  bool ok = true;

  [[nodiscard]] std::uint32_t byte(std::size_t i) const {
    return i < r->size ? r->datagram[i] : 0u;
  }
  [[nodiscard]] std::uint32_t be16(std::size_t i) const { return byte(i) << 8 | byte(i + 1); }
  [[nodiscard]] std::uint32_t be32(std::size_t i) const { return be16(i) << 16 | be16(i + 2); }

  void field(std::uint8_t f, std::uint32_t dumped, const char *label) {
    if (!ok || r->value[f] == dumped) return;
    char why[80];
    std::snprintf(why, sizeof why, "%s disagrees with the dumped bytes", label);
    skip(r, r->value_line[f], why);
    ok = false;
  }

  void block_length(unsigned b, std::size_t claimed) {
    if (!ok || r->block_bytes[b] == claimed) return;
    char why[96];
    std::snprintf(why, sizeof why, "dump block of %zu bytes where the header says %zu",
                  r->block_bytes[b], claimed);
    skip(r, r->block_line[b], why);
    ok = false;
  }
};

bool check(Reader *r) {
  Checker c{r};
  const std::uint32_t ihl = c.byte(0) & 0x0Fu;
  if (r->value[protocol] != kProtocolOf[static_cast<int>(r->kind)]) {
    skip(r, r->value_line[protocol], "Protocol disagrees with the banner");
    return false;
  }
  // RFC 791 offsets.
  c.field(version, c.byte(0) >> 4, "IP Version");
  c.field(ihl_words, ihl, "IP Header Length");
  c.field(ihl_bytes, ihl * 4, "IP Header Length");
  c.field(tos, c.byte(1), "Type Of Service");
  c.field(total_length, c.be16(2), "IP Total Length");
  c.field(ident, c.be16(4), "Identification");
  c.field(ttl, c.byte(8), "TTL");
  c.field(protocol, c.byte(9), "Protocol");
  c.field(ip_checksum, c.be16(10), "Checksum");
  for (unsigned i = 0; i < 4; ++i)
    c.field(static_cast<std::uint8_t>(src0 + i), c.byte(12 + i), "Source IP");
  for (unsigned i = 0; i < 4; ++i)
    c.field(static_cast<std::uint8_t>(dst0 + i), c.byte(16 + i), "Destination IP");
  c.block_length(0, ihl * 4);
  const std::size_t h = ihl * 4;
  switch (r->kind) {
    case Kind::udp:  // RFC 768
      c.field(sport, c.be16(h), "Source Port");
      c.field(dport, c.be16(h + 2), "Destination Port");
      c.field(udp_length, c.be16(h + 4), "UDP Length");
      c.field(udp_checksum, c.be16(h + 6), "UDP Checksum");
      c.block_length(1, 8);
      break;
    case Kind::tcp: {  // RFC 793
      const std::uint32_t doff = c.byte(h + 12) >> 4;
      const std::uint32_t flags = c.byte(h + 13);
      c.field(sport, c.be16(h), "Source Port");
      c.field(dport, c.be16(h + 2), "Destination Port");
      c.field(seq, c.be32(h + 4), "Sequence Number");
      c.field(ack_number, c.be32(h + 8), "Acknowledge Number");
      c.field(tcp_words, doff, "Header Length");
      c.field(tcp_bytes, doff * 4, "Header Length");
      c.field(urg, flags >> 5 & 1, "Urgent Flag");
      c.field(ack_flag, flags >> 4 & 1, "Acknowledgement Flag");
      c.field(psh, flags >> 3 & 1, "Push Flag");
      c.field(rst, flags >> 2 & 1, "Reset Flag");
      c.field(syn, flags >> 1 & 1, "Synchronise Flag");
      c.field(fin, flags & 1, "Finish Flag");
      c.field(window, c.be16(h + 14), "Window");
      c.field(tcp_checksum, c.be16(h + 16), "Checksum");
      c.field(urgent_pointer, c.be16(h + 18), "Urgent Pointer");
      c.block_length(1, doff * 4);
      break;
    }
    case Kind::icmp:  // RFC 792
      c.field(icmp_type, c.byte(h), "Type");
      c.field(icmp_code, c.byte(h + 1), "Code");
      c.field(icmp_checksum, c.be16(h + 2), "Checksum");
      c.block_length(1, 8);
      break;
  }
  return c.ok;
}

// A datagram shorter than the headers it claims shows zeros in its header
// dumps for the bytes that never arrived, and an empty payload dump. So when
// the payload is empty, the IPv4 total length is below the bytes dumped and
// every dumped byte from it on is zero, the datagram ends at its total
// length; otherwise it is every dumped byte.
std::size_t datagram_length(const Reader *r) {
  const std::size_t total = r->value[total_length];
  if (r->block_bytes[2] != 0 || total >= r->size) return r->size;
  for (std::size_t i = total; i < r->size; ++i)
    if (r->datagram[i] != 0) return r->size;
  return total;
}

void complete_report(Reader *r) {
  r->mode = Mode::outside;
  if (check(r))
    r->sink.record(r->sink.context, r->datagram.data(), datagram_length(r), r->banner_line);
}

bool is_rule(const char *s, std::size_t n) {
  if (n != kRuleLength) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] != '#') return false;
  return true;
}

// One dump line of the current block.
void dump_line(Reader *r, std::uint8_t b, const char *s, std::size_t n) {
  const unsigned k = dump_line_bytes(n);
  if (k == 0 || r->short_line_seen) {
    fail(r, "not a dump line");
    return;
  }
  if (r->size + k > kMaxDatagram) {
    fail(r, "datagram longer than 65536 bytes");
    return;
  }
  switch (read_dump_line(s, k, r->datagram.data() + r->size)) {
    case DumpLine::ok: break;
    case DumpLine::malformed: fail(r, "not a dump line"); return;
    case DumpLine::text_disagrees: fail(r, "dump text column disagrees with its hex"); return;
  }
  r->size += k;
  r->block_bytes[b] += k;
  r->short_line_seen = k < report_text::kDumpBytesPerLine;
}

// The next line of an open report.
void report_line(Reader *r, const char *s, std::size_t n) {
  for (;;) {
    const Step &step = r->steps[r->step];
    switch (step.kind) {
      case StepKind::block:
        if (n > 0 && s[0] == ' ') {
          dump_line(r, step.fields[0], s, n);
          return;
        }
        ++r->step;  // the block ends here; the line is the next step's
        continue;
      case StepKind::rule:
        if (is_rule(s, n)) {
          complete_report(r);
        } else {
          fail_expected(r, step, n);
        }
        return;
      case StepKind::line:
      case StepKind::icmp_type_line: {
        std::array<std::uint32_t, 4> values{};
        const long used = match(step, s, n, values.data());
        const bool whole =
            used >= 0 && (step.kind == StepKind::line
                              ? static_cast<std::size_t>(used) == n
                              : std::string_view(s + used, n - static_cast<std::size_t>(used)) ==
                                    icmp_type_note(values[0]));
        if (!whole) {
          fail_expected(r, step, n);
          return;
        }
        for (std::size_t i = 0; i < step.fields.size() && step.fields[i] != kNone; ++i) {
          r->value[step.fields[i]] = values[i];
          r->value_line[step.fields[i]] = r->line;
        }
        ++r->step;
        if (r->steps[r->step].kind == StepKind::block) {
          const std::uint8_t b = r->steps[r->step].fields[0];
          r->block_line[b] = r->line;
          r->short_line_seen = false;
        }
        return;
      }
    }
  }
}

constexpr const char *kCrlf =
    "carriage return at the end of the line (CRLF); tr -d '\\r' restores the monitor's text";

// The first CRLF line of a run is said; the reports after it are left out
// without a word.
void fail_crlf(Reader *r) {
  if (r->crlf_said) {
    r->mode = Mode::skipping;
    return;
  }
  r->crlf_said = true;
  fail(r, kCrlf);
}

// A line that ends in a carriage return is never the monitor's: its lines
// end in a line feed alone. A banner still starts a report, which is left
// out; an empty one counts as an empty line out of place would.
void crlf_line(Reader *r, const char *s, std::size_t n) {
  const bool empty = n == 1;
  if (banner_kind(s, n - 1) >= 0) {
    if (r->mode == Mode::report || r->mode == Mode::held) cut_by_banner(r);
    fail_crlf(r);
    return;
  }
  switch (r->mode) {
    case Mode::outside:
      if (!empty) fail_crlf(r);
      return;
    case Mode::skipping: return;
    case Mode::held:
      if (!empty) say_held(r);
      return;
    case Mode::report:
      if (!empty) {
        fail_crlf(r);
        return;
      }
      std::snprintf(r->held_why.data(), r->held_why.size(), "%s", kCrlf);
      r->held_line = r->line;
      r->held_crlf = true;
      r->mode = Mode::held;
      return;
  }
}

constexpr const char *kOverlong = "line longer than any line of a report";

// What is not a report: a gzip magic number at the input's start says why.
void fail_outside(Reader *r, const char *why) {
  if (r->line == 1 && r->head_length == 2 && r->head[0] == 0x1f && r->head[1] == 0x8b) {
    why = "gzip data, not a log; decompress it first: zcat LOG.gz | udp_sniffer-pcap";
  }
  fail(r, why);
}

void whole_line(Reader *r, const char *s, std::size_t n) {
  if (n > 0 && s[n - 1] == '\r') {
    crlf_line(r, s, n);
    return;
  }
  const int kind = banner_kind(s, n);
  if (kind >= 0) {
    if (r->mode == Mode::report || r->mode == Mode::held) cut_by_banner(r);
    start_report(r, kind);
    return;
  }
  switch (r->mode) {
    case Mode::outside:
      // Empty lines stand between reports.
      if (n != 0) fail_outside(r, "not a report");
      return;
    case Mode::skipping: return;
    case Mode::report: report_line(r, s, n); return;
    case Mode::held:
      if (n != 0) say_held(r);
      return;
  }
}

// Said as soon as the line is too long, so that input with no line end
// (a device of zeros) is named too; the rest of the line is skipped.
void overlong_line(Reader *r) {
  switch (r->mode) {
    case Mode::outside: fail_outside(r, kOverlong); return;
    case Mode::held: say_held(r); return;
    case Mode::skipping: return;
    case Mode::report: fail(r, kOverlong); return;
  }
}

void end_of_line(Reader *r, const char *s, std::size_t n) {
  if (n > kMaxLine) {
    overlong_line(r);
  } else {
    whole_line(r, s, n);
  }
  ++r->line;
}

// The carried line, now whole.
void end_of_carried_line(Reader *r) {
  if (r->overlong) {
    ++r->line;
  } else {
    end_of_line(r, r->carry.data(), r->carry_length);
  }
  r->carry_length = 0;
  r->overlong = false;
}

void carry(Reader *r, const char *s, std::size_t n) {
  if (r->overlong) return;
  if (r->carry_length + n > r->carry.size()) {
    r->overlong = true;
    overlong_line(r);
    return;
  }
  std::memcpy(r->carry.data() + r->carry_length, s, n);
  r->carry_length += n;
}

void reset(Reader *r) {
  r->line = 1;
  r->mode = Mode::outside;
  r->carry_length = 0;
  r->overlong = false;
  r->rule_line_open = false;
  r->head_length = 0;
}

}  // namespace

Reader *new_reader(Sink sink) {
  auto *r = new (std::nothrow) Reader;
  if (r == nullptr) return nullptr;
  r->sink = sink;
  r->crlf_said = false;
  reset(r);
  return r;
}

void delete_reader(Reader *reader) { delete reader; }

void feed(Reader *r, const char *data, std::size_t size) {
  const char *p = data;
  const char *const end = data + size;
  for (const char *h = p; r->head_length < r->head.size() && h < end; ++h)
    r->head[r->head_length++] = static_cast<unsigned char>(*h);
  if (r->rule_line_open && p < end) {
    r->rule_line_open = false;
    if (*p == '\n') {
      // The rule's own line feed: its line was read at caught_up().
      r->carry_length = 0;
      ++r->line;
      ++p;
    }
    // Otherwise the line goes on past the rule after all: it is no
    // report's (the report was taken whole), and ends as any other.
  }
  if (r->carry_length > 0 || r->overlong) {
    const auto *nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) {
      carry(r, p, static_cast<std::size_t>(end - p));
      return;
    }
    carry(r, p, static_cast<std::size_t>(nl - p));
    end_of_carried_line(r);
    p = nl + 1;
  }
  constexpr std::size_t kFull = report_text::kDumpLineBytes;
  while (p < end) {
    // Most of a log is full dump lines: take them without searching for
    // their line feed where it stands right at the end of one.
    if (r->mode == Mode::report && r->steps[r->step].kind == StepKind::block &&
        static_cast<std::size_t>(end - p) >= kFull && p[kFull - 1] == '\n' && p[0] == ' ' &&
        !r->short_line_seen && r->size + report_text::kDumpBytesPerLine <= kMaxDatagram &&
        read_dump_line(p, report_text::kDumpBytesPerLine, r->datagram.data() + r->size) ==
            DumpLine::ok) {
      r->size += report_text::kDumpBytesPerLine;
      r->block_bytes[r->steps[r->step].fields[0]] += report_text::kDumpBytesPerLine;
      ++r->line;
      p += kFull;
      continue;
    }
    const auto *nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) {
      carry(r, p, static_cast<std::size_t>(end - p));
      return;
    }
    end_of_line(r, p, static_cast<std::size_t>(nl - p));
    p = nl + 1;
  }
}

void caught_up(Reader *r) {
  if (r->mode == Mode::report && !r->overlong && r->steps[r->step].kind == StepKind::rule &&
      is_rule(r->carry.data(), r->carry_length)) {
    complete_report(r);
    r->rule_line_open = true;
  }
}

void finish(Reader *r) {
  // A report's last line has no line feed only as its closing rule; any
  // other last line of a report is where the input was cut.
  const bool open_line = !r->rule_line_open && (r->carry_length > 0 || r->overlong);
  const bool rule_last = !r->overlong && is_rule(r->carry.data(), r->carry_length);
  if (open_line && (r->mode != Mode::report || rule_last)) end_of_carried_line(r);
  if (r->mode == Mode::report || r->mode == Mode::held)
    skip(r, r->banner_line, "report cut short at the end of the input");
  reset(r);
}

void restart(Reader *r) {
  if (r->mode == Mode::report || r->mode == Mode::held)
    skip(r, r->banner_line, "report cut short: the log was truncated");
  reset(r);
}

}  // namespace pcap_log
