// Event execution and the verdict report. Progress samples go from the run
// loop's progress task to a writer thread through a one-slot mailbox, so a
// slow connection costs samples, never benchmark time.
#include "agent/event.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/check.h"
#include "base/text.h"
#include "bench/run.h"
#include "bench/workload.h"
#include "match/catalogue.h"

namespace agent {
namespace {

// One slot, one producer that never waits, one consumer.
class mailbox {
 public:
  // Replaces an unsent message: only the newest pending sample matters.
  void put(proto::Msg m) {
    {
      std::lock_guard lock(mu_);
      slot_ = std::move(m);
    }
    cv_.notify_one();
  }
  // The next message, or none once closed and empty.
  std::optional<proto::Msg> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value() || closed_; });
    std::optional<proto::Msg> m = std::move(slot_);
    slot_.reset();
    return m;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<proto::Msg> slot_;
  bool closed_ = false;
};

void logLine(const Config& cfg, const std::string& line) {
  if (cfg.Logf) cfg.Logf(line);
}

}  // namespace

base::Result<proto::Result> runEvent(base::CancelToken& ctx, const writeFn& write,
                                     const observer& observe, meter& m, const proto::Start& st,
                                     const Config& cfg) {
  const std::string& name = st.Event.Name;
  auto w = match::Workload(name);
  if (!w.ok()) return w.error();
  const bench::Workload& workload = **w;
  const int64_t threads = st.Event.Mode == "multi" ? cfg.Threads : 1;
  if (auto* u = dynamic_cast<const bench::Unavailable*>(&workload)) {
    if (auto r = u->CheckAvailable(); !r.ok()) return r.error();
  }

  mailbox box;
  std::thread writer([&] {
    // A failed write loses one sample; later ones are still attempted.
    while (auto msg = box.take()) (void)write(*msg);
  });
  auto finish = [&] {
    box.close();
    writer.join();
  };

  proto::Result result;
  result.Event = name;
  // Runs are appended one by one; the server's count is not trusted for a
  // reservation.
  for (int64_t i = 0; i < st.Runs; ++i) {
    bench::Options opt;
    opt.Seed = st.Seed;
    opt.Run = i;
    opt.Threads = threads;
    opt.Duration = st.Duration;
    opt.OnProgress = [&, i](uint64_t chunks, int64_t elapsedNs) {
      proto::Msg msg;
      msg.Type = "progress";
      msg.Progress.emplace();
      msg.Progress->Event = name;
      msg.Progress->Run = i;
      msg.Progress->Chunks = chunks;
      msg.Progress->Elapsed = elapsedNs;
      if (auto tele = m.get()) msg.Progress->Tele = *tele;
      if (observe) observe(Event{msg, true});
      box.put(std::move(msg));
    };
    bench::RunResult rr = bench::Run(ctx, workload, opt);
    if (ctx.Cancelled()) {
      finish();
      return base::CancelToken::Err();
    }
    logLine(cfg, base::Sprintf("  %s %lld/%lld回目: %llu chunks  %.2f/s",
                               base::PadRight(name, 14).c_str(), static_cast<long long>(i + 1),
                               static_cast<long long>(st.Runs),
                               static_cast<unsigned long long>(rr.Chunks), rr.Rate));
    result.Runs.push_back(std::move(rr));
  }
  finish();
  return result;
}

void report(int64_t you, const Config& cfg, const proto::Verdict& v) {
  QCHECK(you == 0 || you == 1, "player index outside the pair");
  const size_t me = static_cast<size_t>(you);
  const size_t them = 1 - me;
  for (const auto& es : v.V.Events) {
    const char* word = es.Winner == you ? "勝ち" : es.Winner < 0 ? "勝者なし" : "負け";
    logLine(cfg, base::Sprintf("  %s %s  自分 %.2f/s  相手 %.2f/s  差 %.2f%%",
                               base::PadRight(es.Event, 14).c_str(), word, es.Rate[me],
                               es.Rate[them], es.Margin));
    if (!es.Errors[me].empty()) logLine(cfg, "    自分の結果は不受理: " + es.Errors[me]);
  }
  const auto& p = v.V.Points;
  if (v.V.Winner == -1) {
    logLine(cfg, "結果: 引き分け");
  } else {
    logLine(cfg, base::Sprintf("結果: %s (勝ち点 %lld-%lld, ", v.V.Winner == you ? "勝ち" : "負け",
                               static_cast<long long>(p[me]), static_cast<long long>(p[them])) +
                     v.V.By + ")");
  }
}

}  // namespace agent
