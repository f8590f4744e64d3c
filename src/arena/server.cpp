// The arena's network side and match loop. Everything but result checking
// runs on one io_context thread as coroutines, so connection state needs no
// locks; checking runs on a small thread pool and hands its answer back.
//
// Per connection: a reader (decodes messages; in a match it queues them for
// the match, before that it takes the `hello`), a writer (sends queued
// messages one at a time, then an optional closing handshake) and a hello
// timer. A match coroutine drives two players through the events.
#include "arena/server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <random>

#include "arena/record.h"
#include "arena/score.h"
#include "arena/verify.h"
#include "base/text.h"
#include "proto/codec.h"

namespace arena {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// This token returns (error_code, results...) as a tuple instead of throwing, so each await checks
// its own error.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Messages a player may have waiting before the match takes them; an agent
// sends about ten a second, so more means it floods. Their text may also
// not exceed two full-size messages.
constexpr size_t kMaxPending = 256;
// Progress samples kept per player and event for the record.
constexpr size_t kMaxProgress = 100000;
// How long a connection being closed may take before it is simply dropped.
constexpr auto kCloseGrace = std::chrono::seconds(15);
// How long a stopping arena waits for agents to leave on their own.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Converts the config's nanosecond counts into chrono durations for timers and stream timeouts.
std::chrono::nanoseconds ns(int64_t v) { return std::chrono::nanoseconds(v); }

// Shared through ConnPtr by the reader, the writer, the timers and a match. It is touched only on
// the io_context thread.
struct Conn {
  // Greeting lasts until a valid hello. Lobby covers waiting and the time between matches. Playing
  // means a match consumes Pending.
  enum class State { Greeting, Lobby, Playing };

  Conn(uint64_t id, tcp::socket sock)
      : Id(id),
        Ws(std::move(sock)),
        Notify(Ws.get_executor()),
        WriteWake(Ws.get_executor()),
        HelloTimer(Ws.get_executor()) {}

  uint64_t Id;
  websocket::stream<beast::tcp_stream> Ws;
  std::string Peer;
  State St = State::Greeting;
  proto::Hello Hello;

  // Messages for the match, and the timer it waits on (cancelled to wake).
  std::deque<std::pair<proto::Msg, size_t>> Pending;  // with its text size
  // Sum of the sizes in Pending. It is kept in step by onMessage, collect and clearPending, and
  // checked against 2 * MaxMessageBytes.
  size_t PendingBytes = 0;
  // collect sets this timer to its deadline. A new message or markLost cancels it to wake the
  // waiter early.
  asio::steady_timer Notify;

  std::deque<std::string> Out;
  // The writer parks on this with expiry time_point::max, so only a cancel wakes it.
  asio::steady_timer WriteWake;
  bool Closing = false;  // after Out: the closing handshake with CloseCode
  websocket::close_reason CloseWith;
  bool ReadDone = false;  // the reader has ended
  bool Dropped = false;   // the socket is closed

  bool Lost = false;  // gone from the arena's point of view, with the reason
  std::string LostReason;
  asio::steady_timer HelloTimer;

  // Gives "#Id" until a hello supplies a name, then "#Id Name".
  std::string Label() const {
    return Hello.Name.empty()
               ? base::Sprintf("#%llu", static_cast<unsigned long long>(Id))
               : base::Sprintf("#%llu %s", static_cast<unsigned long long>(Id), Hello.Name.c_str());
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// Outcome of verifying one player's answer: a rate, or the reason why not.
struct Checked {
  double Rate = 0;
  std::string Error;
};

// maxBytes >> 20 shows the limit in MiB; for example, 16777216 gives 16.
std::string readErrorText(const boost::system::error_code& ec, size_t maxBytes) {
  if (ec == websocket::error::closed) return "接続が閉じられた";
  if (ec == websocket::error::message_too_big)
    return base::Sprintf("メッセージが大きすぎる (上限 %zu MiB)", maxBytes >> 20);
  if (ec == beast::error::timeout) return "時間切れ";
  return "接続が切れた: " + ec.message();
}

}  // namespace

struct Server::Impl {
  explicit Impl(Config c) : cfg(std::move(c)), acceptor(ioc) {
    // A no-op default lets log() call Logf without checking it.
    if (!cfg.Logf) cfg.Logf = [](const std::string&) {};
    std::random_device rd;
    // Two 32-bit draws are combined to seed the 64-bit engine.
    rng.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
  }

