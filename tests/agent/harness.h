// Runs agent::Run on a thread of its own against the test server and records
// its log lines, observed events and outcome for the session tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/cancel.h"

namespace agenttest {

class Session {
 public:
  Session() {
    cfg.Name = "tester";
    cfg.Threads = 2;
    cfg.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    cfg.OnEvent = [this](const agent::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  ~Session() {
    ctx.Cancel();
    if (t_.joinable()) t_.join();
  }

  void Start(const std::string& url) {
    cfg.URL = url;
    t_ = std::thread([this] {
      auto r = agent::Run(ctx, cfg);
      std::lock_guard lock(mu_);
      finished_ = true;
      finishedAt_ = std::chrono::steady_clock::now();
      if (!r.ok()) err_ = r.error().message();
      cv_.notify_all();
    });
  }

  // Waits for Run to return; true when it did within timeout.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return finished_; });
  }
  // Run's error text; empty for success.
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::chrono::steady_clock::time_point FinishedAt() {
    std::lock_guard lock(mu_);
    return finishedAt_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<agent::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool HasLog(const std::string& line) {
    for (const auto& l : Logs())
      if (l == line) return true;
    return false;
  }
  // Waits until a log line satisfies pred.
  template <class Pred>
  bool WaitLog(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : Logs())
        if (pred(l)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  base::CancelToken ctx;
  agent::Config cfg;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::vector<agent::Event> events_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point finishedAt_;
  std::string err_;
  std::thread t_;
};

}  // namespace agenttest
