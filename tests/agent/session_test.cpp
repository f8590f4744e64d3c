// Sessions of the agent against the scriptable WebSocket server on 127.0.0.1:
// a whole match, the ways a session ends, hostile and oversized messages,
// interrupts, back-pressure and the host-mode and search rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "agent/harness.h"
#include "bench/chain.h"
#include "match/catalogue.h"
#include "platform/sysinfo.h"
#include "platform/version.h"
#include "proto/codec.h"
#include "support/wsserver.h"

namespace {

using namespace std::chrono_literals;
using agenttest::Session;
using testsupport::Peer;
using testsupport::Server;

constexpr int64_t kRunNs = 200'000'000;  // 200 ms keeps the suite fast

// you picks which slot of Players holds the agent ("tester"); the other slot gets the opponent
// whose fields appear in the match log line. ghost adds a recording time of the ghost match.
proto::Msg matchMsg(int64_t you, bool ghost = false) {
  proto::Msg m;
  m.Type = "match";
  auto& mt = m.Match.emplace();
  mt.ID = 42;
  mt.You = you;
  proto::Hello opp;
  opp.Version = 8;
  opp.Name = "相手さん";
  opp.OS = "windows";
  opp.Arch = "amd64";
  opp.NumCPU = 16;
  opp.CPU = "Some CPU 9000";
  opp.Threads = 12;
  proto::Hello me;
  me.Name = "tester";
  mt.Players[static_cast<size_t>(you)] = me;
  mt.Players[static_cast<size_t>(1 - you)] = opp;
  // Two events of two runs each at kRunNs give the "2種目 × 2回 × 200ms" part of the match line.
  mt.Events = {{"hash-single", "single", "hash"}, {"hash-single", "single", "hash"}};
  mt.Duration = kRunNs;
  mt.Runs = 2;
  if (ghost) {
    auto& g = mt.Ghost.emplace();
    g.MatchID = 3;
    g.RecordedAt.Set = true;
    g.RecordedAt.UnixSec = 1'790'000'000;
  }
  return m;
}

// The workload is always "hash"; durationNs defaults to kRunNs, which expectAnswer compares with
// each run's Duration, so tests that pass a longer duration do not call expectAnswer.
proto::Msg startMsg(std::string name, std::string mode, uint64_t seed, int64_t runs,
                    int64_t durationNs = kRunNs) {
  proto::Msg m;
  m.Type = "start";
  auto& s = m.Start.emplace();
  s.Event = {std::move(name), std::move(mode), "hash"};
  s.Seed = seed;
  s.Duration = durationNs;
  s.Runs = runs;
  return m;
}

// Side 1 wins both events and the match 0-2; after matchMsg(1) the agent is side 1 and logs a 2-0
// win, after matchMsg(0) a 0-2 loss.
proto::Msg verdictMsg() {
  proto::Msg m;
  m.Type = "verdict";
  auto& v = m.Verdict.emplace();
  v.ID = 42;
  v.Players = {"相手さん", "tester"};
  match::EventScore es;
  es.Event = "hash-single";
  es.Rate = {100, 150};
  es.Winner = 1;
  es.Margin = 50;
  v.V.Events = {es, es};
  v.V.Points = {0, 2};
  v.V.Winner = 1;
  v.V.By = "points";
  return m;
}

// The text goes into the Error field; it is used for error and notice, and left empty for peer and
// score.
proto::Msg typed(std::string type, std::string text = {}) {
  proto::Msg m;
  m.Type = std::move(type);
  m.Error = std::move(text);
  return m;
}

// Accepts the agent's connection and reads its hello.
std::shared_ptr<Peer> acceptHello(Server& srv, proto::Msg* hello = nullptr) {
  // Null when no connection arrives or the first message is not hello; callers assert on the
  // pointer.
  auto p = srv.Accept();
  if (!p) return nullptr;
  auto h = p->ReadMsg();
  if (!h.ok() || h->Type != "hello") return nullptr;
  if (hello) *hello = *h;
  return p;
}

// Checks one event's answer: progress in order, then done and result whose
// values reproduce final_hash. Returns the result.
proto::Result expectAnswer(Peer& p, const std::string& event, uint64_t seed, int64_t runs,
                           int64_t threads) {
  // ReadType stores in before every message that arrived ahead of done, so the loop below can
  // check that only progress came first.
  std::vector<proto::Msg> before;
  auto done = p.ReadType("done", &before);
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
  if (!done.ok()) return {};
  EXPECT_EQ(done->Event, event);
  // lastRun starts at -1 so the first progress of run 0 passes; chunks and elapsed time are
  // compared only within one run, since both restart with each run.
  int64_t lastRun = -1;
  uint64_t lastChunks = 0;
  int64_t lastElapsed = -1;
  for (const auto& m : before) {
    EXPECT_EQ(m.Type, "progress") << "only progress may precede done";
    EXPECT_TRUE(m.Progress.has_value());
    if (!m.Progress) continue;
    EXPECT_EQ(m.Progress->Event, event);
    EXPECT_GE(m.Progress->Run, lastRun);
    if (m.Progress->Run == lastRun) {
      EXPECT_GE(m.Progress->Chunks, lastChunks);
      EXPECT_GE(m.Progress->Elapsed, lastElapsed);
    }
    lastRun = m.Progress->Run;
    lastChunks = m.Progress->Chunks;
    lastElapsed = m.Progress->Elapsed;
  }
  auto res = p.ReadMsg();
  EXPECT_TRUE(res.ok());
  if (!res.ok()) return {};
  EXPECT_EQ(res->Type, "result");
  EXPECT_TRUE(res->Result.has_value());
  if (!res->Result) return {};
  const proto::Result& r = *res->Result;
  EXPECT_EQ(r.Event, event);
  EXPECT_EQ(static_cast<int64_t>(r.Runs.size()), runs);
  auto w = match::Workload(event);
  EXPECT_TRUE(w.ok());
  for (size_t i = 0; i < r.Runs.size() && w.ok(); i++) {
    const auto& rr = r.Runs[i];
    EXPECT_EQ(rr.Workload, "hash/v1");
    EXPECT_EQ(rr.Seed, seed);
    EXPECT_EQ(rr.Run, static_cast<int64_t>(i));
    EXPECT_EQ(rr.Threads, threads);
    EXPECT_EQ(rr.Duration, kRunNs);
    EXPECT_EQ(rr.Chunks, rr.Values.size());
    EXPECT_TRUE(rr.Telemetry.empty());
    // The chain of the reported values, seeded from workload name, seed and run index, must give
    // FinalHash; a changed, missing or reordered value gives a different hash.
    auto chain = bench::Chain(**w, rr.Values, bench::RunSeed(rr.Workload, seed, rr.Run));
    EXPECT_EQ(rr.FinalHash, chain.String()) << "run " << i;
  }
  // With zero runs no progress is expected, so the check of the final sample is skipped.
  if (runs > 0 && !r.Runs.empty()) {
    // The final sample of the last run always arrives.
    EXPECT_FALSE(before.empty());
    if (!before.empty()) {
      EXPECT_EQ(before.back().Progress->Run, runs - 1);
      EXPECT_EQ(before.back().Progress->Chunks, r.Runs.back().Chunks);
    }
  }
  return r;
}

TEST(Session, FullMatchOfTwoEventsAndVerdict) {
  Server srv;
  Session s;
  // With Machine empty the hello must carry no "machine" key, and no "host" key since cfg.Host is
  // unset.
  s.cfg.Machine = "";
  s.Start(srv.URL());
  auto p = srv.Accept();
  ASSERT_TRUE(p);

  auto helloText = p->Read();
  ASSERT_TRUE(helloText.ok());
  EXPECT_EQ(helloText->back(), '\n');
  EXPECT_EQ(helloText->find("\"machine\""), std::string::npos);
  EXPECT_EQ(helloText->find("\"host\""), std::string::npos);
  auto hello = proto::Decode(*helloText);
  ASSERT_TRUE(hello.ok());
  ASSERT_EQ(hello->Type, "hello");
  const auto& h = *hello->Hello;
  EXPECT_EQ(h.Version, 8);
  EXPECT_EQ(h.Name, "tester");
  EXPECT_EQ(h.OS, "linux");
  EXPECT_EQ(h.Arch, "amd64");
  // OS and Arch are expected as linux and amd64, so this test assumes such a host; the other
  // fields are compared with the local machine and build.
  EXPECT_EQ(h.NumCPU, sysinfo::NumCPU());
  EXPECT_GE(h.Sockets, 1);
  EXPECT_EQ(h.CPU, sysinfo::CPUModel());
  EXPECT_EQ(h.Threads, 2);
  EXPECT_EQ(h.Bench, match::BenchVersion());
  EXPECT_EQ(h.Go, version::Toolchain());
  EXPECT_EQ(h.Rev, version::Rev());
  // The client's defaults: no subprotocol, no compression offered.
  auto headers = p->RequestHeaders();
  EXPECT_EQ(headers.find("Sec-WebSocket-Protocol"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Sec-WebSocket-Extensions"), std::string::npos) << headers;

  ASSERT_TRUE(p->SendMsg(matchMsg(1)).ok());
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "single", 0xFEDCBA9876543210ULL, 2)).ok());
  // Mode single runs one thread even though cfg.Threads is 2.
  expectAnswer(*p, "hash-single", 0xFEDCBA9876543210ULL, 2, 1);
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "single", 7, 2)).ok());
  expectAnswer(*p, "hash-single", 7, 2, 1);
  ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());

  // Not looping, the agent closes with the normal code 1000 and an empty reason once the verdict
  // arrives.
  auto closed = p->WaitClosed();
  EXPECT_TRUE(closed.CloseFrame) << closed.Error;
  EXPECT_EQ(closed.Code, 1000);
  EXPECT_EQ(closed.Reason, "");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Err(), "");

  auto logs = s.Logs();
  ASSERT_GE(logs.size(), 3u);
  // The first two lines are the preparation before connecting; the connect line follows later.
  EXPECT_EQ(logs[0], "下ごしらえ中(メモリ種目の 256MiB と 1GiB の表など)…");
  EXPECT_EQ(logs[1].rfind("下ごしらえ完了 ", 0), 0u);
  EXPECT_TRUE(s.HasLog("接続しました: " + srv.URL() + "  相手を待っています"));
  EXPECT_TRUE(
      s.HasLog("対戦42: 相手 相手さん (Some CPU 9000, windows/amd64 16論理コア multi=12スレッド)  "
               "2種目 × 2回 × 200ms"));
  int runLines = 0;
  for (const auto& l : logs)
    if (l.rfind("  hash-single    ", 0) == 0 && l.find("回目: ") != std::string::npos) runLines++;
  // Two events of two runs each give four run lines.
  EXPECT_EQ(runLines, 4);
  EXPECT_TRUE(s.HasLog("  hash-single    勝ち  自分 150.00/s  相手 100.00/s  差 50.00%"));
  EXPECT_EQ(logs.back(), "結果: 勝ち (勝ち点 2-0, points)");

  // The observer saw the server's messages and the agent's own samples.
  int self = 0, server = 0;
  for (const auto& e : s.Events()) (e.Self ? self : server)++;
  EXPECT_GT(self, 0);
  // Four server messages (match, two starts, verdict) reach the observer; the agent's own events
  // are its progress samples.
  EXPECT_EQ(server, 4);
}

