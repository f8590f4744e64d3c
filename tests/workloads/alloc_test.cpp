// Steady-state chunks allocate nothing: a counting global operator new
// watches the calling thread while a warmed-up worker recomputes chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "workloads/compress.h"
#include "workloads/web.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

long allocationsDuring(bench::Worker& w, std::initializer_list<uint64_t> params) {
  allocations = 0;
  counting = true;
  for (uint64_t p : params) (void)w.Compute(p);
  counting = false;
  return allocations;
}

TEST(SteadyState, ChunksAllocateNothing) {
  workloads::CompressWorkload compress;
  workloads::WebWorkload web;
  struct Case {
    const char* name;
    const bench::Workload* w;
  } cases[] = {{"compress", &compress}, {"web", &web}};
  for (const auto& c : cases) {
    allocations = 0;
    counting = true;
    auto w = c.w->NewWorker();
    counting = false;
    EXPECT_GT(allocations, 0) << "the counter sees a new worker's buffers";
    // Warm up: buffers reach the sizes these chunks need.
    (void)allocationsDuring(*w, {1, 2, 3});
    EXPECT_EQ(allocationsDuring(*w, {1, 2, 3}), 0) << c.name;
  }
}

}  // namespace
