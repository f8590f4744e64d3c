// A writer that has compressed one stream allocates nothing for the next:
// Reset keeps the window, tokens, history, tables and encoders. Counts every
// operator new of this test binary while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "flate/writer.h"
#include "testdata.h"

// The replacement pairs new with free on purpose; GCC's inliner sees only
// half of the pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(AllocTest, NoAllocationPerStream) {
  auto text = flatetest::GenText(4);
  std::vector<uint8_t> random(150000);
  uint32_t x = 1;
  for (auto& b : random) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  std::vector<std::vector<uint8_t>> inputs = {
      text,
      random,
      std::vector<uint8_t>(70000, 7),
      std::vector<uint8_t>(text.begin(), text.begin() + 100),
      std::vector<uint8_t>(text.begin(), text.begin() + 20),
      {}};
  for (int level : {1, 6}) {
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    flate::VectorSink sink(&out);
    auto w = flate::NewWriter(&sink, level);
    ASSERT_TRUE(w.ok());
    // First use may allocate (process-wide fixed codes).
    ASSERT_TRUE((*w)->Write(text).ok());
    ASSERT_TRUE((*w)->Close().ok());
    for (const auto& in : inputs) {
      out.clear();
      allocations = 0;
      armed = true;
      (*w)->Reset(&sink);
      bool ok = (*w)->Write(in).ok();
      ok = (*w)->Close().ok() && ok;
      armed = false;
      ASSERT_TRUE(ok);
      EXPECT_EQ(allocations.load(), 0) << "level " << level << ", " << in.size() << " bytes";
      EXPECT_EQ(flatetest::Inflate(out), in);
    }
  }
}

}  // namespace
