// The telemetry meter: keeps the newest telemetry snapshot while a match is
// on, so progress samples carry it without sampling on the benchmark's path.
// The session starts it on "match" and halts it on "verdict" and at its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/telemetry.h"
#include "proto/msg.h"

namespace agent {

class meter {
 public:
  using SamplerFactory = std::function<std::unique_ptr<telemetry::Sampler>()>;

  // factory gives a fresh sampler on every start; every is the refresh
  // period. The defaults are the platform's sampler and 500 ms.
  explicit meter(SamplerFactory factory = nullptr,
                 std::chrono::nanoseconds every = std::chrono::milliseconds(500));
  ~meter();
  meter(const meter&) = delete;
  meter& operator=(const meter&) = delete;

  // Begins sampling unless running already.
  void start();
  // Ends sampling and forgets the snapshot; does not wait for the sampling
  // task. No effect on a stopped meter.
  void halt();
  // The newest snapshot or null. Never waits for a reading.
  std::shared_ptr<const proto::Tele> get();

  struct stopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };

 private:
  void sample(std::unique_ptr<telemetry::Sampler> s, std::shared_ptr<stopSignal> stop);

  SamplerFactory factory_;
  std::chrono::nanoseconds every_;
  std::mutex mu_;
  std::shared_ptr<const proto::Tele> latest_;
  std::shared_ptr<stopSignal> stop_;  // present while running
  std::vector<std::thread> tasks_;    // joined at destruction
};

}  // namespace agent