  Config cfg;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  // Two threads for result verification only; all connection and match state stays on ioc.
  asio::thread_pool pool{2};
  std::map<uint64_t, ConnPtr> conns;
  std::deque<ConnPtr> lobby;
  uint64_t nextConn = 1;
  int64_t matchesStarted = 0;
  // Atomic because MatchesFinished() may read it from a thread other than the one running ioc.
  std::atomic<int64_t> matchesFinished{0};
  bool stopping = false;
  std::mt19937_64 rng;

  void log(const std::string& s) { cfg.Logf(s); }

  // ---- connections -------------------------------------------------------

  void send(Conn& c, const proto::Msg& m) {
    // Messages to a connection that is closing, whose reader has ended, or whose socket is gone
    // are discarded silently.
    if (c.Closing || c.ReadDone || c.Dropped) return;
    auto text = proto::Encode(m);
    if (!text.ok()) {
      log(base::Sprintf("%s へ %s を送れない: %s", c.Label().c_str(), m.Type.c_str(),
                        text.error().message().c_str()));
      return;
    }
    c.Out.push_back(std::move(*text));
    // Wakes the writer if it is parked on WriteWake.
    c.WriteWake.cancel();
  }

  // Closing the socket aborts pending reads and writes. The reader then marks the connection lost
  // and ends, and the cancel lets the writer see Dropped and exit.
  void drop(Conn& c) {
    if (c.Dropped) return;
    c.Dropped = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(c.Ws).socket().close(ec);
    c.WriteWake.cancel();
  }

  // The first reason wins. The connection leaves the lobby so no new match pairs it, and any
  // collect waiting on Notify wakes to see Lost.
  void markLost(const ConnPtr& c, const std::string& reason) {
    if (c->Lost) return;
    c->Lost = true;
    c->LostReason = reason;
    c->Notify.cancel();
    c->HelloTimer.cancel();
    std::erase(lobby, c);
    log(base::Sprintf("切断: %s: %s", c->Label().c_str(), reason.c_str()));
  }

  // Ends a connection for cause: tells the agent why in an `error`, closes
  // with code, and drops the socket if the agent does not take part.
  void fail(const ConnPtr& c, const std::string& reason, websocket::close_code code) {
    // The error is queued before Closing is set, because send discards everything once Closing is
    // true.
    markLost(c, reason);
    if (c->Closing || c->Dropped) return;
    proto::Msg m;
    m.Type = "error";
    m.Error = reason;
    send(*c, m);
    c->Closing = true;
    c->CloseWith = websocket::close_reason(code);
    c->WriteWake.cancel();
    // Bounds the closing handshake to kCloseGrace. drop does nothing if the socket is already gone
    // by then.
    asio::co_spawn(ioc, dropLater(c), asio::detached);
  }

  awaitable<void> dropLater(ConnPtr c) {
    asio::steady_timer t(ioc, kCloseGrace);
    co_await t.async_wait(kTuple);
    drop(*c);
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // beginStop closes the acceptor, which ends the loop. Other accept errors are logged and
        // the loop continues.
        if (stopping || ec == asio::error::operation_aborted) co_return;
        log("接続を受け付けられない: " + ec.message());
        continue;
      }
      asio::co_spawn(ioc, serveConn(std::move(sock)), asio::detached);
    }
  }

