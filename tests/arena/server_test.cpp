// The arena end to end on 127.0.0.1: real agent sessions play a match and
// agree on the verdict, results are checked, a corrupted result is rejected
// and reported by the agent, and misbehaving agents end their match cleanly
// for the opponent while the arena keeps serving.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "arena/score.h"
#include "match/catalogue.h"
#include "net/websocket.h"
#include "proto/codec.h"
#include "support.h"
#include "support/wsserver.h"

namespace arenatest {
namespace {

namespace fs = std::filesystem;
// This is the upper bound on how long each wait for an agent's run may take.
constexpr milliseconds kMatchWait{60000};

// The match has one single-thread hash event with two 200 ms runs and a 100 ms requeue delay;
// durations are in nanoseconds.
arena::Config shortMatch() {
  arena::Config c;
  c.Events = {{"hash-single", "single", "hash"}};
  c.Duration = 200'000'000;
  c.Runs = 2;
  c.RequeueDelay = 100'000'000;
  return c;
}

// Verdicts are compared as encoded text. The result of Encode is dereferenced without a check.
std::string encodeVerdict(const proto::Verdict& v) {
  proto::Msg m;
  m.Type = "verdict";
  m.Verdict = v;
  return *proto::Encode(m);
}

// mkdtemp replaces the XXXXXX in t's buffer and creates the directory. The destructor removes the
// whole tree.
struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "arena-test-XXXXXX").string();
    Path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(Path); }
  std::string Path;
};

TEST(Arena, TwoAgentsPlayAMatchAndAgreeOnTheVerdict) {
  TempDir dir;
  auto cfg = shortMatch();
  cfg.RecordDir = dir.Path + "/records";  // created on demand
  cfg.Matches = 1;
  ArenaThread arena(cfg);
  AgentThread one(arena.URL(), "ひとり", 1);
  AgentThread two(arena.URL(), "ふたり", 2);
  auto r1 = one.Wait(kMatchWait);
  auto r2 = two.Wait(kMatchWait);
  ASSERT_TRUE(r1.ok()) << r1.error().message() << "\n" << one.Log.All() << arena.Log.All();
  ASSERT_TRUE(r2.ok()) << r2.error().message() << "\n" << two.Log.All() << arena.Log.All();
  // With --matches 1 the arena ends by itself once both agents have left.
  EXPECT_TRUE(arena.WaitEnded(kMatchWait)) << arena.Log.All();
  EXPECT_EQ(arena.MatchesFinished(), 1);

  auto v1 = one.Verdict(), v2 = two.Verdict();
  ASSERT_TRUE(v1 && v2);
  // Both agents must have received the same verdict, byte for byte once encoded.
  EXPECT_EQ(encodeVerdict(v1->second), encodeVerdict(v2->second));
  EXPECT_EQ(v1->first + v2->first, 1);  // one is player 0, the other player 1
  const auto& v = v1->second;
  std::array<std::string, 2> names;
  // Names are placed by each agent's seat, so the verdict's player order must follow the seats.
  names[v1->first] = "ひとり";
  names[v2->first] = "ふたり";
  EXPECT_EQ(v.Players, names);
  ASSERT_EQ(v.V.Events.size(), 1u);
  const auto& e = v.V.Events[0];
  EXPECT_EQ(e.Event, "hash-single");
  for (int p = 0; p < 2; p++) {
    EXPECT_EQ(e.Errors[p], "") << p;
    EXPECT_GT(e.Rate[p], 0) << p;
  }
  EXPECT_NE(v.V.By, "");
  EXPECT_NE(one.Log.Find("結果: "), "") << one.Log.All();
  EXPECT_NE(two.Log.Find("  hash-single    "), "") << two.Log.All();

  // The record holds both players' full results and progress, and the verdict.
  std::vector<fs::path> files;
  // Exactly one record is expected, because exactly one match was played.
  for (const auto& f : fs::directory_iterator(cfg.RecordDir)) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("match-", 0), 0u);
  EXPECT_EQ(files[0].extension(), ".json");
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  auto rec = boost::json::parse(text.str()).as_object();
  EXPECT_EQ(rec["format"], "quorlin-arena-match/1");
  EXPECT_EQ(rec["id"], 1);
  EXPECT_EQ(rec["match"].as_object()["runs"], 2);
  EXPECT_FALSE(rec["match"].as_object().contains("you"));
  auto& ev = rec["events"].as_array().at(0).as_object();
  EXPECT_EQ(ev["start"].as_object()["event"].as_object()["name"], "hash-single");
  for (auto& pv : ev["players"].as_array()) {
    auto& po = pv.as_object();
    auto& runs = po["result"].as_object()["runs"].as_array();
    ASSERT_EQ(runs.size(), 2u);
    // Each recorded run holds one value per chunk.
    EXPECT_EQ(runs[0].as_object()["values"].as_array().size(),
              runs[0].as_object()["chunks"].to_number<uint64_t>());
    EXPECT_FALSE(po["progress"].as_array().empty());
  }
  // Both sides are reserialized with the same library, so the comparison ignores the formatting
  // differences between the record and the message.
  EXPECT_EQ(boost::json::serialize(rec["verdict"]),
            boost::json::serialize(boost::json::parse(encodeVerdict(v)).as_object()["verdict"]));
}

