// The portable side of the machine facts: turns the platform's raw answers
// into the neutral ones callers rely on (normalised text, at least 1 socket).
#include "platform/sysinfo.h"

#include <exception>

namespace sysinfo {

namespace {

// Decodes the code point at s[i] when it is well-formed UTF-8 of length 1-3
// (every Unicode space is below U+10000); returns its length, or 0.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    return cp >= 0x800 ? 3 : 0;
  }
  return 0;
}

// Unicode White_Space: ASCII blanks and line breaks, NEL, no-break space and
// the space separators.
bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string NormalizeSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = decode(s, i, cp);
    if (len != 0 && isSpace(cp)) {
      gap = true;
      i += len;
      continue;
    }
    if (len == 0) len = 1;  // an invalid byte is part of a word
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string CPUModel() {
  try {
    return NormalizeSpace(cpuModel());
  } catch (const std::exception&) {
    return "";
  }
}

int64_t Sockets() {
  int64_t n = 1;
  try {
    n = sockets();
  } catch (const std::exception&) {
  }
  return n < 1 ? 1 : n;
}

MemInfo MemAvailable() {
  try {
    return memAvailable();
  } catch (const std::exception&) {
    return {};
  }
}

base::Result<NodeArray> AllocNode(size_t n, int64_t node) { return allocNode(n, node); }

}  // namespace sysinfo
