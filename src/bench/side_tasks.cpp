/*
 * Runs up to two helper threads beside a benchmark run: a progress reporter and a telemetry
 * sampler. Each is paced by a ticker that drops missed ticks, and each ends when the shared
 * StopSignal is raised. startSideTasks starts whichever tasks the options enable and returns a
 * sideTasks that owns the threads. The caller raises the stop signal, then calls wait to join the
 * threads and collect the readings.
 */
#include "bench/side_tasks.h"

#include <algorithm>

namespace bench {

using Clock = std::chrono::steady_clock;

// The flag is set under the lock so that a waiter cannot check it and then miss the notification.
// The notify happens after the lock is released.
void StopSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

// The predicate makes this return true at once if Raise already ran, and it absorbs spurious
// wakeups.
bool StopSignal::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

namespace {

// A periodic ticker that does not catch up: ticks missed while the caller
// was busy are dropped, and at most one tick is ever waiting.
class ticker {
 public:
  explicit ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  Clock::time_point next() const { return next_; }
  // Advances past the tick just taken, then skips whole periods already gone. With a 100 ms
  // period, next_ at T+100 and now at T+350, next_ ends at T+300, so one tick is still due at
  // once.
  void consumed() {
    auto now = Clock::now();
    next_ += period_;
    while (next_ + period_ <= now) next_ += period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

int64_t sinceNs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

}  // namespace

// Each join returns only once its task has seen the stop signal, so the signal must be raised
// first.
sideTasks::~sideTasks() {
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

// The join comes before the sort because readings_ is written by the sampling thread without a
// lock. It may only be read after that thread has ended.
std::vector<telemetry::Reading> sideTasks::wait() {
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  std::stable_sort(readings_.begin(), readings_.end(),
                   [](const auto& a, const auto& b) { return a.At < b.At; });
  return std::move(readings_);
}

std::unique_ptr<sideTasks> startSideTasks(const Options& opt, const std::atomic<uint64_t>& done,
                                          Clock::time_point start, StopSignal& stop) {
  auto st = std::make_unique<sideTasks>();
  if (opt.OnProgress) {
    auto onProgress = opt.OnProgress;
    // done and stop are captured by reference and must outlive the task. The callback is copied,
    // so opt need not.
    st->tasks_.emplace_back([onProgress, &done, start, &stop] {
      ticker t(std::chrono::milliseconds(100));
      while (!stop.WaitUntil(t.next())) {
        onProgress(done.load(), sinceNs(start));
        t.consumed();
      }
      // The last report carries the final count of completed chunks.
      onProgress(done.load(), sinceNs(start));
    });
  }
  if (opt.Sampler != nullptr) {
    // SampleEvery counts nanoseconds; zero or a negative value gives 500 ms.
    auto period = opt.SampleEvery > 0 ? std::chrono::nanoseconds(opt.SampleEvery)
                                      : std::chrono::nanoseconds(std::chrono::milliseconds(500));
    telemetry::Sampler* sampler = opt.Sampler;
    sideTasks* self = st.get();
    st->tasks_.emplace_back([sampler, period, start, &stop, self] {
      ticker t(period);
      while (!stop.WaitUntil(t.next())) {
        auto r = sampler->Read();
        // A failed read is skipped. A successful one has its At replaced by the nanoseconds since
        // start.
        if (r.ok()) {
          telemetry::Reading reading = *r;
          reading.At = sinceNs(start);
          self->readings_.push_back(reading);
        }
        t.consumed();
      }
    });
  }
  return st;
}

}  // namespace bench