// A proxy between a real agent and the arena that flips one bit of the first
// chunk value in every result the agent sends.
class CorruptingProxy {
 public:
  // The server calls relay once for each agent that connects to the proxy.
  explicit CorruptingProxy(std::string arenaURL) : arenaURL_(std::move(arenaURL)) {
    server_.Serve([this](testsupport::Peer& peer) { relay(peer); });
  }
  std::string URL() const { return server_.URL(); }

 private:
  // For each agent, relay opens its own upstream connection to the arena. A thread forwards arena
  // messages down to the agent while this loop forwards agent messages up, changing only result
  // messages.
  void relay(testsupport::Peer& peer) {
    base::CancelToken ctx;
    auto up = net::Conn::Dial(ctx, arenaURL_);
    if (!up.ok()) return;
    net::Conn& conn = **up;
    std::thread down([&] {
      for (;;) {
        auto m = conn.Read(ctx);
        if (!m.ok() || !peer.Send(*m).ok()) break;
      }
    });
    for (;;) {
      // If the agent stays silent for 30 s, the read fails and the relay ends.
      auto text = peer.Read(milliseconds(30000));
      if (!text.ok()) break;
      std::string out = *text;
      auto m = proto::Decode(out);
      if (m.ok() && m->Type == "result" && m->Result && !m->Result->Runs.empty() &&
          !m->Result->Runs[0].Values.empty()) {
        // XOR with 1 always changes the value, so the arena's recomputation cannot match it. Other
        // messages are forwarded as received text without re-encoding.
        m->Result->Runs[0].Values[0] ^= 1;
        out = *proto::Encode(*m);
      }
      if (!conn.Write(ctx, out).ok()) break;
    }
    // Dropping the upstream connection and cancelling the token unblock the down thread's Read. It
    // must be joined before return, because it references conn, ctx and peer.
    conn.Drop();
    ctx.Cancel();
    down.join();
  }

  std::string arenaURL_;
  testsupport::Server server_;
};

