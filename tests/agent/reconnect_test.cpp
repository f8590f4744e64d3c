// The front end's reconnect loop around real sessions against the test
// server: lost connections and server errors are retried after 5, 10, 20 s,
// a verdict while looping keeps the session open, and the interrupt during a
// back-off ends the loop with status 0. The wait is injected: no real sleep.
#include "cli/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/agent.h"
#include "support/wsserver.h"

namespace {

using namespace std::chrono_literals;

proto::Msg verdict() {
  proto::Msg m;
  m.Type = "verdict";
  m.Verdict.emplace();
  m.Verdict->ID = 3;
  m.Verdict->Players = {"me", "them"};
  m.Verdict->V.Points = {1, 0};
  m.Verdict->V.Winner = 0;
  m.Verdict->V.By = "points";
  return m;
}

TEST(ReconnectLoop, RetriesRealSessionsWithBackOff) {
  testsupport::Server srv;
  std::atomic<int> conn{0};
  srv.Serve([&](testsupport::Peer& p) {
    int n = ++conn;
    if (!p.ReadType("hello").ok()) return;
    if (n == 1) {
      p.Drop();  // lost connection
    } else if (n == 2) {
      proto::Msg e;
      e.Type = "error";
      e.Error = "busy";
      (void)p.SendMsg(e);
      p.WaitClosed(2s);
    } else {
      // Looping: the verdict is printed and the session stays open until
      // the server goes away.
      (void)p.SendMsg(verdict());
      (void)p.ReadMsg(300ms);
      p.Drop();
    }
  });

  base::CancelToken cancel;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::chrono::nanoseconds> waits;
  base::Logf logf = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logs.push_back(line);
  };
  agent::Config cfg;
  cfg.URL = srv.URL();
  cfg.Name = "looper";
  cfg.Loop = true;
  cfg.Logf = logf;

  cli::LoopConfig lc;
  lc.loop = true;
  lc.cancel = &cancel;
  lc.logf = logf;
  lc.session = [&] { return agent::Run(cancel, cfg); };
  lc.wait = [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (waits.size() == 3) cancel.Cancel();  // the interrupt during a back-off
  };
  auto start = std::chrono::steady_clock::now();
  auto end = cli::RunLoop(lc);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  EXPECT_EQ(end.Status, 0);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], 5s);
  EXPECT_EQ(waits[1], 10s);
  EXPECT_EQ(waits[2], 20s);
  EXPECT_EQ(conn.load(), 3);  // after the interrupt no fourth connection

  std::vector<std::string> retry;
  bool verdictShown = false;
  for (const auto& l : logs) {
    if (l.find("後につなぎ直します") != std::string::npos) retry.push_back(l);
    if (l == "結果: 勝ち (勝ち点 1-0, points)") verdictShown = true;
  }
  ASSERT_EQ(retry.size(), 3u);
  EXPECT_EQ(retry[0].rfind("サーバーとの接続が切れた: ", 0), 0u) << retry[0];
  EXPECT_NE(retry[0].find("  5s後につなぎ直します"), std::string::npos) << retry[0];
  EXPECT_EQ(retry[1], "サーバー: busy  10s後につなぎ直します");
  EXPECT_EQ(retry[2].rfind("サーバーとの接続が切れた: ", 0), 0u) << retry[2];
  EXPECT_NE(retry[2].find("  20s後につなぎ直します"), std::string::npos) << retry[2];
  EXPECT_TRUE(verdictShown);
}

}  // namespace
