// Side tasks of a run: the progress task reports the done counter every
// 100 ms and once more at the end; the sampling task reads telemetry at a
// fixed period. Both end when the run loop raises the stop signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/run.h"

namespace bench {

// A one-shot signal every side task can wait on.
class StopSignal {
 public:
  void Raise();
  // Waits until the signal is raised or the deadline passes; true when raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class sideTasks {
 public:
  sideTasks() = default;
  sideTasks(const sideTasks&) = delete;
  sideTasks& operator=(const sideTasks&) = delete;
  ~sideTasks();

  // Blocks until every started task has finished; returns the readings
  // sorted by At.
  std::vector<telemetry::Reading> wait();

 private:
  friend std::unique_ptr<sideTasks> startSideTasks(const Options&, const std::atomic<uint64_t>&,
                                                   std::chrono::steady_clock::time_point,
                                                   StopSignal&);
  std::vector<std::thread> tasks_;
  std::vector<telemetry::Reading> readings_;  // written by the sampling task only
};

std::unique_ptr<sideTasks> startSideTasks(const Options& opt, const std::atomic<uint64_t>& done,
                                          std::chrono::steady_clock::time_point start,
                                          StopSignal& stop);

}  // namespace bench
