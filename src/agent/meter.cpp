// The meter's sampling task: a priming reading, then one reading per period,
// each turned into an immutable snapshot that progress samples share.
#include "agent/meter.h"

namespace agent {

meter::meter(SamplerFactory factory, std::chrono::nanoseconds every)
    : factory_(factory ? std::move(factory) : SamplerFactory(telemetry::Default)), every_(every) {}

meter::~meter() {
  halt();
  for (auto& t : tasks_) t.join();
}

void meter::start() {
  std::lock_guard lock(mu_);
  if (stop_) return;
  auto sampler = factory_();
  stop_ = std::make_shared<stopSignal>();
  // Tasks of earlier matches have been told to stop; their threads end
  // within a wake-up, so joining them here costs nothing worth measuring.
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  tasks_.emplace_back(
      [this, s = std::move(sampler), stop = stop_]() mutable { sample(std::move(s), stop); });
}

void meter::halt() {
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard lock(mu_);
    if (!stop_) return;
    stop = std::move(stop_);
    stop_.reset();
    latest_.reset();
  }
  {
    std::lock_guard lock(stop->mu);
    stop->raised = true;
  }
  stop->cv.notify_all();
}

std::shared_ptr<const proto::Tele> meter::get() {
  std::lock_guard lock(mu_);
  return latest_;
}

void meter::sample(std::unique_ptr<telemetry::Sampler> s, std::shared_ptr<stopSignal> stop) {
  if (!s) return;
  // The first reading only gives the load computation its starting point.
  (void)s->Read();
  auto next = std::chrono::steady_clock::now() + every_;
  for (;;) {
    {
      std::unique_lock lock(stop->mu);
      if (stop->cv.wait_until(lock, next, [&] { return stop->raised; })) return;
    }
    next += every_;
    // Like a ticker, skip the ticks that a slow reading made us miss.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + every_;
    auto r = s->Read();
    if (!r.ok()) continue;
    auto t = std::make_shared<proto::Tele>();
    t->CPU = r->CPUPct;
    t->MHz = r->ClockMHz;
    t->TempC = r->TempC;
    std::lock_guard lock(mu_);
    // A reading finished after a halt belongs to no match.
    if (stop_ == stop) latest_ = std::move(t);
  }
}

}  // namespace agent
