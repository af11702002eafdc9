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
constexpr int kSmallByte = 8;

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

// Most inputs start with a kind byte of a real kind and a one-byte remaining
// length, and half their bytes are small, so that string prefixes often fit
// and bodies of every kind get decoded rather than refused at the header.
std::vector<char> RandomInput(std::mt19937& rng, int i) {
  std::uniform_int_distribution<int> anyByte(0, 0xFF);
  std::uniform_int_distribution<int> smallByte(0, kSmallByte);
  std::uniform_int_distribution<int> kind(static_cast<int>(PacketType::CONNECT),
                                          static_cast<int>(PacketType::DISCONNECT));
  std::uniform_int_distribution<std::size_t> size(0, kMaxRandomSize);
  std::vector<char> input(size(rng));
  for (char& c : input) c = static_cast<char>(rng() % 2 ? smallByte(rng) : anyByte(rng));
  if (i % 4 != 0 && input.size() >= 2) {
    input[0] = static_cast<char>(kind(rng) << 4 | (anyByte(rng) & 0x0F));  // kind, any flags
    input[1] = static_cast<char>(rng() % (input.size() - 1));
  }
  return input;
}

TEST(CodecFuzz, RandomBytes) {
  std::mt19937 rng(kSeed);
  for (int i = 0; i < kRandomInputs; ++i) {
    ASSERT_NO_FATAL_FAILURE(CheckOne(RandomInput(rng, i))) << "input " << i;
  }
}

TEST(CodecFuzz, MutatedAndTruncatedPackets) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> anyByte(0, 0xFF);
  for (const auto& c : testing::CanonicalPackets()) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kMutationsPerPacket; ++i) {
      std::vector<char> input(c.bytes.begin(), c.bytes.end());
      const int flips = 1 + i % 3;
      for (int f = 0; f < flips; ++f) input[rng() % input.size()] = static_cast<char>(anyByte(rng));
      switch (i % 3) {
        case 0:
          input.resize(rng() % (input.size() + 1));
          break;  // truncated
        case 1:
          break;  // same size
        case 2:
          input.push_back(static_cast<char>(anyByte(rng)));
          break;  // one byte more
      }
      ASSERT_NO_FATAL_FAILURE(CheckOne(input)) << "mutation " << i;
    }
  }
}

}  // namespace
}  // namespace zubrik::mqtt
