// A cancellation token shared by everything that must stop on an interrupt:
// waits, connection attempts, blocked reads and the run loop's workers.
// Once cancelled it stays cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/error.h"

namespace base {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancels the token, wakes every waiter and runs the registered callbacks
  // (on the calling thread). Safe from any thread; later calls do nothing.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sleeps for up to d; returns true when the token was cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Registers fn to run once on cancellation; runs it at once when the token
  // is already cancelled. The returned id removes it again.
  uint64_t OnCancel(std::function<void()> fn);
  void Remove(uint64_t id);

  // The error that operations return when they stop because of this token.
  static Error Err() { return Error("context canceled"); }

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// Keeps a cancellation callback registered for the lifetime of the scope.
class CancelScope {
 public:
  CancelScope(CancelToken& token, std::function<void()> fn)
      : token_(token), id_(token.OnCancel(std::move(fn))) {}
  ~CancelScope() { token_.Remove(id_); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken& token_;
  uint64_t id_;
};

}  // namespace base