  // The HTTP upgrade, then the reader loop of one connection.
  awaitable<void> serveConn(tcp::socket sock) {
    boost::system::error_code pec;
    auto ep = sock.remote_endpoint(pec);
    // remote_endpoint can fail if the peer already left; Peer then reads "?".
    auto c = std::make_shared<Conn>(nextConn++, std::move(sock));
    c->Peer = pec ? "?" : base::Sprintf("%s:%u", ep.address().to_string().c_str(), ep.port());

    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // The upgrade request must fit a 4096-byte body and arrive within HelloTimeout, enforced
    // through the stream's expiry.
    parser.body_limit(4096);
    beast::get_lowest_layer(c->Ws).expires_after(ns(cfg.HelloTimeout));
    auto [hec, hn] = co_await http::async_read(beast::get_lowest_layer(c->Ws), buf, parser, kTuple);
    if (hec) co_return;
    auto req = parser.release();
    const std::string target(req.target());
    // The query string is cut off before comparing, so "/agent?x=1" is accepted.
    const std::string path = target.substr(0, target.find('?'));
    // Anything but a WebSocket upgrade on /agent gets a plain-text 404 and the connection ends.
    if (path != "/agent" || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "quorlin arena: agents connect with WebSocket at /agent\n";
      res.prepare_payload();
      co_await http::async_write(beast::get_lowest_layer(c->Ws), res, kTuple);
      co_return;
    }
    // A stopping arena takes no new agents. Returning destroys the Conn with its socket.
    if (stopping) co_return;
    // The stream expiry is cleared because the WebSocket timeouts take over. Only the handshake is
    // limited, so an agent silent during a long run is not cut off.
    beast::get_lowest_layer(c->Ws).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = ns(cfg.HelloTimeout);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    c->Ws.set_option(to);
    c->Ws.read_message_max(cfg.MaxMessageBytes);
    auto [aec] = co_await c->Ws.async_accept(req, kTuple);
    if (aec) co_return;

    // Registered only after a successful handshake. stopAll waits for this map to empty.
    conns[c->Id] = c;
    log(base::Sprintf("接続: #%llu %s", static_cast<unsigned long long>(c->Id), c->Peer.c_str()));
    asio::co_spawn(ioc, writer(c), asio::detached);
    asio::co_spawn(ioc, helloTimeout(c), asio::detached);

    for (;;) {
      beast::flat_buffer msg;
      // n is the message size in bytes, counted against the Pending limits.
      auto [rec, n] = co_await c->Ws.async_read(msg, kTuple);
      if (rec) {
        markLost(c, readErrorText(rec, cfg.MaxMessageBytes));
        break;
      }
      // After Lost, reading goes on only so the closing handshake can complete; the messages are
      // ignored.
      if (c->Lost) continue;  // draining until the closing handshake ends
      auto m = proto::Decode(beast::buffers_to_string(msg.data()));
      if (!m.ok()) {
        fail(c, "解読できないメッセージ: " + m.error().message(),
             websocket::close_code::bad_payload);
        continue;
      }
      onMessage(c, std::move(*m), n);
    }
    // Once ReadDone is set, send discards new messages and the writer exits after Out is drained.
    // Leaving conns lets stopAll finish.
    c->ReadDone = true;
    c->WriteWake.cancel();
    conns.erase(c->Id);
  }

  // Writes strictly one message at a time, as the WebSocket stream allows only one outstanding
  // write.
  awaitable<void> writer(ConnPtr c) {
    for (;;) {
      if (c->Dropped) co_return;
      if (!c->Out.empty()) {
        std::string s = std::move(c->Out.front());
        c->Out.pop_front();
        c->Ws.text(true);
        auto [ec, n] = co_await c->Ws.async_write(asio::buffer(s), kTuple);
        if (ec) {
          // A failed write drops the socket, which also ends the reader's pending read.
          markLost(c, "送信できない: " + ec.message());
          drop(*c);
          co_return;
        }
        continue;
      }
      // Out is drained before ReadDone or Closing are checked, so the error queued by fail goes
      // out ahead of the close frame.
      if (c->ReadDone) co_return;
      if (c->Closing) {
        auto [ec] = co_await c->Ws.async_close(c->CloseWith, kTuple);
        if (ec) drop(*c);
        co_return;
      }
      // Parks until send, fail, drop or the reader's end cancels the timer.
      c->WriteWake.expires_at(Clock::time_point::max());
      co_await c->WriteWake.async_wait(kTuple);
    }
  }

