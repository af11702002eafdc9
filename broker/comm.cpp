#include "broker/comm.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/json/escape.h"
#include "platform/json/member.h"
#include "platform/mqtt/codec.h"
#include "platform/random/random.h"

namespace zubrik::broker {
namespace {

constexpr std::string_view kPayloadMember = "payload";
constexpr std::string_view kEnvelopeStart = R"({"message_id":)";
constexpr std::string_view kEnvelopePayload = R"(,"payload":)";
// Quotes and the closing brace around the two strings.
constexpr std::size_t kEnvelopeExtra = 5;

}  // namespace

Result<net::Bytes> encodeCopy(std::string_view topic, std::string_view payload, bool retain) {
  const mqtt::PublishView copy{.topicName = topic, .payload = payload, .retain = retain};
  auto bytes = std::make_shared<std::string>();
  if (Error err = mqtt::Encode(copy, *bytes)) return {nullptr, std::move(err)};
  return {std::move(bytes), {}};
}

Result<std::string> GenUniqueId() { return random::NewUUID(); }

std::string_view unwrapPayload(std::string_view payload, std::string& scratch) {
  const auto member = json::FindMember(payload, kPayloadMember);
  return member ? json::Text(*member, scratch) : payload;
}

Result<net::Bytes> wrapPublishPacket(const mqtt::PublishPacket& packet) {
  auto [id, err] = GenUniqueId();
  if (err) return {nullptr, std::move(err)};
  std::string envelope;
  envelope.reserve(kEnvelopeStart.size() + id.size() + kEnvelopePayload.size() +
                   packet.payload.size() + kEnvelopeExtra);
  envelope.append(kEnvelopeStart);
  json::AppendQuoted(envelope, id, json::Escape::HTMLSafe);
  envelope.append(kEnvelopePayload);
  json::AppendQuoted(envelope, packet.payload, json::Escape::HTMLSafe);
  envelope.push_back('}');
  return encodeCopy(packet.topicName, envelope);
}

Result<net::Bytes> unWrapPublishPacket(const mqtt::PublishPacket& packet) {
  std::string scratch;
  return encodeCopy(packet.topicName, unwrapPayload(packet.payload, scratch));
}

}  // namespace zubrik::broker