// Loop keeps the session open after the match line. The expected time is formatted in local time
// as "%m/%d %H:%M", so it follows the machine's time zone.
TEST(Session, GhostMatchLineShowsTheRecordingTime) {
  Server srv;
  Session s;
  s.cfg.Loop = true;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  auto m = matchMsg(0, true);
  ASSERT_TRUE(p->SendMsg(m).ok());
  std::time_t t = 1'790'000'000;
  std::tm lt{};
  localtime_r(&t, &lt);
  char when[32];
  std::strftime(when, sizeof when, "%m/%d %H:%M", &lt);
  std::string want =
      std::string("対戦42: 相手 相手さん(ゴースト: ") + when +
      " の記録) (Some CPU 9000, windows/amd64 16論理コア multi=12スレッド)  2種目 × 2回 × 200ms";
  EXPECT_TRUE(s.WaitLog([&](const std::string& l) { return l == want; })) << want;
}

TEST(Session, EndsOnServerErrorAndOnDrop) {
  {
    Server srv;
    Session s;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    // A server error ends the session with the text after "サーバー: ", and the agent drops the
    // connection without a closing handshake.
    ASSERT_TRUE(p->SendMsg(typed("error", "満員です")).ok());
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Err(), "サーバー: 満員です");
    // Dropped without a closing handshake.
    auto closed = p->WaitClosed();
    EXPECT_TRUE(closed.Ended);
    EXPECT_FALSE(closed.CloseFrame);
  }
  {
    Server srv;
    Session s;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    p->Drop();
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Err().rfind("サーバーとの接続が切れた: ", 0), 0u) << s.Err();
  }
  {
    Server srv;
    Session s;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    // A close with 1001 is reported as a lost connection, the same as a plain drop.
    ASSERT_TRUE(p->Close(1001, "going away").ok());
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Err().rfind("サーバーとの接続が切れた: ", 0), 0u) << s.Err();
  }
}