  awaitable<void> helloTimeout(ConnPtr c) {
    c->HelloTimer.expires_after(ns(cfg.HelloTimeout));
    // A valid hello or markLost cancels the timer. The wait then returns early, and the state
    // check below does nothing.
    co_await c->HelloTimer.async_wait(kTuple);
    if (c->St == Conn::State::Greeting && !c->Lost)
      fail(c,
           base::Sprintf("%s 以内に hello が届かなかった",
                         base::FormatDuration(cfg.HelloTimeout).c_str()),
           websocket::close_code::policy_error);
  }

  void clearPending(Conn& c) {
    c.Pending.clear();
    c.PendingBytes = 0;
  }

  void onMessage(const ConnPtr& c, proto::Msg m, size_t bytes) {
    switch (c->St) {
      case Conn::State::Greeting:
        if (m.Type != "hello" || !m.Hello) {
          fail(c, "最初のメッセージは hello でなければならない: " + base::Quote(m.Type),
               websocket::close_code::policy_error);
          return;
        }
        // Only protocol version 8 is accepted.
        if (m.Hello->Version != 8) {
          fail(c,
               base::Sprintf("プロトコルのバージョン %lld には対応していない (8 のみ)",
                             static_cast<long long>(m.Hello->Version)),
               websocket::close_code::policy_error);
          return;
        }
        c->Hello = std::move(*m.Hello);
        c->St = Conn::State::Lobby;
        c->HelloTimer.cancel();
        log(base::Sprintf("参加: %s (%s, %s/%s %lld論理コア multi=%lldスレッド)",
                          c->Label().c_str(), c->Hello.CPU.c_str(), c->Hello.OS.c_str(),
                          c->Hello.Arch.c_str(), static_cast<long long>(c->Hello.NumCPU),
                          static_cast<long long>(c->Hello.Threads)));
        enqueue(c);
        return;
      case Conn::State::Lobby:
        // Messages in Lobby are dropped without being queued.
        return;  // nothing is asked of a waiting agent; `search` and the like are ignored
      case Conn::State::Playing:
        // For example, with MaxMessageBytes at 1 MiB, the queued text may total at most 2 MiB. At
        // most 256 messages are queued, whatever their size.
        if (c->Pending.size() >= kMaxPending || c->PendingBytes + bytes > 2 * cfg.MaxMessageBytes) {
          fail(c, "メッセージが多すぎる", websocket::close_code::policy_error);
          return;
        }
        c->PendingBytes += bytes;
        c->Pending.push_back({std::move(m), bytes});
        // Wakes collect if it is waiting on Notify.
        c->Notify.cancel();
        return;
    }
  }

  // ---- lobby -------------------------------------------------------------

  void enqueue(const ConnPtr& c) {
    if (stopping || c->Lost) return;
    lobby.push_back(c);
    // Pairs the two oldest lobby entries, while under the Matches cap (zero or less means
    // unlimited). Once the cap is reached, agents stay in the lobby.
    while (lobby.size() >= 2 && !stopping && (cfg.Matches <= 0 || matchesStarted < cfg.Matches)) {
      std::array<ConnPtr, 2> p{lobby[0], lobby[1]};
      // Both agents leave the lobby before the match is spawned, so one agent never enters two
      // matches.
      lobby.pop_front();
      lobby.pop_front();
      asio::co_spawn(ioc, playMatch(p), asio::detached);
    }
  }

  awaitable<void> requeueLater(ConnPtr c) {
    asio::steady_timer t(ioc, ns(cfg.RequeueDelay));
    co_await t.async_wait(kTuple);
    // Re-enters the lobby only if the agent is still connected and not already in a new state.
    if (!c->Lost && c->St == Conn::State::Lobby) enqueue(c);
  }

  // ---- one match ---------------------------------------------------------

