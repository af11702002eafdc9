#include "logger/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace zubrik::logger {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kStart = Clock::time_point(1700000000s);

// The 1-based indexes of the records written out of `n` made at `at`.
std::vector<int> written(Sampler& s, int n, Clock::time_point at, std::string_view msg = "m") {
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) {
    if (s.Sample(Level::Error, msg, at)) out.push_back(i);
  }
  return out;
}

TEST(Sampler, WritesTheFirstHundredThenEveryHundredth) {
  auto s = std::make_unique<Sampler>();
  const auto got = written(*s, 399, kStart);
  ASSERT_EQ(got.size(), 102u);
  EXPECT_EQ(got[99], 100);
  EXPECT_EQ(got[100], 200);
  EXPECT_EQ(got[101], 300);
}

TEST(Sampler, ANewWindowOpensWithTheFirstRecordAfterTheLastOneEnded) {
  auto s = std::make_unique<Sampler>();
  EXPECT_EQ(written(*s, 150, kStart).size(), 100u);
  // Still inside the window that opened at kStart: records 151 to 199 dropped.
  EXPECT_TRUE(written(*s, 49, kStart + 999ms).empty());
  // The window ended; this one opens at kStart + 1500ms and runs one second.
  EXPECT_EQ(written(*s, 100, kStart + 1500ms).size(), 100u);
  EXPECT_TRUE(written(*s, 1, kStart + 2s).empty());
  EXPECT_EQ(written(*s, 1, kStart + 2500ms).size(), 1u);
}

TEST(Sampler, CountsEachLevelAndMessageApart) {
  auto s = std::make_unique<Sampler>();
  EXPECT_EQ(written(*s, 100, kStart, "a").size(), 100u);
  EXPECT_TRUE(s->Sample(Level::Error, "b", kStart));
  EXPECT_TRUE(s->Sample(Level::Warn, "a", kStart));
  EXPECT_FALSE(s->Sample(Level::Error, "a", kStart));
}

TEST(Sampler, MessagesWhoseHashesCollideKeepCountsOfTheirOwn) {
  // Two texts with one and the same 64-bit FNV-1a hash.
  constexpr std::string_view kFirst = "65f7583d68ef2c3d";
  constexpr std::string_view kSecond = "8229df6f2e4c73ea";
  auto s = std::make_unique<Sampler>();
  EXPECT_EQ(written(*s, 150, kStart, kFirst).size(), 100u);
  EXPECT_EQ(written(*s, 100, kStart, kSecond).size(), 100u);
  EXPECT_FALSE(s->Sample(Level::Error, kFirst, kStart));
}

}  // namespace
}  // namespace zubrik::logger
