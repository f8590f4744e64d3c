// The session driver: connect, greet, then take the server's messages one at
// a time from the reader task's queue and act on them until the match is
// over, the connection is lost, the server reports an error or the user
// interrupts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "agent/event.h"
#include "agent/meter.h"
#include "base/text.h"
#include "match/catalogue.h"
#include "net/websocket.h"
#include "platform/sysinfo.h"
#include "platform/version.h"
#include "proto/codec.h"

namespace agent {
namespace {

constexpr size_t kQueueCap = 64;
constexpr size_t kReadLimit = 1 << 20;

// The build target's names as the protocol spells them.
constexpr const char* buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr const char* buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// The reader's queue of received messages, with the reader's error slot and
// the session's done signal. It holds the received text, not the decoded
// record: a decoded message can be many times larger than its text, and 64
// of them must not be able to exhaust memory.
class msgQueue {
 public:
  // Reader side: waits for room; false when the session is done.
  bool push(std::string text) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [this] { return q_.size() < kQueueCap || done_; });
    if (done_) return false;
    q_.push_back(std::move(text));
    notEmpty_.notify_one();
    return true;
  }
  // Reader side: the reader ends with err.
  void fail(base::Error err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // Session side: the next message; none when the reader has ended and the
  // queue is empty, or when ctx is cancelled.
  std::optional<std::string> pop(const base::CancelToken& ctx) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Cancelled(); });
    if (ctx.Cancelled() || q_.empty()) return std::nullopt;
    std::string text = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return text;
  }
  base::Error error() {
    std::lock_guard lock(mu_);
    return err_ ? *err_ : base::Error("connection lost");
  }
  void raiseDone() {
    std::lock_guard lock(mu_);
    done_ = true;
    notFull_.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::string> q_;
  std::optional<base::Error> err_;
  bool closed_ = false;
  bool done_ = false;
};

// "11/04 15:43" in local time.
std::string localMonthDayTime(const proto::Time& t) {
  // The zero time is midnight UTC of January 1 of year 1.
  const int64_t sec = t.IsZero() ? -62135596800LL : t.UnixSec;
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm lt{};
  if (!localtime_r(&tt, &lt)) return "--/-- --:--";
  return base::Sprintf("%02d/%02d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
}

base::Error protocolViolation(const std::string& what) {
  return base::Error("protocol violation: " + what);
}

}  // namespace

