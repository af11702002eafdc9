#include "platform/mqtt/filter_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/codec.h"

namespace zubrik::mqtt {
namespace {

// Filters keep their bytes exactly (empty ones and NUL bytes included), in
// order, whether read by index or by iteration, and a copy owns its bytes.
TEST(FilterList, KeepsEveryFilterInOrder) {
  const std::string binary("x\0y", 3);
  FilterList list{"a/b", "", binary};
  list.push_back("sensors/#");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "a/b");
  EXPECT_EQ(list[1], "");
  EXPECT_EQ(list[2], binary);
  const std::vector<std::string_view> seen(list.begin(), list.end());
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a/b", "", binary, "sensors/#"}));

  FilterList copy = list;
  list.push_back("grows/the/original/past/its/capacity/" + std::string(64, 'z'));
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy[3], "sensors/#");
  EXPECT_NE(copy, list);
}

// A decoded SUBSCRIBE holds its filters as they arrived, and encodes back
// to the same bytes.
TEST(FilterList, DecodedSubscribeRoundTrips) {
  SubscribePacket sent;
  sent.messageID = 7;
  for (int i = 0; i < 1000; ++i) {
    sent.topics.push_back(std::string(static_cast<std::size_t>(i % 5), 'f'));
    sent.qoss.push_back(static_cast<std::uint8_t>(i % 3));
  }
  std::string bytes;
  ASSERT_FALSE(Encode(sent, bytes));
  const ParseResult parsed = Parse(bytes);
  ASSERT_EQ(parsed.status, ParseStatus::Packet);
  const auto& got = static_cast<const SubscribePacket&>(*parsed.packet);
  EXPECT_EQ(got.topics, sent.topics);
  EXPECT_EQ(got.qoss, sent.qoss);
  std::string again;
  ASSERT_FALSE(Encode(got, again));
  EXPECT_EQ(again, bytes);
}

}  // namespace
}  // namespace zubrik::mqtt