  // Waits for c's answer to st until deadline, keeping its progress samples.
  // Returns the rejection reason, or "" when a result arrived.
  awaitable<std::string> collect(ConnPtr c, const proto::Start& st, Clock::time_point deadline,
                                 PlayerEvent& out) {
    for (;;) {
      // Queued messages are drained in order before Lost or the deadline are checked, so an answer
      // that arrived before a loss still counts.
      if (!c->Pending.empty()) {
        proto::Msg m = std::move(c->Pending.front().first);
        c->PendingBytes -= c->Pending.front().second;
        c->Pending.pop_front();
        if (m.Type == "progress" && m.Progress) {
          // Progress for other events is dropped, and at most kMaxProgress samples are kept.
          if (m.Progress->Event == st.Event.Name && out.Progress.size() < kMaxProgress)
            out.Progress.push_back(std::move(*m.Progress));
        } else if (m.Type == "result") {
          if (!m.Result) co_return "result に中身がない";
          out.Result = std::move(*m.Result);
          co_return "";
        } else if (m.Type == "error") {
          out.AgentError = m.Error;
          // The agent's own error answer is recorded and becomes the rejection reason.
          co_return "実行できなかった: " + m.Error;
        }
        continue;  // `done` and anything else carry nothing to check
      }
      if (c->Lost) co_return c->LostReason;
      if (Clock::now() >= deadline) {
        const auto reason = "時間切れ: 結果が届かなかった";
        // Missing the deadline ends the connection, so the player counts as lost for the rest of
        // the match.
        fail(c, reason, websocket::close_code::policy_error);
        co_return reason;
      }
      // Sleeps until the deadline or until a cancel from onMessage or markLost; either way the
      // loop checks again.
      c->Notify.expires_at(deadline);
      co_await c->Notify.async_wait(kTuple);
    }
  }

  // Runs on the pool. res points into the PlayerEvent held by playMatch, which stays suspended
  // until this finishes.
  awaitable<Checked> check(proto::Start st, int64_t threads, const proto::Result* res,
                           uint64_t sampleSeed) {
    Checked out;
    auto r = VerifyResult(st, threads, *res, sampleSeed);
    if (r.ok())
      out.Rate = *r;
    else
      out.Error = r.error().message();
    co_return out;
  }

  awaitable<Checked> maybeCheck(const proto::Start& st, const ConnPtr& c, const std::string& reason,
                                const PlayerEvent& pe) {
    // No verification when collect gave a reason. An empty reason with no result gets its own
    // missing-result text.
    if (!reason.empty() || !pe.Result) co_return Checked{0, reason.empty() ? "結果がない" : reason};
    // rng() is drawn here on the io_context thread before the hand-off, so the generator is never
    // used from the pool.
    co_return co_await asio::co_spawn(pool, check(st, c->Hello.Threads, &*pe.Result, rng()),
                                      use_awaitable);
  }