base::Result<void> Run(base::CancelToken& ctx, const Config& in) {
  Config cfg = in;
  if (cfg.Host) {
    cfg.Loop = true;
    cfg.Search = false;
  }
  if (!cfg.Logf) cfg.Logf = [](const std::string&) {};
  const base::Logf& log = cfg.Logf;

  log("下ごしらえ中(メモリ種目の 256MiB と 1GiB の表など)…");
  auto prepStart = std::chrono::steady_clock::now();
  Prepare();
  log(base::Sprintf(
      "下ごしらえ完了 %.1fs",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - prepStart).count()));

  auto dialed = net::Conn::Dial(ctx, cfg.URL);
  if (!dialed.ok()) return base::Wrap("接続できない: ", dialed.error());
  std::unique_ptr<net::Conn> conn = std::move(*dialed);

  // Passes messages to OnEvent; it outlives the reader task.
  observer forward = [&cfg](const Event& e) {
    if (cfg.OnEvent) cfg.OnEvent(e);
  };

  // Every return from here on drops the connection; once the reader runs it
  // first halts the meter and raises the done signal.
  meter m;
  auto q = std::make_shared<msgQueue>();
  std::thread reader;
  struct cleanup {
    meter& m;
    msgQueue& q;
    net::Conn& conn;
    std::thread& reader;
    ~cleanup() {
      m.halt();
      q.raiseDone();
      conn.Drop();
      if (reader.joinable()) reader.join();
    }
  } atEnd{m, *q, *conn, reader};

  conn->SetReadLimit(kReadLimit);
  auto send = [&](const proto::Msg& msg) -> base::Result<void> {
    auto text = proto::Encode(msg);
    if (!text.ok()) return text.error();
    return conn->Write(ctx, *text);
  };

  proto::Msg hello;
  hello.Type = "hello";
  auto& h = hello.Hello.emplace();
  h.Version = 8;
  h.Name = cfg.Name;
  h.OS = buildOS();
  h.Arch = buildArch();
  h.NumCPU = sysinfo::NumCPU();
  h.Sockets = std::max<int64_t>(1, sysinfo::Sockets());
  h.CPU = sysinfo::CPUModel();
  h.Threads = cfg.Threads;
  h.Bench = match::BenchVersion();
  h.Go = version::Toolchain();
  h.Rev = version::Rev();
  h.Machine = cfg.Machine;
  if (cfg.Host) h.Host = *cfg.Host;
  if (auto r = send(hello); !r.ok()) return r;

  if (cfg.Search) {
    proto::Msg search;
    search.Type = "search";
    search.Search = proto::SearchReq{cfg.SearchDuration, cfg.SearchRuns, cfg.Mode};
    if (auto r = send(search); !r.ok()) return r;
    log("接続しました: " + cfg.URL + "  相手を探しています");
  } else {
    log("接続しました: " + cfg.URL + "  相手を待っています");
  }
  if (cfg.OnConnected) cfg.OnConnected();

  reader = std::thread([&ctx, &conn, q, &forward] {
    for (;;) {
      auto text = conn->Read(ctx);
      if (!text.ok()) return q->fail(text.error());
      auto msg = proto::Decode(*text);
      if (!msg.ok()) {
        (void)conn->Close(ctx, 1007, "failed to unmarshal JSON");
        return q->fail(msg.error());
      }
      if (msg->Type == "peer" || msg->Type == "score") {
        forward(Event{std::move(*msg), false});
        continue;
      }
      if (!q->push(std::move(*text))) return;
    }
  });

  base::CancelScope wakeOnCancel(ctx, [q] { q->wake(); });
  int64_t you = 0;
  bool inMatch = false;
  for (;;) {
    auto text = q->pop(ctx);
    if (!text) {
      if (ctx.Cancelled()) return base::CancelToken::Err();
      return base::Wrap("サーバーとの接続が切れた: ", q->error());
    }
    // The reader decoded this text already; decoding is deterministic.
    auto decoded = proto::Decode(*text);
    if (!decoded.ok()) return base::Wrap("サーバーとの接続が切れた: ", decoded.error());
    const proto::Msg& msg = *decoded;
    forward(Event{msg, false});

    if (msg.Type == "error") {
      return base::Error("サーバー: " + msg.Error);
    } else if (msg.Type == "match") {
      if (!msg.Match) return protocolViolation("match without its payload");
      const proto::Match& mt = *msg.Match;
      if (cfg.Host && mt.Ghost) return base::Error("live-only mode refused a ghost match");
      if (mt.You != 0 && mt.You != 1)
        return protocolViolation(base::Sprintf("match %lld names player %lld, not 0 or 1",
                                               static_cast<long long>(mt.ID),
                                               static_cast<long long>(mt.You)));
      you = mt.You;
      m.start();
      const proto::Hello& opp = mt.Players[static_cast<size_t>(1 - you)];
      std::string ghost;
      if (mt.Ghost) ghost = "(ゴースト: " + localMonthDayTime(mt.Ghost->RecordedAt) + " の記録)";
      log(base::Sprintf(
          "対戦%lld: 相手 %s%s (%s, %s/%s %lld論理コア multi=%lldスレッド)  %lld種目 × %lld回 × %s",
          static_cast<long long>(mt.ID), opp.Name.c_str(), ghost.c_str(), opp.CPU.c_str(),
          opp.OS.c_str(), opp.Arch.c_str(), static_cast<long long>(opp.NumCPU),
          static_cast<long long>(opp.Threads), static_cast<long long>(mt.Events.size()),
          static_cast<long long>(mt.Runs), base::FormatDuration(mt.Duration).c_str()));
      inMatch = true;
    } else if (msg.Type == "start") {
      if (!msg.Start) return protocolViolation("start without its payload");
      auto res = runEvent(ctx, send, forward, m, *msg.Start, cfg);
      if (!res.ok()) {
        proto::Msg e;
        e.Type = "error";
        e.Error = res.error().message();
        (void)send(e);
        if (ctx.Cancelled()) return base::CancelToken::Err();
        continue;
      }
      proto::Msg done;
      done.Type = "done";
      done.Event = res->Event;
      if (auto r = send(done); !r.ok()) return r;
      proto::Msg result;
      result.Type = "result";
      result.Result = std::move(*res);
      if (auto r = send(result); !r.ok()) return r;
    } else if (msg.Type == "notice") {
      log("サーバー: " + msg.Error);
      if (cfg.Search && !inMatch && !cfg.Loop) return base::Error(msg.Error);
    } else if (msg.Type == "verdict") {
      if (!msg.Verdict) return protocolViolation("verdict without its payload");
      m.halt();
      report(you, cfg, *msg.Verdict);
      if (cfg.OnVerdict) cfg.OnVerdict(you, *msg.Verdict);
      inMatch = false;
      if (cfg.Loop) continue;
      (void)conn->Close(ctx, 1000, "");
      return base::Ok();
    }
  }
}

}  // namespace agent