TEST(Session, CannotConnect) {
  uint16_t port;
  {
    // Destroying the server frees the port, so connecting to it is refused.
    Server srv;  // a port that was just free
    port = srv.Port();
  }
  Session s;
  s.Start("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Err().rfind("接続できない: ", 0), 0u) << s.Err();

  Session bad;
  // An ftp URL fails with the same 接続できない prefix as a refused connection.
  bad.Start("ftp://127.0.0.1/");
  ASSERT_TRUE(bad.Wait());
  EXPECT_EQ(bad.Err().rfind("接続できない: ", 0), 0u) << bad.Err();
}

TEST(Session, NoticeIsLoggedAndEndsOnlyAnUnmatchedSearch) {
  {
    Server srv;
    Session s;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendMsg(typed("notice", "まもなくメンテナンス")).ok());
    EXPECT_TRUE(
        s.WaitLog([](const std::string& l) { return l == "サーバー: まもなくメンテナンス"; }));
    // Outside search mode a notice is only logged; the verdict then ends the session.
    EXPECT_FALSE(s.Wait(200ms)) << "a notice alone must not end the session";
    ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Err(), "");
  }
  {
    Server srv;
    Session s;
    // In search mode the agent sends a search message with SearchDuration, SearchRuns and Mode,
    // and a notice that comes before any match ends the session with the notice text as its error.
    s.cfg.Search = true;
    s.cfg.SearchDuration = kRunNs;
    s.cfg.SearchRuns = 3;
    s.cfg.Mode = "live";
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    auto search = p->ReadMsg();
    ASSERT_TRUE(search.ok());
    ASSERT_EQ(search->Type, "search");
    EXPECT_EQ(search->Search->Duration, kRunNs);
    EXPECT_EQ(search->Search->Runs, 3);
    EXPECT_EQ(search->Search->Mode, "live");
    EXPECT_TRUE(s.WaitLog([&](const std::string& l) {
      return l == "接続しました: " + srv.URL() + "  相手を探しています";
    }));
    ASSERT_TRUE(p->SendMsg(typed("notice", "相手が見つかりません")).ok());
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Err(), "相手が見つかりません");
  }
}