TEST(Arena, CorruptedResultIsRejectedAndTheAgentSaysSo) {
  auto cfg = shortMatch();
  // With one run, the rejection can only concern the first run.
  cfg.Runs = 1;
  ArenaThread arena(cfg);
  CorruptingProxy proxy(arena.URL());
  AgentThread honest(arena.URL(), "honest", 1);
  AgentThread bent(proxy.URL(), "bent", 1);
  auto rb = bent.Wait(kMatchWait);
  auto rh = honest.Wait(kMatchWait);
  ASSERT_TRUE(rb.ok()) << rb.error().message() << "\n" << bent.Log.All() << arena.Log.All();
  ASSERT_TRUE(rh.ok()) << rh.error().message() << "\n" << honest.Log.All();

  // The agent that went through the proxy must log the arena's rejection reason, while the honest
  // agent logs none.
  const std::string line = bent.Log.Find("    自分の結果は不受理: ");
  EXPECT_EQ(line.rfind("    自分の結果は不受理: 1回目: チャンク 0 の値が ", 0), 0u)
      << bent.Log.All();
  EXPECT_EQ(honest.Log.Find("    自分の結果は不受理: "), "") << honest.Log.All();
  EXPECT_NE(bent.Log.Find("結果: 負け"), "") << bent.Log.All();
  EXPECT_NE(honest.Log.Find("結果: 勝ち"), "") << honest.Log.All();
  auto v = honest.Verdict();
  ASSERT_TRUE(v);
  const int64_t me = v->first;
  const auto& e = v->second.V.Events.at(0);
  EXPECT_EQ(e.Winner, me);
  // A rejected result counts as rate 0, so the honest player wins the event.
  EXPECT_EQ(e.Rate[1 - me], 0);
  EXPECT_EQ(e.Errors[me], "");
  EXPECT_NE(arena.Log.All().find(" bent の結果は不受理: 1回目: チャンク 0 の値が "),
            std::string::npos)
      << arena.Log.All();
}

// Connects and greets a raw client.
std::unique_ptr<Raw> greeted(uint16_t port, const std::string& name) {
  // EXPECT is used instead of ASSERT because the helper returns a value. Failures are recorded and
  // the client is still returned.
  auto r = std::make_unique<Raw>();
  EXPECT_TRUE(r->Connect(port).ok());
  EXPECT_TRUE(r->SendHello(name).ok());
  return r;
}

TEST(Arena, RawClientWithAnAlteredValueGetsTheReasonInErrors) {
  auto cfg = shortMatch();
  cfg.Runs = 1;
  ArenaThread arena(cfg);
  auto a = greeted(arena.Port(), "a");
  auto b = greeted(arena.Port(), "b");
  auto fa = std::async(std::launch::async, [&] {
    // Adding 1 to the last value of run 0 makes the arena reject side a's result.
    return PlayHonest(*a, [](proto::Result& r) { r.Runs[0].Values.back() += 1; });
  });
  auto pb = PlayHonest(*b);
  auto pa = fa.get();
  ASSERT_TRUE(pa.ok() && pb.ok()) << arena.Log.All();
  ASSERT_TRUE(pa->Verdict && pb->Verdict) << pa->Error << pb->Error;
  const auto& ea = pa->Verdict->V.Events.at(0);
  const std::string want = "1回目: チャンク ";
  EXPECT_EQ(ea.Errors[pa->You].rfind(want, 0), 0u) << ea.Errors[pa->You];
  EXPECT_EQ(ea.Errors[pb->You], "");
  EXPECT_EQ(ea.Winner, pb->You);
  EXPECT_EQ(pa->Verdict->V.Winner, pb->You);
  // With a single event, the one point won by b decides the match.
  EXPECT_EQ(pa->Verdict->V.By, arena::kByPoints);
  a->Close();
  b->Close();
}