  awaitable<void> playMatch(std::array<ConnPtr, 2> p) {
    // Ids start at 1 and are assigned at start, so they follow the order matches began.
    const int64_t id = ++matchesStarted;
    for (auto& c : p) {
      c->St = Conn::State::Playing;
      clearPending(*c);
    }
    MatchRecord rec;
    proto::Match& m = rec.Match;
    m.ID = id;
    // Each player's match message is a copy with You set to its own index 0 or 1.
    m.Players = {p[0]->Hello, p[1]->Hello};
    m.Events = cfg.Events;
    m.Duration = cfg.Duration;
    m.Runs = cfg.Runs;
    log(base::Sprintf("対戦%lld: %s 対 %s  %zu種目 × %lld回 × %s", static_cast<long long>(id),
                      p[0]->Label().c_str(), p[1]->Label().c_str(), m.Events.size(),
                      static_cast<long long>(m.Runs), base::FormatDuration(m.Duration).c_str()));
    for (int i = 0; i < 2; i++) {
      proto::Msg mm;
      mm.Type = "match";
      mm.Match = m;
      mm.Match->You = i;
      send(*p[i], mm);
    }

    std::vector<match::EventScore> scores;
    for (const auto& ev : cfg.Events) {
      // Once either player is lost, no further events are played; scores cover only the events
      // played.
      if (p[0]->Lost || p[1]->Lost) break;
      EventRecord er;
      // Every event gets a fresh seed from rng.
      er.Start = proto::Start{ev, rng(), cfg.Duration, cfg.Runs};
      proto::Msg sm;
      sm.Type = "start";
      sm.Start = er.Start;
      for (auto& c : p) {
        clearPending(*c);  // nothing before this order can answer it
        send(*c, sm);
      }
      // Runs × (2 × Duration + RunGrace) + AnswerGrace. For example, Runs 3, Duration 1 s,
      // RunGrace 0.5 s and AnswerGrace 2 s give 3 × 2.5 + 2 = 9.5 s from now.
      const auto deadline =
          Clock::now() + ns(cfg.Runs * (2 * cfg.Duration + cfg.RunGrace) + cfg.AnswerGrace);
      // Both collects run at once; && resumes only when both have returned.
      auto [r0, r1] = co_await (collect(p[0], er.Start, deadline, er.Players[0]) &&
                                collect(p[1], er.Start, deadline, er.Players[1]));
      // Both results are verified at the same time on the pool.
      auto [c0, c1] = co_await (maybeCheck(er.Start, p[0], r0, er.Players[0]) &&
                                maybeCheck(er.Start, p[1], r1, er.Players[1]));
      er.Score = ScoreEvent(ev.Name, {Side{c0.Rate, c0.Error}, Side{c1.Rate, c1.Error}});
      logEvent(id, p, er.Score);
      scores.push_back(er.Score);
      rec.Events.push_back(std::move(er));
    }

    int forfeit = -1;
    // A forfeit applies only when exactly one side is lost. With both lost, the score decides.
    if (p[0]->Lost != p[1]->Lost) forfeit = p[0]->Lost ? 0 : 1;
    proto::Verdict& v = rec.Verdict;
    v.ID = id;
    v.Players = {p[0]->Hello.Name, p[1]->Hello.Name};
    v.V = Decide(std::move(scores), forfeit);
    proto::Msg vm;
    vm.Type = "verdict";
    vm.Verdict = v;
    // send discards the verdict for a player whose connection is closing or gone.
    for (auto& c : p) send(*c, vm);

    // A match that nobody is left to hear the verdict of (both players gone,
    // or the arena stopping) is not a finished match and leaves no record.
    if (p[0]->Lost && p[1]->Lost) {
      log(base::Sprintf("対戦%lld は中止", static_cast<long long>(id)));
    } else {
      const std::string outcome = v.V.Winner < 0
                                      ? std::string("引き分け")
                                      : base::Sprintf("勝者 %s", p[v.V.Winner]->Label().c_str());
      log(base::Sprintf("対戦%lld 終了: %s (勝ち点 %lld-%lld, %s)", static_cast<long long>(id),
                        outcome.c_str(), static_cast<long long>(v.V.Points[0]),
                        static_cast<long long>(v.V.Points[1]), v.V.By.c_str()));
      // An empty RecordDir disables records. WriteRecord runs on the io_context thread.
      if (!cfg.RecordDir.empty()) {
        rec.RecordedAt = proto::NowUTC();
        auto path = WriteRecord(cfg.RecordDir, rec);
        log(path.ok() ? "記録: " + *path : "記録できない: " + path.error().message());
      }
    }

    for (auto& c : p) {
      clearPending(*c);
      c->St = Conn::State::Lobby;
      // Surviving players return to the lobby after RequeueDelay.
      if (!c->Lost) asio::co_spawn(ioc, requeueLater(c), asio::detached);
    }
    const int64_t done = ++matchesFinished;
    // Finishing the configured number of matches starts a graceful stop.
    if (cfg.Matches > 0 && done >= cfg.Matches) beginStop(true);
  }

  void logEvent(int64_t id, const std::array<ConnPtr, 2>& p, const match::EventScore& s) {
    const std::string winner = s.Winner < 0 ? "勝者なし" : "勝者 " + p[s.Winner]->Label();
    log(base::Sprintf("対戦%lld  %s %.2f/s 対 %.2f/s  %s  差 %.2f%%", static_cast<long long>(id),
                      base::PadRight(s.Event, 14).c_str(), s.Rate[0], s.Rate[1], winner.c_str(),
                      s.Margin));
    for (int i = 0; i < 2; i++)
      if (!s.Errors[i].empty())
        log(base::Sprintf("対戦%lld  %s の結果は不受理: %s", static_cast<long long>(id),
                          p[i]->Label().c_str(), s.Errors[i].c_str()));
  }