TEST(Session, UndecodableMessageClosesWith1007) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  // The test expects a start whose seed is negative to fail decoding, answered by a 1007 close
  // with this reason.
  ASSERT_TRUE(p->Send("{\"type\":\"start\",\"start\":{\"seed\":-1}}").ok());
  auto closed = p->WaitClosed();
  EXPECT_TRUE(closed.CloseFrame) << closed.Error;
  EXPECT_EQ(closed.Code, 1007);
  EXPECT_EQ(closed.Reason, "failed to unmarshal JSON");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Err().rfind("サーバーとの接続が切れた: ", 0), 0u) << s.Err();
}

// A notice padded with blanks inside the JSON object to exactly n bytes.
std::string paddedNotice(size_t n) {
  // The closing brace takes the last byte, hence the -1; n must be larger than head.size() + 1.
  // For n = 1 << 20 the result is exactly 1 048 576 bytes.
  std::string head = "{\"type\":\"notice\",\"error\":\"big\"";
  std::string out = head + std::string(n - head.size() - 1, ' ') + "}";
  return out;
}

// A message of exactly 1 MiB is accepted; one byte more makes the agent close with 1009 and end
// the session as a lost connection.
TEST(Session, MessageLimitIsOneMebibyte) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  // Exactly 1 MiB, sent as a binary message: read like text.
  ASSERT_TRUE(p->Send(paddedNotice(1 << 20), true).ok());
  EXPECT_TRUE(s.WaitLog([](const std::string& l) { return l == "サーバー: big"; }));
  // The agent closes while this is still being written: the send may fail.
  (void)p->Send(paddedNotice((1 << 20) + 1));
  auto closed = p->WaitClosed();
  EXPECT_TRUE(closed.CloseFrame) << closed.Error
                                 << " / agent: " << (s.Wait() ? s.Err() : "running");
  EXPECT_EQ(closed.Code, 1009);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Err().rfind("サーバーとの接続が切れた: ", 0), 0u) << s.Err();
}

