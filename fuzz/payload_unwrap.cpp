// The copies that routing makes of a PUBLISH: the plain copy reads back as a
// QoS 0 PUBLISH carrying the unwrapped payload; the "root" copy reads back
// as an envelope whose "payload" member is the payload itself (where that
// is valid UTF-8, which the escaper keeps) next to a fresh identifier.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/comm.h"
#include "fuzz/check.h"
#include "platform/json/member.h"
#include "platform/mqtt/codec.h"

using namespace zubrik;

namespace {

constexpr std::size_t kUuidSize = 36;

// The PUBLISH that a routed copy's bytes read back to.
mqtt::PublishPtr readCopy(const net::Bytes& bytes) {
  FUZZ_CHECK(bytes != nullptr);
  const mqtt::ParseResult r = mqtt::Parse(*bytes);
  FUZZ_CHECK(r.status == mqtt::ParseStatus::Packet && r.consumed == bytes->size());
  FUZZ_CHECK(r.packet->type() == mqtt::PacketType::PUBLISH);
  auto copy = std::static_pointer_cast<const mqtt::PublishPacket>(r.packet);
  FUZZ_CHECK(copy->header.qos == 0 && !copy->header.retain && !copy->header.dup);
  FUZZ_CHECK(copy->topicName == "t/x");
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mqtt::PublishPacket packet;
  packet.topicName = "t/x";
  packet.header.qos = 1;
  packet.messageID = 1;
  packet.payload.assign(reinterpret_cast<const char*>(data), size);

  std::string scratch;
  const std::string_view unwrapped = broker::unwrapPayload(packet.payload, scratch);
  const auto [plain, plainErr] = broker::unWrapPublishPacket(packet);
  FUZZ_CHECK(!plainErr);
  FUZZ_CHECK(readCopy(plain)->payload == unwrapped);
  if (!json::FindMember(packet.payload, "payload")) FUZZ_CHECK(unwrapped == packet.payload);

  const auto [wrapped, wrapErr] = broker::wrapPublishPacket(packet);
  FUZZ_CHECK(!wrapErr);
  const mqtt::PublishPtr envelope = readCopy(wrapped);
  const auto id = json::FindMember(envelope->payload, "message_id");
  FUZZ_CHECK(id && id->kind == json::Kind::String && id->raw.size() == kUuidSize + 2);
  const auto inner = json::FindMember(envelope->payload, "payload");
  FUZZ_CHECK(inner && inner->kind == json::Kind::String);
  if (simdjson::validate_utf8(packet.payload.data(), packet.payload.size())) {
    FUZZ_CHECK(json::Text(*inner, scratch) == packet.payload);
  }
  return 0;
}