  // ---- stopping ----------------------------------------------------------

  void beginStop(bool graceful) {
    // Closing the acceptor ends acceptLoop and clearing the lobby prevents new pairs. Running
    // matches continue.
    if (stopping) return;
    stopping = true;
    log("アリーナを終了します");
    boost::system::error_code ec;
    acceptor.close(ec);
    lobby.clear();
    asio::co_spawn(ioc, stopAll(graceful), asio::detached);
  }

  // Lets agents leave on their own for a while (after the last verdict they
  // close by themselves), then closes the rest and drops what still hangs.
  awaitable<void> stopAll(bool graceful) {
    asio::steady_timer t(ioc);
    // Polls every 20 ms until no connection remains or the time is up.
    const auto waitFor = [&](Clock::duration d) -> awaitable<void> {
      const auto end = Clock::now() + d;
      while (!conns.empty() && Clock::now() < end) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(kTuple);
      }
    };
    if (graceful) co_await waitFor(kStopGrace);
    // After the grace period, each remaining agent gets an error and a going_away close. Sockets
    // still open 3 s later are dropped, and 1 s after that the io_context stops.
    for (auto& [id, c] : std::map<uint64_t, ConnPtr>(conns))
      fail(c, "アリーナを終了します", websocket::close_code::going_away);
    co_await waitFor(std::chrono::seconds(3));
    for (auto& [id, c] : std::map<uint64_t, ConnPtr>(conns)) drop(*c);
    co_await waitFor(std::chrono::seconds(1));
    // Makes Run return even if coroutines are still pending.
    ioc.stop();
  }
};

Server::Server(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

// Joins the pool before Impl is destroyed, so no verification thread outlives it.
Server::~Server() { impl_->pool.join(); }

base::Result<uint16_t> Server::Listen() {
  auto& im = *impl_;
  if (!IsLoopback(im.cfg.Address))
    return base::Error("ループバック以外では待ち受けない: " + im.cfg.Address);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(im.cfg.Address, ec), im.cfg.Port);
  if (ec) return base::Error("アドレスが不正: " + ec.message());
  auto fail = [&](const char* step) {
    return base::Error(base::Sprintf("%s:%u で待ち受けられない (%s): %s", im.cfg.Address.c_str(),
                                     im.cfg.Port, step, ec.message().c_str()));
  };
  if (im.acceptor.open(ep.protocol(), ec)) return fail("open");
  if (im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("option");
  if (im.acceptor.bind(ep, ec)) return fail("bind");
  // Returns the bound port, which matters when Port 0 lets the system choose.
  if (im.acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  return im.acceptor.local_endpoint().port();
}

// Blocks until stopAll stops the io_context.
void Server::Run() {
  auto& im = *impl_;
  std::string events;
  for (const auto& e : im.cfg.Events) events += (events.empty() ? "" : ",") + e.Name;
  boost::system::error_code ec;
  auto ep = im.acceptor.local_endpoint(ec);
  // IPv6 addresses are wrapped in brackets so the port suffix stays unambiguous.
  im.log(base::Sprintf(
      "アリーナ: ws://%s/agent で待機中  種目 %s  %lld回 × %s",
      ep.address().is_v6()
          ? ("[" + ep.address().to_string() + "]:" + std::to_string(ep.port())).c_str()
          : (ep.address().to_string() + ":" + std::to_string(ep.port())).c_str(),
      events.c_str(), static_cast<long long>(im.cfg.Runs),
      base::FormatDuration(im.cfg.Duration).c_str()));
  asio::co_spawn(im.ioc, im.acceptLoop(), asio::detached);
  im.ioc.run();
}

void Server::Stop() {
  // Posts to ioc so beginStop runs on the io_context thread like every other state change. This
  // stop skips the kStopGrace wait.
  asio::post(impl_->ioc, [im = impl_.get()] { im->beginStop(false); });
}

// An atomic load, readable from outside the io_context thread.
int64_t Server::MatchesFinished() const { return impl_->matchesFinished.load(); }

}  // namespace arena