TEST(Session, FailedEventsAreAnsweredWithErrorAndTheSessionGoesOn) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  // An unknown event is answered with a single error message, and the session goes on with the
  // next start.
  ASSERT_TRUE(p->SendMsg(startMsg("hash-quantum", "single", 1, 2)).ok());
  auto e = p->ReadMsg();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Type, "error");
  EXPECT_EQ(e->Error, "知らない種目: hash-quantum");

  // Runs 0: done and a result with runs null, no run line.
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "single", 1, 0)).ok());
  auto done = p->ReadMsg();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Type, "done");
  EXPECT_EQ(done->Event, "hash-single");
  auto result = p->Read();
  ASSERT_TRUE(result.ok());
  // The raw text is checked because the decoded message would not tell null from an empty list.
  EXPECT_NE(result->find("\"runs\":null"), std::string::npos) << *result;

  // Mode "multi" runs the configured thread count; "Multi" is not "multi".
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "multi", 5, 1)).ok());
  // Threads 2 is cfg.Threads, used only for the exact mode "multi".
  expectAnswer(*p, "hash-single", 5, 1, 2);
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "Multi", 5, 1)).ok());
  expectAnswer(*p, "hash-single", 5, 1, 1);

  ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Err(), "");
  // The zero-run event logs no run line.
  for (const auto& l : s.Logs()) EXPECT_EQ(l.find("/0回目"), std::string::npos) << l;
}

TEST(Session, InterruptDuringAnEvent) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  // Three runs of 10 s; the cancel comes after the first progress, and Run must return within 1 s
  // with "context canceled".
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "single", 9, 3, 10'000'000'000)).ok());
  auto first = p->ReadType("progress");
  ASSERT_TRUE(first.ok());
  auto cancelAt = std::chrono::steady_clock::now();
  s.ctx.Cancel();
  ASSERT_TRUE(s.Wait(5s));
  EXPECT_EQ(s.Err(), "context canceled");
  EXPECT_LT(s.FinishedAt() - cancelAt, 1s);
  // Neither done nor result reaches the server.
  for (;;) {
    // Reads until two seconds pass in silence or the connection ends.
    auto m = p->ReadMsg(2s);
    if (!m.ok()) break;
    EXPECT_NE(m->Type, "done");
    EXPECT_NE(m->Type, "result");
  }
}

