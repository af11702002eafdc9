#include "platform/mqtt/codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/unit/platform/mqtt/corpus.h"

namespace zubrik::mqtt {
namespace {

using testing::Bytes;
using testing::Canonical;
using testing::CanonicalPackets;
using testing::FixedHeaderSize;

template <class T>
std::shared_ptr<T> ParseAs(const std::string& bytes) {
  ParseResult r = Parse(bytes);
  EXPECT_EQ(r.status, ParseStatus::Packet) << r.error.text();
  EXPECT_EQ(r.consumed, bytes.size());
  return std::dynamic_pointer_cast<T>(r.packet);
}

std::string EncodeOk(const ControlPacket& packet) {
  auto [bytes, error] = Encode(packet);
  EXPECT_FALSE(error) << error.text();
  return bytes;
}

TEST(Codec, EveryKindRoundTrips) {
  for (const auto& c : CanonicalPackets()) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.bytes);
    ASSERT_EQ(r.status, ParseStatus::Packet) << r.error.text();
    ASSERT_NE(r.packet, nullptr);
    EXPECT_EQ(r.packet->type(), c.type);
    EXPECT_EQ(r.consumed, c.bytes.size());
    EXPECT_EQ(r.packet->header.remainingLength, c.bytes.size() - FixedHeaderSize(c.bytes));
    EXPECT_EQ(EncodeOk(*r.packet), c.bytes);
  }
}

TEST(Codec, EveryProperPrefixAsksForMore) {
  for (const auto& c : CanonicalPackets()) {
    SCOPED_TRACE(c.name);
    const std::size_t headerSize = FixedHeaderSize(c.bytes);
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      ParseResult r = Parse(std::string_view(c.bytes).substr(0, n));
      ASSERT_EQ(r.status, ParseStatus::NeedMore) << "prefix of " << n << " bytes";
      EXPECT_EQ(r.packet, nullptr);
      EXPECT_EQ(r.needed, n >= headerSize ? c.bytes.size() : 0u) << "prefix of " << n << " bytes";
    }
  }
}

TEST(Codec, ReadsPacketsOneAfterAnother) {
  const std::string stream = Bytes({0xC0, 0x00}) + Bytes({0x40, 0x02, 0x00, 0x07}) + Bytes({0xE0});
  ParseResult first = Parse(stream);
  ASSERT_EQ(first.status, ParseStatus::Packet);
  EXPECT_EQ(first.packet->type(), PacketType::PINGREQ);
  ASSERT_EQ(first.consumed, 2u);

  ParseResult second = Parse(std::string_view(stream).substr(first.consumed));
  ASSERT_EQ(second.status, ParseStatus::Packet);
  EXPECT_EQ(std::static_pointer_cast<PubackPacket>(second.packet)->messageID, 7);

  EXPECT_EQ(Parse(std::string_view(stream).substr(first.consumed + second.consumed)).status,
            ParseStatus::NeedMore);
}

