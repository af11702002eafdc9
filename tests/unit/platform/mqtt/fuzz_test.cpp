// Random, truncated and mutated input must never crash the reader or make it
// read outside the input; run under AddressSanitizer to catch the latter.
// Every input sits in a heap block of its exact size so that one byte too far
// is a reported overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/mqtt/codec.h"
#include "tests/unit/platform/mqtt/corpus.h"

namespace zubrik::mqtt {
namespace {

constexpr std::uint32_t kSeed = 20240601;
constexpr int kRandomInputs = 20'000;
constexpr int kMutationsPerPacket = 2'000;
constexpr std::size_t kMaxRandomSize = 48;

// Checks what any result must satisfy, and that whatever was read encodes to
// bytes that read back to the same bytes.
void CheckOne(const std::vector<char>& input) {
  const std::string_view view(input.data(), input.size());
  const ParseResult r = Parse(view);
  switch (r.status) {
    case ParseStatus::Packet: {
      ASSERT_NE(r.packet, nullptr);
      ASSERT_GT(r.consumed, 0u);
      ASSERT_LE(r.consumed, input.size());
      auto [bytes, error] = Encode(*r.packet);
      ASSERT_FALSE(error) << error.text();
      ASSERT_LE(bytes.size(), r.consumed);
      const std::vector<char> exact(bytes.begin(), bytes.end());
      const ParseResult again = Parse(std::string_view(exact.data(), exact.size()));
      ASSERT_EQ(again.status, ParseStatus::Packet) << again.error.text();
      ASSERT_EQ(again.consumed, bytes.size());
      auto [reencoded, reerror] = Encode(*again.packet);
      ASSERT_FALSE(reerror);
      ASSERT_EQ(reencoded, bytes);
      break;
    }
    case ParseStatus::NeedMore:
      ASSERT_EQ(r.packet, nullptr);
      ASSERT_TRUE(r.needed == 0 || r.needed > input.size());
      break;
    case ParseStatus::Malformed:
      ASSERT_EQ(r.packet, nullptr);
      ASSERT_FALSE(r.error.text().empty());
      break;
  }
}

TEST(CodecFuzz, RandomBytes) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> byte(0, 0xFF);
  std::uniform_int_distribution<std::size_t> size(0, kMaxRandomSize);
  for (int i = 0; i < kRandomInputs; ++i) {
    std::vector<char> input(size(rng));
    for (char& c : input) c = static_cast<char>(byte(rng));
    // Keep most lengths small, so that bodies are in and get decoded.
    if (input.size() > 1) input[1] = static_cast<char>(input[1] & 0x3F);
    ASSERT_NO_FATAL_FAILURE(CheckOne(input)) << "input " << i;
  }
}

TEST(CodecFuzz, MutatedAndTruncatedPackets) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> byte(0, 0xFF);
  for (const auto& c : testing::CanonicalPackets()) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kMutationsPerPacket; ++i) {
      std::vector<char> input(c.bytes.begin(), c.bytes.end());
      const int flips = 1 + i % 3;
      for (int f = 0; f < flips; ++f) {
        input[rng() % input.size()] = static_cast<char>(byte(rng));
      }
      input.resize(rng() % (input.size() + 1));
      ASSERT_NO_FATAL_FAILURE(CheckOne(input)) << "mutation " << i;
    }
  }
}

}  // namespace
}  // namespace zubrik::mqtt
