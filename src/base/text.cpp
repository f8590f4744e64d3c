/*
 * Formats text for log lines. Utf8SeqLen is the one UTF-8 decoder; RuneCount, PadRight and Quote
 * treat its 0 as a single raw byte. FormatDuration builds its text backwards from the end of a
 * fixed buffer.
 */
#include "base/text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace base {

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // vsnprintf consumes a va_list, so the measuring pass uses a copy and leaves args for the second
  // call.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // The extra byte holds the NUL that vsnprintf writes; the resize after drops it. A format
    // error (negative n) or empty output gives an empty string.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t need;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  for (size_t k = 1; k < need; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values above U+10FFFF and surrogates; E0 80 80
  // decodes to 0, below 0x800, and gives 0.
  if ((need == 3 && cp < 0x800) || (need == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return need;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t l = Utf8SeqLen(s, i);
    // An invalid byte advances by one and counts as one character.
    i += l == 0 ? 1 : l;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t l = Utf8SeqLen(s, i);
    // Valid multibyte sequences are copied unchanged; only single bytes reach the escapes below.
    if (l > 1) {
      out.append(s.substr(i, l));
      i += l;
      continue;
    }
    i++;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Printable ASCII stays as is; other control bytes, DEL and invalid bytes become \x with two
    // lower-case hex digits, so 0xFF gives \xff.
    if (l == 1 && c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction of v / 10^prec (".5", ".25"), without trailing zeros,
// in front of the text already in buf[w:]; returns the new start and v / 10^prec.
void fmtFrac(std::vector<char>& buf, size_t& w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    // Zeros are skipped until the first nonzero digit from the right, which trims trailing zeros:
    // v = 1500 with prec 3 writes .5 and leaves v = 1.
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

void fmtInt(std::vector<char>& buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  std::vector<char> buf(40);
  size_t w = buf.size();
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Unsigned negation also handles the most negative int64_t, whose magnitude does not fit in
  // int64_t.
  if (neg) u = 0 - u;
  const uint64_t second = 1000000000;
  // Below a second the unit follows the size, and prec moves the decimal point: 1500 ns uses µs
  // with prec 3 and gives 1.5µs.
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.begin() + static_cast<long>(w), buf.end());
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // The 9 fractional digits are the nanoseconds; seconds, minutes and hours follow right to
    // left, so 3,723,500,000,000 ns gives 1h2m3.5s.
    fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours are written only when non-zero, but seconds always are, so 60 s gives
    // 1m0s.
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.begin() + static_cast<long>(w), buf.end());
}

}  // namespace base
