// Report text buffer, its single write to the log, and decimal digits.
#include "report/report_text.h"

#include <sys/types.h>
#include <unistd.h>

#include "report/report.h"

FILE *logfile = nullptr;

namespace report_text {

char out[kCapacity];

namespace {

// A write that ran out of room (a full disk, a file size limit) may have
// stored the front of the report: cut the file back to where the report
// began, so that the log only ever holds whole reports, and clear the error
// so that the next report is tried as usual. Every report of a datagram the
// receive loop can deliver is a single emit, so this takes all of it back.
void take_back(std::size_t written) {
  const int fd = fileno(logfile);
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (written > 0 && end >= static_cast<off_t>(written)) {
    const off_t start = end - static_cast<off_t>(written);
    // Through the stream, so that its idea of the position follows.
    if (ftruncate(fd, start) == 0) fseeko(logfile, start, SEEK_SET);
  }
  std::clearerr(logfile);
}

}  // namespace

void emit(const char *p) {
  if (logfile == nullptr || p == out) return;
  // The log stream is unbuffered, so this is one write of the whole report.
  const auto length = static_cast<std::size_t>(p - out);
  const std::size_t written = std::fwrite(out, 1, length, logfile);
  if (written != length) take_back(written);
}

char *spill(char *p) {
  emit(p);
  return out;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

char *put_uint(char *p, std::uint64_t value) {
  char digits[20];
  char *end = digits + sizeof digits;
  char *d = end;
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    d -= 2;
    d[0] = kDigitPairs[pair];
    d[1] = kDigitPairs[pair + 1];
  }
  if (value >= 10) {
    const auto pair = static_cast<unsigned>(value) * 2;
    d -= 2;
    d[0] = kDigitPairs[pair];
    d[1] = kDigitPairs[pair + 1];
  } else {
    *--d = static_cast<char>('0' + value);
  }
  const auto n = static_cast<std::size_t>(end - d);
  std::memcpy(p, d, n);
  return p + n;
}

}  // namespace report_text