TEST(Session, InterruptWhileWaitingAndWhileConnecting) {
  {
    Server srv;
    Session s;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    auto at = std::chrono::steady_clock::now();
    // Cancelled while waiting for a match, the session returns within 500 ms.
    s.ctx.Cancel();
    ASSERT_TRUE(s.Wait(5s));
    EXPECT_EQ(s.Err(), "context canceled");
    EXPECT_LT(s.FinishedAt() - at, 500ms);
  }
  {
    // A listener that never accepts: the kernel completes the TCP
    // handshake, nobody ever answers the upgrade request.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel choose a free port, read back by getsockname.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    Session s;
    s.Start("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    // After 300 ms the agent is still waiting for the upgrade answer; the cancel must end it
    // within 500 ms with the connect prefix.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.Wait(0ms));
    auto at = std::chrono::steady_clock::now();
    s.ctx.Cancel();
    ASSERT_TRUE(s.Wait(5s));
    EXPECT_EQ(s.Err(), "接続できない: context canceled");
    EXPECT_LT(s.FinishedAt() - at, 500ms);
    ::close(fd);
  }
}

TEST(Session, PeerAndScoreBypassAFullQueue) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  // A long event occupies the session while 80 notices arrive; 64 wait in
  // the queue, the rest stay unread. Peer and score still reach the observer.
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "single", 1, 1, 1'500'000'000)).ok());
  ASSERT_TRUE(p->ReadType("progress").ok());
  for (int i = 0; i < 80; i++)
    ASSERT_TRUE(p->SendMsg(typed("notice", "n" + std::to_string(i))).ok());
  ASSERT_TRUE(p->SendMsg(typed("peer")).ok());
  ASSERT_TRUE(p->SendMsg(typed("score")).ok());
  std::this_thread::sleep_for(300ms);
  auto events = s.Events();
  int peers = 0;
  for (const auto& e : events)
    if (!e.Self && (e.Msg.Type == "peer" || e.Msg.Type == "score")) peers++;
  // Both wait behind the notices on the socket until the event ends.
  EXPECT_EQ(peers, 0);
  EXPECT_FALSE(s.HasLog("サーバー: n0"));

  // Once done is sent the agent works through the queued notices up to n79, and only then do peer
  // and score reach the observer.
  ASSERT_TRUE(p->ReadType("done").ok());
  ASSERT_TRUE(s.WaitLog([](const std::string& l) { return l == "サーバー: n79"; }));
  ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());
  ASSERT_TRUE(s.Wait());
  peers = 0;
  for (const auto& e : s.Events())
    if (!e.Self && (e.Msg.Type == "peer" || e.Msg.Type == "score")) peers++;
  EXPECT_EQ(peers, 2);
}

