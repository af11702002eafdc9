// Packet kinds by value: their names, empty records, and the log line of a
// SUBSCRIBE.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mqtt/codec.h"
#include "platform/mqtt/wire.h"

namespace zubrik::mqtt {
namespace {

struct KindNames {
  std::string_view kind;    // the protocol's name of the kind
  std::string_view record;  // the name of its record type
};

// Indexed by packet type value; 0 and 15 are reserved and name nothing.
constexpr std::array<KindNames, wire::kLastType + 2> kNames{{
    {},
    {"CONNECT", "ConnectPacket"},
    {"CONNACK", "ConnackPacket"},
    {"PUBLISH", "PublishPacket"},
    {"PUBACK", "PubackPacket"},
    {"PUBREC", "PubrecPacket"},
    {"PUBREL", "PubrelPacket"},
    {"PUBCOMP", "PubcompPacket"},
    {"SUBSCRIBE", "SubscribePacket"},
    {"SUBACK", "SubackPacket"},
    {"UNSUBSCRIBE", "UnsubscribePacket"},
    {"UNSUBACK", "UnsubackPacket"},
    {"PINGREQ", "PingreqPacket"},
    {"PINGRESP", "PingrespPacket"},
    {"DISCONNECT", "DisconnectPacket"},
    {},
}};

const KindNames& namesOf(PacketType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kNames.size() ? kNames[index] : kNames.front();
}

std::string_view boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view wire::KindName(PacketType type) { return namesOf(type).kind; }

std::string_view TypeName(PacketType type) { return namesOf(type).record; }

PacketPtr NewControlPacket(PacketType type) {
  switch (type) {
    case PacketType::CONNECT:
      return std::make_shared<ConnectPacket>();
    case PacketType::CONNACK:
      return std::make_shared<ConnackPacket>();
    case PacketType::PUBLISH:
      return std::make_shared<PublishPacket>();
    case PacketType::PUBACK:
      return std::make_shared<PubackPacket>();
    case PacketType::PUBREC:
      return std::make_shared<PubrecPacket>();
    case PacketType::PUBREL:
      return std::make_shared<PubrelPacket>();
    case PacketType::PUBCOMP:
      return std::make_shared<PubcompPacket>();
    case PacketType::SUBSCRIBE:
      return std::make_shared<SubscribePacket>();
    case PacketType::SUBACK:
      return std::make_shared<SubackPacket>();
    case PacketType::UNSUBSCRIBE:
      return std::make_shared<UnsubscribePacket>();
    case PacketType::UNSUBACK:
      return std::make_shared<UnsubackPacket>();
    case PacketType::PINGREQ:
      return std::make_shared<PingreqPacket>();
    case PacketType::PINGRESP:
      return std::make_shared<PingrespPacket>();
    case PacketType::DISCONNECT:
      return std::make_shared<DisconnectPacket>();
  }
  return nullptr;
}

std::string ToString(const SubscribePacket& packet) {
  const FixedHeader& h = packet.header;
  std::string text(wire::KindName(PacketType::SUBSCRIBE));
  text += ": dup: ";
  text += boolText(h.dup);
  text += " qos: " + std::to_string(h.qos);
  text += " retain: ";
  text += boolText(h.retain);
  text += " rLength: " + std::to_string(h.remainingLength);
  text += " MessageID: " + std::to_string(packet.messageID);
  text += " topics: [";
  for (std::size_t i = 0; i < packet.topics.size(); ++i) {
    if (i != 0) text += ' ';
    text += packet.topics[i];
  }
  text += ']';
  return text;
}

}  // namespace zubrik::mqtt
