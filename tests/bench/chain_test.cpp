// Seeds, chunk parameters, the chain and the shared generators: the bytes
// any other machine must reproduce.
#include "bench/chain.h"

#include <gtest/gtest.h>

#include "workloads/hash.h"

namespace {

using bench::Hash;

// After one call from a zero state, the state equals the constant below, which is the amount each
// call adds; the returned value is the mixed result.
TEST(SplitMix64, PublishedCheckValue) {
  uint64_t state = 0;
  EXPECT_EQ(bench::splitmix64(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(state, 0x9E3779B97F4A7C15ULL);
}

TEST(ChunkParam, ChunkOneOfZeroSeed) {
  Hash zero;
  Hash h = bench::chunkHash(zero, 1);
  const uint8_t want[8] = {0x19, 0xEA, 0x44, 0xBE, 0x89, 0xEE, 0xCE, 0x0F};
  for (int i = 0; i < 8; i++) EXPECT_EQ(h.b[i], want[i]) << i;
  EXPECT_EQ(bench::PlainChunkParam(zero, 1), 0x0FCEEE89BE44EA19ULL);
}

// Hash text is 64 lowercase hex digits with byte 0 first, so bytes 0 to 2 give "000102" and bytes
// 29 to 31 give "1d1e1f".
TEST(HashText, LowerCaseHexByteZeroFirst) {
  Hash h;
  for (int i = 0; i < 32; i++) h.b[i] = static_cast<uint8_t>(i);
  std::string s = h.String();
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.substr(0, 6), "000102");
  EXPECT_EQ(s.substr(58), "1d1e1f");
}

TEST(RunSeed, EveryInputChangesIt) {
  Hash a = bench::RunSeed("hash/v1", 42, 0);
  EXPECT_NE(a, bench::RunSeed("hash/v1", 42, 1));
  EXPECT_NE(a, bench::RunSeed("prime/v1", 42, 0));
  EXPECT_NE(a, bench::RunSeed("hash/v1", 43, 0));
  // The seed is the digest of the domain text, the name and two LE64 words.
  std::string in = "quorlin/v1/seed/hash/v1";
  // The first LE64 word is the seed 42, low byte first with the rest zero; the second word is the
  // run index 0, all zero.
  uint8_t tail[16] = {42};
  in.append(reinterpret_cast<const char*>(tail), 16);
  EXPECT_EQ(a, bench::Sha256(in.data(), in.size()));
}

// A chain over no values returns the seed itself. Each step folds in the index, the chunk
// parameter taken from the run seed, and the value, so swapping two values changes the final hash.
TEST(Chain, EmptyIsSeedAndStepsFoldInOrder) {
  workloads::HashWorkload w;
  Hash seed = bench::RunSeed("hash/v1", 7, 0);
  EXPECT_EQ(bench::Chain(w, {}, seed), seed);
  std::vector<uint64_t> vals = {5, 6};
  Hash want = bench::ChainStep(seed, 0, w.ChunkParam(seed, 0), 5);
  want = bench::ChainStep(want, 1, w.ChunkParam(seed, 1), 6);
  EXPECT_EQ(bench::Chain(w, vals, seed), want);
  std::swap(vals[0], vals[1]);
  EXPECT_NE(bench::Chain(w, vals, seed), want);
}

TEST(WordList, FirstWordsAndShape) {
  const auto& words = bench::wordList();
  // Size, letter range and the first four words are pinned, so any change in the generator shows
  // up here.
  ASSERT_EQ(words.size(), 4096u);
  EXPECT_EQ(words[0], "l");
  EXPECT_EQ(words[1], "dktqeakr");
  EXPECT_EQ(words[2], "ge");
  EXPECT_EQ(words[3], "v");
  for (const auto& w : words) {
    ASSERT_GE(w.size(), 1u);
    ASSERT_LE(w.size(), 9u);
    for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
  }
}

TEST(HashWorkload, KnownValuesAndWorkerIndependence) {
  workloads::HashWorkload w;
  auto a = w.NewWorker();
  auto b = w.NewWorker();
  EXPECT_EQ(a->Compute(0), 0x151EBF40B220C14FULL);
  EXPECT_EQ(a->Compute(1), 0x73E3734A51AB4E9AULL);
  // A worker's history never reaches a value.
  EXPECT_EQ(b->Compute(1), 0x73E3734A51AB4E9AULL);
  EXPECT_EQ(b->Compute(0), 0x151EBF40B220C14FULL);
  // The worker results above are pinned constants, so a change to the computation or the version
  // name fails this test.
  EXPECT_EQ(w.Name(), "hash/v1");
}

}  // namespace
