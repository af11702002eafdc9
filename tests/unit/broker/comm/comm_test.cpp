#include "broker/comm.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "platform/mqtt/codec.h"

namespace zubrik::broker {
namespace {

// The text form of a version 4 UUID: lower-case hexadecimal digits in groups
// of 8-4-4-4-12, the version digit 4 and a variant digit of 8, 9, a or b.
// (Checked by hand: std::regex trips GCC 12's -Wmaybe-uninitialized in
// sanitizer builds.)
bool isUUID(std::string_view id) {
  constexpr std::size_t kLength = 36;
  constexpr std::size_t kVersionAt = 14;
  constexpr std::size_t kVariantAt = 19;
  if (id.size() != kLength) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[kVersionAt] == '4' &&
         std::string_view("89ab").find(id[kVariantAt]) != std::string_view::npos;
}

// The message identifier of an envelope whose payload is `payload`, or
// nothing when `envelope` has another form.
std::optional<std::string> envelopeId(std::string_view envelope, std::string_view payload) {
  constexpr std::string_view kStart = R"({"message_id":")";
  const std::string end = R"(","payload":")" + std::string(payload) + R"("})";
  if (!envelope.starts_with(kStart) || !envelope.ends_with(end)) return std::nullopt;
  return std::string(envelope.substr(kStart.size(), envelope.size() - kStart.size() - end.size()));
}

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
    EXPECT_TRUE(isUUID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100U);
}

TEST(WrapPublishPacket, EnvelopeWithFreshIdentifier) {
  const auto packet = received("hello");
  const std::string first = copyPayload(wrapPublishPacket(packet));
  const std::string second = copyPayload(wrapPublishPacket(packet));

  const auto id1 = envelopeId(first, "hello");
  const auto id2 = envelopeId(second, "hello");
  ASSERT_TRUE(id1) << first;
  ASSERT_TRUE(id2) << second;
  EXPECT_TRUE(isUUID(*id1)) << *id1;
  EXPECT_NE(*id1, *id2);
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