TEST(Codec, MalformedInputIsRejectedWithItsReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"type 0", Bytes({0x00, 0x00}), "packet type 0 is reserved"},
      {"type 15", Bytes({0xF0}), "packet type 15 is reserved"},
      {"fifth length byte", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}),
       "remaining length needs more than four bytes"},
      {"protocol name overruns", Bytes({0x10, 0x03, 0x00, 0x04, 'M'}),
       "CONNECT: packet too short for its protocol name"},
      {"no keep alive", Bytes({0x10, 0x05, 0x00, 0x00, 0x04, 0x02, 0x00}),
       "CONNECT: packet too short for its keep alive"},
      {"no client identifier", Bytes({0x10, 0x06, 0x00, 0x00, 0x04, 0x02, 0x00, 0x3C}),
       "CONNECT: packet too short for its client identifier"},
      {"will flag without will",
       Bytes({0x10, 0x08, 0x00, 0x00, 0x04, 0x06, 0x00, 0x3C, 0x00, 0x00}),
       "CONNECT: packet too short for its will topic"},
      {"will topic without message",
       Bytes({0x10, 0x0B, 0x00, 0x00, 0x04, 0x06, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x01, 't'}),
       "CONNECT: packet too short for its will message"},
      {"user name flag without name",
       Bytes({0x10, 0x08, 0x00, 0x00, 0x04, 0x82, 0x00, 0x3C, 0x00, 0x00}),
       "CONNECT: packet too short for its user name"},
      {"password overruns",
       Bytes({0x10, 0x0B, 0x00, 0x00, 0x04, 0x42, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x02, 'p'}),
       "CONNECT: packet too short for its password"},
      {"connack short", Bytes({0x20, 0x01, 0x00}), "CONNACK: packet too short for its return code"},
      {"topic overruns", Bytes({0x30, 0x03, 0x00, 0x05, 'a'}),
       "PUBLISH: packet too short for its topic name"},
      {"publish without identifier", Bytes({0x32, 0x05, 0x00, 0x03, 'a', '/', 'b'}),
       "PUBLISH: packet too short for its packet identifier"},
      {"puback empty", Bytes({0x40, 0x00}), "PUBACK: packet too short for its packet identifier"},
      {"pubrec short", Bytes({0x50, 0x01, 0x00}),
       "PUBREC: packet too short for its packet identifier"},
      {"pubrel short", Bytes({0x62, 0x01, 0x00}),
       "PUBREL: packet too short for its packet identifier"},
      {"pubcomp empty", Bytes({0x70, 0x00}), "PUBCOMP: packet too short for its packet identifier"},
      {"subscribe short", Bytes({0x82, 0x01, 0x00}),
       "SUBSCRIBE: packet too short for its packet identifier"},
      {"filter overruns", Bytes({0x82, 0x05, 0x00, 0x01, 0x00, 0x05, 'a'}),
       "SUBSCRIBE: packet too short for its topic filter"},
      {"filter without QoS", Bytes({0x82, 0x07, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b'}),
       "SUBSCRIBE: packet too short for its requested QoS"},
      {"suback short", Bytes({0x90, 0x01, 0x00}),
       "SUBACK: packet too short for its packet identifier"},
      {"unsubscribe stray byte", Bytes({0xA2, 0x03, 0x00, 0x01, 0x00}),
       "UNSUBSCRIBE: packet too short for its topic filter"},
      {"unsuback empty", Bytes({0xB0, 0x00}),
       "UNSUBACK: packet too short for its packet identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.bytes);
    ASSERT_EQ(r.status, ParseStatus::Malformed);
    EXPECT_EQ(r.packet, nullptr);
    EXPECT_EQ(r.error.text(), c.error);
  }
}

TEST(Codec, RemainingLengthAboveTheLimitIsRejectedFromTheHeaderAlone) {
  const std::string header = Bytes({0x30, 0xE8, 0x07});  // remaining length 1000, no body yet
  ParseResult over = Parse(header, 999);
  ASSERT_EQ(over.status, ParseStatus::Malformed);
  EXPECT_EQ(over.error.text(), "remaining length 1000 exceeds the limit of 999");

  ParseResult atLimit = Parse(header, 1000);
  EXPECT_EQ(atLimit.status, ParseStatus::NeedMore);
  EXPECT_EQ(atLimit.needed, 1003u);

  ParseResult largest = Parse(Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(largest.status, ParseStatus::NeedMore);
  EXPECT_EQ(largest.needed, 5u + kMaxRemainingLength);
}

// What can be framed is read, even where the protocol would object.
TEST(Codec, AcceptsWhatFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bytes after the identifier", Bytes({0x40, 0x03, 0x00, 0x07, 0xFF})},
      {"pingreq with a body", Bytes({0xC0, 0x01, 0x00})},
      {"length not in fewest bytes", Bytes({0xE0, 0x80, 0x00})},
      {"connect with bytes after its fields",
       Bytes({0x10, 0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3C, 0x00, 0x00, 0xAA})},
      {"subscribe with reserved flags", Bytes({0x80, 0x02, 0x00, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.bytes);
    EXPECT_EQ(r.status, ParseStatus::Packet) << r.error.text();
    EXPECT_EQ(r.consumed, c.bytes.size());
  }
}

TEST(Codec, ConnectFieldsAsSent) {
  const auto connect = ParseAs<ConnectPacket>(Canonical("ConnectEveryFlag"));
  ASSERT_NE(connect, nullptr);
  EXPECT_TRUE(connect->header.dup);
  EXPECT_EQ(connect->protocolName, "MQIsdp");
  EXPECT_EQ(connect->protocolVersion, 3);
  EXPECT_TRUE(connect->usernameFlag);
  EXPECT_TRUE(connect->passwordFlag);
  EXPECT_TRUE(connect->willRetain);
  EXPECT_EQ(connect->willQos, 3);
  EXPECT_TRUE(connect->willFlag);
  EXPECT_TRUE(connect->cleanSession);
  EXPECT_EQ(connect->reservedBit, 1);
  EXPECT_EQ(connect->keepalive, 10);
  EXPECT_EQ(connect->clientIdentifier, "");
  EXPECT_EQ(connect->willTopic, "w/t");
  EXPECT_EQ(connect->willMessage, "bye");
  EXPECT_EQ(connect->username, "u");
  EXPECT_EQ(connect->password, std::string("p\0w", 3));
}

TEST(Codec, ClusterConnectHasTheFixedLayout) {
  ConnectPacket connect;
  connect.cleanSession = true;
  connect.keepalive = 60;
  connect.clientIdentifier = std::string(36, 'i');
  const std::string bytes = EncodeOk(connect);
  ASSERT_EQ(bytes.size(), 46u);
  EXPECT_EQ(bytes.substr(0, 10), Bytes({0x10, 44, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3C, 0x00, 36}));
  EXPECT_EQ(bytes.substr(10), connect.clientIdentifier);
}

TEST(Codec, PublishFieldsAsSent) {
  const auto qos3 = ParseAs<PublishPacket>(Canonical("PublishQos3"));
  ASSERT_NE(qos3, nullptr);
  EXPECT_EQ(qos3->header.qos, 3);
  EXPECT_EQ(qos3->topicName, "+");
  EXPECT_EQ(qos3->messageID, 0x1234);
  EXPECT_EQ(qos3->payload, "x");

  const auto retained = ParseAs<PublishPacket>(Canonical("PublishQos0Retain"));
  ASSERT_NE(retained, nullptr);
  EXPECT_TRUE(retained->header.retain);
  EXPECT_EQ(retained->header.qos, 0);
  EXPECT_EQ(retained->messageID, 0);
  EXPECT_EQ(retained->payload, "hi");
}

TEST(Codec, SubscribeFieldsAndLogLine) {
  const auto subscribe = ParseAs<SubscribePacket>(Canonical("Subscribe"));
  ASSERT_NE(subscribe, nullptr);
  EXPECT_EQ(subscribe->messageID, 5);
  EXPECT_EQ(subscribe->topics, (FilterList{"a/b", "c/#"}));
  EXPECT_EQ(subscribe->qoss, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(
      ToString(*subscribe),
      "SUBSCRIBE: dup: false qos: 1 retain: false rLength: 14 MessageID: 5 topics: [a/b c/#]");

  const auto empty = ParseAs<SubscribePacket>(Canonical("SubscribeNoFilters"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->topics.empty());
  EXPECT_EQ(ToString(*empty),
            "SUBSCRIBE: dup: false qos: 1 retain: false rLength: 2 MessageID: 9 topics: []");
}

// A will is a PUBLISH of QoS 1 or 2 with identifier 0; requests made here
// carry the flags the protocol requires.
TEST(Codec, WritesWhatTheBrokerSends) {
  PublishPacket will;
  will.header.qos = 1;
  will.header.retain = true;
  will.topicName = "w";
  will.payload = "gone";
  EXPECT_EQ(EncodeOk(will), Bytes({0x33, 0x09, 0x00, 0x01, 'w', 0x00, 0x00}) + "gone");

  UnsubscribePacket unsubscribe;
  unsubscribe.topics = {"a", "b/#"};
  EXPECT_EQ(EncodeOk(unsubscribe),
            Bytes({0xA2, 0x0A, 0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x03, 'b', '/', '#'}));

  SubscribePacket subscribe;
  EXPECT_EQ(EncodeOk(subscribe), Bytes({0x82, 0x02, 0x00, 0x00}));
  EXPECT_EQ(EncodeOk(PubrelPacket()), Bytes({0x62, 0x02, 0x00, 0x00}));
}

TEST(Codec, EncodeAppendsToTheCallersBuffer) {
  std::string out = "ab";
  ASSERT_FALSE(Encode(PingrespPacket(), out));
  ASSERT_FALSE(Encode(PublishView{.topicName = "t", .payload = "p"}, out));
  EXPECT_EQ(out, "ab" + Bytes({0xD0, 0x00, 0x30, 0x04, 0x00, 0x01, 't', 'p'}));
}

TEST(Codec, EncodedSizeMatchesTheBytes) {
  for (const std::size_t payload : {0u, 64u, 100u, 20'000u, 2'100'000u}) {
    SCOPED_TRACE(payload);
    const std::string body(payload, 'x');
    const PublishView view{.topicName = "sensors/1", .payload = body, .qos = 1, .messageID = 3};
    std::string out;
    ASSERT_FALSE(Encode(view, out));
    const auto [size, error] = EncodedSize(view);
    ASSERT_FALSE(error);
    EXPECT_EQ(size, out.size());
    ParseResult r = Parse(out);
    ASSERT_EQ(r.status, ParseStatus::Packet);
    EXPECT_EQ(std::static_pointer_cast<PublishPacket>(r.packet)->payload.size(), payload);
  }
}

TEST(Codec, EncodeRefusesWhatCannotBeFramed) {
  PublishPacket longTopic;
  longTopic.topicName = std::string(65'536, 't');
  std::string out = "kept";
  const Error error = Encode(longTopic, out);
  EXPECT_EQ(error.text(), "PUBLISH: topic name is longer than 65535 bytes");
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(EncodedSize(PublishView{.topicName = longTopic.topicName}).error);

  SubscribePacket uneven;
  uneven.topics = {"a", "b"};
  uneven.qoss = {0};
  EXPECT_EQ(Encode(uneven, out).text(),
            "SUBSCRIBE: the topic filters and requested QoS values differ in number");
  EXPECT_EQ(out, "kept");

  PublishPacket copiedHeader;
  copiedHeader.header = ConnectPacket().header;
  EXPECT_EQ(Encode(copiedHeader, out).text(), "CONNECT: the record is not a ConnectPacket");
  EXPECT_EQ(out, "kept");

  ConnectPacket connect;
  connect.usernameFlag = true;
  connect.username = std::string(70'000, 'u');
  auto [bytes, connectError] = Encode(connect);
  EXPECT_EQ(connectError.text(), "CONNECT: user name is longer than 65535 bytes");
  EXPECT_TRUE(bytes.empty());
}

TEST(Codec, KindsHaveRecordsAndNames) {
  const std::pair<PacketType, const char*> kinds[] = {
      {PacketType::CONNECT, "ConnectPacket"},   {PacketType::CONNACK, "ConnackPacket"},
      {PacketType::PUBLISH, "PublishPacket"},   {PacketType::PUBACK, "PubackPacket"},
      {PacketType::PUBREC, "PubrecPacket"},     {PacketType::PUBREL, "PubrelPacket"},
      {PacketType::PUBCOMP, "PubcompPacket"},   {PacketType::SUBSCRIBE, "SubscribePacket"},
      {PacketType::SUBACK, "SubackPacket"},     {PacketType::UNSUBSCRIBE, "UnsubscribePacket"},
      {PacketType::UNSUBACK, "UnsubackPacket"}, {PacketType::PINGREQ, "PingreqPacket"},
      {PacketType::PINGRESP, "PingrespPacket"}, {PacketType::DISCONNECT, "DisconnectPacket"},
  };
  for (const auto& [type, name] : kinds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TypeName(type), name);
    PacketPtr empty = NewControlPacket(type);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->type(), type);
    const std::string bytes = EncodeOk(*empty);
    ParseResult r = Parse(bytes);
    ASSERT_EQ(r.status, ParseStatus::Packet) << r.error.text();
    EXPECT_EQ(r.packet->type(), type);
  }
  for (const auto reserved : {PacketType{0}, PacketType{15}}) {
    EXPECT_EQ(TypeName(reserved), "");
    EXPECT_EQ(NewControlPacket(reserved), nullptr);
  }
}

}  // namespace
}  // namespace zubrik::mqtt