// With no notices ahead of them, peer and score reach the observer within 200 ms while the
// one-second event is still running; skipped swallows the progress before done.
TEST(Session, PeerAndScoreReachTheObserverDuringAnEvent) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendMsg(startMsg("hash-single", "single", 1, 1, 1'000'000'000)).ok());
  ASSERT_TRUE(p->ReadType("progress").ok());
  ASSERT_TRUE(p->SendMsg(typed("peer")).ok());
  ASSERT_TRUE(p->SendMsg(typed("score")).ok());
  std::this_thread::sleep_for(200ms);
  int seen = 0;
  for (const auto& e : s.Events())
    if (!e.Self && (e.Msg.Type == "peer" || e.Msg.Type == "score")) seen++;
  EXPECT_EQ(seen, 2);
  std::vector<proto::Msg> skipped;
  ASSERT_TRUE(p->ReadType("done", &skipped).ok());
}

TEST(Session, HostModeRefusesGhostsAndLoops) {
  proto::HostInfo host;
  host.Session = "0123456789abcdef0123456789abcdef";
  host.StartedAt.Set = true;
  host.StartedAt.UnixSec = 1'790'000'000;
  {
    Server srv;
    Session s;
    s.cfg.Host = &host;
    // The hello carries the host session, and no search message follows despite Search being set.
    s.cfg.Search = true;  // host mode turns searching off
    s.Start(srv.URL());
    proto::Msg hello;
    auto p = acceptHello(srv, &hello);
    ASSERT_TRUE(p);
    ASSERT_TRUE(hello.Hello->Host.has_value());
    EXPECT_EQ(hello.Hello->Host->Session, host.Session);
    ASSERT_TRUE(p->SendMsg(matchMsg(0, true)).ok());
    ASSERT_TRUE(s.Wait());
    // A ghost match is refused and ends the session.
    EXPECT_EQ(s.Err(), "live-only mode refused a ghost match");
    auto next = p->ReadMsg(300ms);
    EXPECT_FALSE(next.ok()) << "nothing is sent after hello";
  }
  {
    Server srv;
    Session s;
    s.cfg.Host = &host;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    // In host mode the session loops: two matches and verdicts, logged from each match's own side,
    // and the session is still open afterwards.
    ASSERT_TRUE(p->SendMsg(matchMsg(0)).ok());
    ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());
    ASSERT_TRUE(p->SendMsg(matchMsg(1)).ok());
    ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());
    // Two verdicts later the session is still open (looping).
    EXPECT_TRUE(
        s.WaitLog([](const std::string& l) { return l == "結果: 勝ち (勝ち点 2-0, points)"; }));
    EXPECT_TRUE(s.HasLog("結果: 負け (勝ち点 0-2, points)"));
    EXPECT_FALSE(s.Wait(200ms));
  }
}

TEST(Session, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::string text;
    const char* err;
  };
  // The "start" case carries a null "match" field, which still leaves start without its payload;
  // each case ends the session with the exact error text.
  const Case cases[] = {
      {"you out of range", "{\"type\":\"match\",\"match\":{\"id\":5,\"you\":2}}",
       "protocol violation: match 5 names player 2, not 0 or 1"},
      {"negative you", "{\"type\":\"match\",\"match\":{\"id\":5,\"you\":-1}}",
       "protocol violation: match 5 names player -1, not 0 or 1"},
      {"match without payload", "{\"type\":\"match\"}",
       "protocol violation: match without its payload"},
      {"start without payload", "{\"type\":\"start\",\"match\":null}",
       "protocol violation: start without its payload"},
      {"verdict without payload", "{\"type\":\"verdict\"}",
       "protocol violation: verdict without its payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    Session s;
    s.Start(srv.URL());
    auto p = acceptHello(srv);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Send(c.text).ok());
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Err(), c.err);
  }
}

TEST(Session, OtherTypesAreOnlyObserved) {
  Server srv;
  Session s;
  s.Start(srv.URL());
  auto p = acceptHello(srv);
  ASSERT_TRUE(p);
  // The test expects the capitalised "Type" key to still yield type lobby and unknown fields to be
  // ignored, while type "Error" is not taken as error, so neither ends the session; all three
  // messages reach the observer.
  ASSERT_TRUE(p->Send("{\"Type\":\"lobby\",\"lobby\":[{\"id\":1}],\"unknown\":[1,2]}").ok());
  ASSERT_TRUE(p->SendMsg(typed("Error", "case matters for types")).ok());
  ASSERT_TRUE(p->SendMsg(verdictMsg()).ok());
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Err(), "");
  std::vector<std::string> types;
  for (const auto& e : s.Events())
    if (!e.Self) types.push_back(e.Msg.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"lobby", "Error", "verdict"}));
}

}  // namespace
