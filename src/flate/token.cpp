// Code tables of RFC 1951 and the token buffer's reset and size estimate.
// Used by the match finders and the block writer.
#include "flate/token.h"

#include <cstring>

namespace flate {

namespace {

float cost(uint16_t count, float r) {
  float c = float(count);
  float w = -mFastLog2(c * r);
  if (w < 1.0f) w = 1.0f;
  if (w > 15.0f) w = 15.0f;
  return w * c;
}

}  // namespace

float mFastLog2(float v) {
  int32_t u;
  std::memcpy(&u, &v, 4);
  float e = float(((u >> 23) & 255) - 128);
  uint32_t mb = (uint32_t(u) & 0x807FFFFFu) + 0x3F800000u;
  float m;
  std::memcpy(&m, &mb, 4);
  float p = -0.34484843f * m;
  p = p + 2.02466578f;
  p = p * m;
  p = p - 0.67487759f;
  return e + p;
}

void Tokens::Reset() {
  if (n == 0) return;
  n = 0;
  nFilled = 0;
  std::memset(extraHist, 0, sizeof extraHist);
  std::memset(offHist, 0, sizeof offHist);
  std::memset(litHist, 0, sizeof litHist);
}

// Order of accumulation is fixed (literals, the end-of-block constant, length
// codes, distance codes): the float sum decides block types.
int Tokens::EstimatedBits() const {
  int64_t total = int64_t(n) + nFilled;
  float sum = 0.0f;
  int extraTotal = 0;
  int matchCount = 0;
  if (total > 0) {
    float r = 1.0f / float(total);
    for (int i = 0; i < 256; i++) {
      if (litHist[i] != 0) sum += cost(litHist[i], r);
    }
    sum += 15.0f;
    for (int c = 0; c < 29; c++) {
      uint16_t v = extraHist[1 + c];
      if (v == 0) continue;
      sum += cost(v, r);
      extraTotal += int(v) * lengthExtraBits[c];
      matchCount += v;
    }
  }
  if (matchCount > 0) {
    float r2 = 1.0f / float(matchCount);
    for (int d = 0; d < 30; d++) {
      uint16_t v = offHist[d];
      if (v == 0) continue;
      sum += cost(v, r2);
      extraTotal += int(v) * offsetExtraBits[d];
    }
  }
  return extraTotal + int(sum);
}

}  // namespace flate
