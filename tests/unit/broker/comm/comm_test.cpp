#include "broker/comm.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>

#include "platform/mqtt/codec.h"

namespace zubrik::broker {
namespace {

const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A PUBLISH as a client sent it, with every flag the copies must not carry.
mqtt::PublishPacket received(std::string payload) {
  mqtt::PublishPacket p;
  p.header.qos = 1;
  p.header.dup = true;
  p.header.retain = true;
  p.messageID = 7;
  p.topicName = "a/b";
  p.payload = std::move(payload);
  return p;
}

// Reads a copy back and checks what every copy has in common.
std::string copyPayload(const Result<net::Bytes>& copy) {
  EXPECT_FALSE(copy.error) << copy.error.text();
  if (!copy.value) return {};
  const auto parsed = mqtt::Parse(*copy.value);
  EXPECT_EQ(parsed.status, mqtt::ParseStatus::Packet);
  EXPECT_EQ(parsed.consumed, copy.value->size());
  const auto* publish = dynamic_cast<const mqtt::PublishPacket*>(parsed.packet.get());
  if (publish == nullptr) {
    ADD_FAILURE() << "not a PUBLISH";
    return {};
  }
  EXPECT_EQ(publish->topicName, "a/b");
  EXPECT_EQ(publish->header.qos, 0);
  EXPECT_FALSE(publish->header.dup);
  EXPECT_FALSE(publish->header.retain);
  EXPECT_EQ(publish->messageID, 0);
  return publish->payload;
}

TEST(GenUniqueId, FreshVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto [id, err] = GenUniqueId();
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(std::regex_match(id, kUUID)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100U);
}

TEST(WrapPublishPacket, EnvelopeWithFreshIdentifier) {
  const auto packet = received("hello");
  const std::string first = copyPayload(wrapPublishPacket(packet));
  const std::string second = copyPayload(wrapPublishPacket(packet));

  const std::regex envelope(R"re(\{"message_id":"([^"]{36})","payload":"hello"\})re");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first, m1, envelope)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, envelope)) << second;
  EXPECT_TRUE(std::regex_match(m1[1].str(), kUUID));
  EXPECT_NE(m1[1].str(), m2[1].str());
}

TEST(WrapPublishPacket, PayloadEscapedHTMLSafe) {
  const std::string payload =
      std::string("<a&b>\"\\\n\r\t\b") + '\x01' + "\xE2\x80\xA8" + "\xFF" + "\xC3\xA9/";
  const std::string text = copyPayload(wrapPublishPacket(received(payload)));
  const std::string want = R"(","payload":"\u003ca\u0026b\u003e\"\\\n\r\t\u0008\u0001\u2028\ufffd)"
                           "\xC3\xA9/\"}";
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
}

TEST(WrapPublishPacket, CarriesThePayloadAsPublished) {
  const auto packet = received(R"({"payload":"x"})");
  const std::string text = copyPayload(wrapPublishPacket(packet));
  const std::string want = R"(,"payload":"{\"payload\":\"x\"}"})";
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
  EXPECT_EQ(packet.payload, R"({"payload":"x"})");
  EXPECT_EQ(packet.header.qos, 1);
  EXPECT_EQ(packet.messageID, 7);
}

struct UnwrapCase {
  const char* name;
  std::string payload;
  std::string want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UnwrapCase& c, std::ostream* os) { *os << c.name; }

class UnWrapPublishPacket : public testing::TestWithParam<UnwrapCase> {};

TEST_P(UnWrapPublishPacket, Payload) {
  EXPECT_EQ(copyPayload(unWrapPublishPacket(received(GetParam().payload))), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, UnWrapPublishPacket,
    testing::Values(UnwrapCase{"String", R"({"payload":"abc"})", "abc"},
                    UnwrapCase{"Integer", R"({"payload":12})", "12"},
                    UnwrapCase{"Float", R"({"payload":1e23})", "100000000000000000000000"},
                    UnwrapCase{"Object", R"({"id":1,"payload":{"k": [1, 2]}})", R"({"k": [1, 2]})"},
                    UnwrapCase{"Null", R"({"payload":null})", ""},
                    UnwrapCase{"NotJson", "hello", "hello"},
                    UnwrapCase{"ArrayTopLevel", R"([{"payload":"abc"}])", R"([{"payload":"abc"}])"},
                    UnwrapCase{"Malformed", R"({"payload":"abc")", R"({"payload":"abc")"},
                    UnwrapCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<UnwrapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zubrik::broker