// Four clients greet in order, so p1 plays p2 and p3 plays p4. All four play at the same time, and
// each verdict shows the pair it came from.
TEST(Arena, PairsInArrivalOrderAndPlaysMatchesAtOnce) {
  auto cfg = shortMatch();
  cfg.Runs = 1;
  ArenaThread arena(cfg);
  std::vector<std::unique_ptr<Raw>> raws;
  const char* names[] = {"p1", "p2", "p3", "p4"};
  for (const char* n : names) {
    raws.push_back(greeted(arena.Port(), n));
    // Arrival order decides the pairs; give the arena time to read each hello.
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::vector<std::future<base::Result<Played>>> plays;
  for (auto& r : raws)
    plays.push_back(std::async(std::launch::async, [&r] { return PlayHonest(*r); }));
  std::vector<std::array<std::string, 2>> pairs;
  for (auto& f : plays) {
    auto p = f.get();
    ASSERT_TRUE(p.ok() && p->Verdict) << arena.Log.All();
    pairs.push_back(p->Verdict->Players);
    EXPECT_EQ(p->Verdict->V.Events.at(0).Errors, (std::array<std::string, 2>{"", ""}));
  }
  // The futures are read in the same order as raws, so indices 0 and 1 are p1 and p2.
  EXPECT_EQ(pairs[0], (std::array<std::string, 2>{"p1", "p2"}));
  EXPECT_EQ(pairs[1], pairs[0]);
  EXPECT_EQ(pairs[2], (std::array<std::string, 2>{"p3", "p4"}));
  EXPECT_EQ(pairs[3], pairs[2]);
  EXPECT_EQ(arena.MatchesFinished(), 2);
  for (auto& r : raws) r->Close();
}

// Each way of misbehaving after the first `start`, against an honest player
// who must still get a verdict; the arena keeps serving between cases.
TEST(Arena, MisbehavingAgentsEndTheirMatchCleanly) {
  // Two events make a forfeit visible as an unplayed second event. AnswerGrace bounds the silence
  // case at 300 ms, and the 1 MiB limit is exceeded by the oversized message below.
  auto cfg = shortMatch();
  cfg.Runs = 1;
  cfg.Events = {{"hash-single", "single", "hash"}, {"hash-single", "single", "hash"}};
  cfg.AnswerGrace = 300'000'000;
  cfg.RunGrace = 0;
  cfg.MaxMessageBytes = 1 << 20;
  ArenaThread arena(cfg);

  // The close codes are the WebSocket statuses for invalid payload data (1007), policy violation
  // (1008) and message too big (1009). A code of 0 means no close frame is awaited.
  struct Case {
    const char* what;
    std::function<void(Raw&)> misbehave;
    uint16_t closeCode;     // the arena's close status seen by the bad client
    const char* errorText;  // prefix of the arena's `error`, "" for none
  } cases[] = {
      {"undecodable message", [](Raw& r) { (void)r.Write("{\"type\": \"result\", \"result\": "); },
       1007, "解読できないメッセージ: "},
      {"wrong JSON type",
       [](Raw& r) { (void)r.Write("{\"type\": \"result\", \"result\": {\"runs\": 5}}"); }, 1007,
       "解読できないメッセージ: "},
      {"message over the limit",
       [](Raw& r) {
         (void)r.Write("{\"type\":\"x\",\"error\":\"" + std::string(1 << 20, 'a') + "\"}");
       },
       1009, ""},
      {"silence", [](Raw&) {}, 1008, "時間切れ: "},
      {"disconnect", [](Raw& r) { r.Drop(); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = greeted(arena.Port(), "bad");
    auto good = greeted(arena.Port(), "good");
    auto fg = std::async(std::launch::async, [&] { return PlayHonest(*good); });

    // The misbehaviour starts only after the first start, so the match is already under way.
    auto start = bad->ReadType("start");
    ASSERT_TRUE(start.ok()) << start.error().message();
    c.misbehave(*bad);
    // The first byte is checked so that an empty expected text skips reading an error.
    if (c.errorText[0]) {
      auto err = bad->ReadType("error");
      ASSERT_TRUE(err.ok()) << err.error().message();
      EXPECT_EQ(err->Error.rfind(c.errorText, 0), 0u) << err->Error;
    }
    if (c.closeCode) {
      EXPECT_EQ(bad->WaitClosed(), c.closeCode);
    }

    auto pg = fg.get();
    ASSERT_TRUE(pg.ok()) << pg.error().message() << arena.Log.All();
    ASSERT_TRUE(pg->Verdict) << pg->Error;
    const auto& v = pg->Verdict->V;
    EXPECT_EQ(v.Winner, pg->You);
    EXPECT_EQ(v.By, arena::kByForfeit);
    // The forfeit ends the match before the second event, and only the misbehaving side's score
    // carries an error.
    ASSERT_EQ(v.Events.size(), 1u);  // the second event was never played
    EXPECT_NE(v.Events[0].Errors[1 - pg->You], "");
    EXPECT_EQ(v.Events[0].Errors[pg->You], "");
    good->Close();
  }

  // A player that answers with `error` is not dropped: its events are lost
  // with the reason, and the match goes on to the end.
  {
    // The weak player answers both starts with an error message and receives the verdict like any
    // other player.
    auto weak = greeted(arena.Port(), "weak");
    auto good = greeted(arena.Port(), "good");
    auto fg = std::async(std::launch::async, [&] { return PlayHonest(*good); });
    for (int i = 0; i < 2; i++) {
      auto st = weak->ReadType("start");
      ASSERT_TRUE(st.ok());
      proto::Msg m;
      m.Type = "error";
      m.Error = "table missing";
      ASSERT_TRUE(weak->Send(m).ok());
    }
    auto vw = weak->ReadType("verdict");
    auto pg = fg.get();
    ASSERT_TRUE(vw.ok() && pg.ok() && pg->Verdict);
    EXPECT_EQ(encodeVerdict(*vw->Verdict), encodeVerdict(*pg->Verdict));
    const auto& v = pg->Verdict->V;
    EXPECT_EQ(v.By, arena::kByPoints);
    EXPECT_EQ(v.Winner, pg->You);
    ASSERT_EQ(v.Events.size(), 2u);
    // The arena stores the agent's error text after a prefix of its own.
    EXPECT_EQ(v.Events[1].Errors[1 - pg->You], "実行できなかった: table missing");
    weak->Close();
    good->Close();
  }

  // Still serving: two real agents play to a verdict after all of that.
  AgentThread x(arena.URL(), "x", 1), y(arena.URL(), "y", 1);
  // Both real agents must finish after all the cases above, which shows the arena kept serving.
  auto rx = x.Wait(kMatchWait), ry = y.Wait(kMatchWait);
  EXPECT_TRUE(rx.ok()) << rx.error().message() << x.Log.All() << arena.Log.All();
  EXPECT_TRUE(ry.ok()) << ry.error().message() << y.Log.All();
}

TEST(Arena, GreetingRules) {
  auto cfg = shortMatch();
  // The 300 ms HelloTimeout appears as "300ms" in the expected text of the silent case.
  cfg.HelloTimeout = 300'000'000;
  ArenaThread arena(cfg);

  struct Case {
    const char* what;
    std::string first;  // "" sends nothing
    uint16_t closeCode;
    const char* errorText;
  } cases[] = {
      {"not a hello", R"({"type":"progress","progress":{"event":"x"}})", 1008,
       "最初のメッセージは hello でなければならない: \"progress\""},
      {"old protocol", R"({"type":"hello","hello":{"version":7,"name":"old"}})", 1008,
       "プロトコルのバージョン 7 には対応していない (8 のみ)"},
      {"no hello in time", "", 1008, "300ms 以内に hello が届かなかった"},
      {"not JSON", "hello", 1007, "解読できないメッセージ: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each client connects without SendHello, so the first message is whatever the case writes.
    Raw r;
    ASSERT_TRUE(r.Connect(arena.Port()).ok());
    if (!c.first.empty()) {
      ASSERT_TRUE(r.Write(c.first).ok());
    }
    auto err = r.ReadType("error");
    ASSERT_TRUE(err.ok()) << err.error().message();
    EXPECT_EQ(err->Error.rfind(c.errorText, 0), 0u) << err->Error;
    EXPECT_EQ(r.WaitClosed(), c.closeCode);
  }

  // Only /agent upgrades.
  Raw wrong;
  // A handshake on any path other than /agent is refused.
  EXPECT_FALSE(wrong.Connect(arena.Port(), "/").ok());

  // Greeted agents wait in the lobby, undisturbed, until a second one comes.
  auto lone = greeted(arena.Port(), "lone");
  // For 500 ms no message reaches a lone greeted agent, and no match is played.
  EXPECT_FALSE(lone->Read(milliseconds(500)).ok());
  EXPECT_EQ(arena.MatchesFinished(), 0);
}

}  // namespace
}  // namespace arenatest
