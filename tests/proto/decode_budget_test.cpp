// What a hostile 1 MiB message costs in memory: with DecodeOptions that drop
// the members the agent never reads, a decoded message stays small however
// many empty records the server packs into lobby or events, while those
// members are still checked. Heap use is counted by replacing the global
// allocation functions for this test executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "proto/codec.h"

namespace {

// Each block carries its size in a 16-byte header (keeps malloc's alignment).
constexpr size_t kHeader = 16;
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  const size_t now = liveBytes.fetch_add(n) + n;
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  liveBytes.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }

namespace {

constexpr size_t kMaxMessage = 1 << 20;

// {"type":...,<member>:[el,el,...]} as long as fits in limit bytes.
std::string packed(const std::string& head, const std::string& el, const std::string& tail,
                   size_t limit) {
  std::string s = head;
  const size_t room = limit - head.size() - tail.size();
  size_t n = 0;
  while ((n + 1) * (el.size() + 1) <= room) {
    if (n++ > 0) s += ',';
    s += el;
  }
  return s + tail;
}

struct Cost {
  size_t peak = 0;      // most heap in use during Decode, beyond what was before
  size_t retained = 0;  // heap held by the decoded message
};

Cost decodeCost(const std::string& text, const proto::DecodeOptions& opt, bool& ok) {
  const size_t before = liveBytes.load();
  peakBytes.store(before);
  Cost c;
  {
    auto r = proto::Decode(text, opt);
    ok = r.ok();
    c.peak = peakBytes.load() - before;
    c.retained = liveBytes.load() - before;
  }
  return c;
}

const proto::DecodeOptions kDropUnread{.KeepUnread = false};

TEST(DecodeBudget, UnreadListsOfEmptyRecordsAreCheckedNotKept) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"lobby", packed(R"({"type":"lobby","lobby":[)", "{}", "]}", kMaxMessage)},
      {"envelope events", packed(R"({"type":"events","events":[)", "{}", "]}", kMaxMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), kMaxMessage);
    bool ok = false;
    const Cost cost = decodeCost(c.text, kDropUnread, ok);
    ASSERT_TRUE(ok);
    // The parsed document is transient (about 20 bytes per 3-byte element);
    // what stays is the envelope's own few strings.
    EXPECT_LE(cost.peak, 32 * c.text.size()) << "peak " << cost.peak;
    EXPECT_LE(cost.retained, 1024u) << "retained " << cost.retained;
  }

  // The same shape kept costs two orders of magnitude more than its size
  // (measured here on 64 KiB): what the option saves the agent's queue.
  const std::string small = packed(R"({"type":"lobby","lobby":[)", "{}", "]}", 64 << 10);
  bool ok = false;
  const Cost kept = decodeCost(small, proto::DecodeOptions{}, ok);
  ASSERT_TRUE(ok);
  EXPECT_GE(kept.retained, 100 * small.size()) << "retained " << kept.retained;
}

TEST(DecodeBudget, DroppedMembersAreStillCheckedAndTheRestIsKept) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"lobby":{}})", "cannot decode message: lobby: want an array, got an object"},
      {R"({"lobby":[{},7]})", "cannot decode message: lobby[1]: want an object, got a number"},
      {R"({"lobby":[{"hello":{"num_cpu":1.5}}]})",
       "cannot decode message: lobby[0].hello.num_cpu: want an integer, got a number with a "
       "fraction or exponent"},
      {R"({"lobby":[{"hello":{"host":{"started_at":"x"}}}]})",
       "cannot decode message: lobby[0].hello.host.started_at: invalid RFC 3339 time \"x\""},
      {R"({"events":"hash"})", "cannot decode message: events: want an array, got a string"},
      {R"({"events":[{"name":1}]})",
       "cannot decode message: events[0].name: want a string, got a number"},
      {R"({"lobby":null,"events":null})", nullptr},
      {R"({"LOBBY":[{"id":1,"hello":{"name":"x"},"busy":true}],"Events":[{"name":"a"}]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = proto::Decode(c.text, kDropUnread);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->Lobby.empty());
      EXPECT_TRUE(r->Events.empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The same failure as when everything is kept.
      auto full = proto::Decode(c.text);
      ASSERT_FALSE(full.ok());
      EXPECT_EQ(full.error().message(), c.error);
    }
  }

  // Everything the agent reads is decoded as usual beside the dropped lists.
  auto r = proto::Decode(
      R"({"type":"start","lobby":[{"id":1}],"events":[{"name":"a"}],"ghost_wait_s":30,)"
      R"("score":{"event":"hash-single","rate":[1,2],"winner":1},)"
      R"("start":{"event":{"name":"hash-single","mode":"single","kind":"hash"},"seed":18446744073709551615,"runs":2}})",
      kDropUnread);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, "start");
  ASSERT_TRUE(r->Start.has_value());
  EXPECT_EQ(r->Start->Event.Name, "hash-single");
  EXPECT_EQ(r->Start->Seed, 18446744073709551615u);
  EXPECT_EQ(r->Start->Runs, 2);
  EXPECT_EQ(r->GhostWaitS, 30);
  ASSERT_TRUE(r->Score.has_value());
  EXPECT_EQ(r->Score->Winner, 1);
  EXPECT_TRUE(r->Lobby.empty());
  EXPECT_TRUE(r->Events.empty());

  // By default they are kept.
  auto kept = proto::Decode(R"({"lobby":[{"id":1}],"events":[{"name":"a"}]})");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->Lobby.size(), 1u);
  EXPECT_EQ(kept->Lobby[0].ID, 1);
  ASSERT_EQ(kept->Events.size(), 1u);
  EXPECT_EQ(kept->Events[0].Name, "a");
}

}  // namespace
