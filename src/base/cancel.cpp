/*
 * Cancel works in two phases: under the mutex it flips the flag and moves the callbacks out; after
 * unlocking it wakes waiters and runs them, so callbacks can call OnCancel or Remove without
 * deadlock.
 */
#include "base/cancel.h"

#include <vector>

namespace base {

void CancelToken::Cancel() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool CancelToken::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return Cancelled(); });
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!Cancelled()) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: fn runs now, outside the lock, and the returned id 0 is never handed to a
  // registration.
  fn();
  return 0;
}

void CancelToken::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace base
