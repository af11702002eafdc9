// MQTT 3.1.1 control packet records. The codec (codec.h) reads them from bytes
// and writes them back; the broker and the stores share them by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/filter_list.h"
#include "platform/text/shared_text.h"

namespace zubrik::mqtt {

enum class PacketType : std::uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

struct FixedHeader {
  PacketType messageType{};
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::uint32_t remainingLength = 0;
};

// Fixed-header QoS bits that PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry
// (flags 0x2); their records start with it, a parsed record keeps what arrived.
inline constexpr std::uint8_t kRequestFlagsQos = 1;

// Common base of every packet record; `header.messageType` tells the kind and
// must name the record's own type: the codec refuses to write a record whose
// header was copied from a packet of another kind.
struct ControlPacket {
  FixedHeader header;

  explicit ControlPacket(PacketType type) { header.messageType = type; }
  virtual ~ControlPacket() = default;
  ControlPacket(const ControlPacket&) = default;
  ControlPacket& operator=(const ControlPacket&) = default;

  PacketType type() const noexcept { return header.messageType; }
};

struct ConnectPacket : ControlPacket {
  ConnectPacket() : ControlPacket(PacketType::CONNECT) {}
  std::string protocolName;
  std::uint8_t protocolVersion = 0;
  bool cleanSession = false;
  bool willFlag = false;
  std::uint8_t willQos = 0;
  bool willRetain = false;
  bool usernameFlag = false;
  bool passwordFlag = false;
  std::uint8_t reservedBit = 0;
  std::uint16_t keepalive = 0;
  // Shared: the connection's record, its registry entry and its session
  // record keep this very text.
  text::SharedText clientIdentifier;
  std::string willTopic;
  std::string willMessage;
  std::string username;
  std::string password;
};

struct ConnackPacket : ControlPacket {
  ConnackPacket() : ControlPacket(PacketType::CONNACK) {}
  bool sessionPresent = false;
  std::uint8_t returnCode = 0;
};

struct PublishPacket : ControlPacket {
  PublishPacket() : ControlPacket(PacketType::PUBLISH) {}
  std::string topicName;
  std::uint16_t messageID = 0;
  std::string payload;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK carry only a packet identifier.
struct PubackPacket : ControlPacket {
  PubackPacket() : ControlPacket(PacketType::PUBACK) {}
  std::uint16_t messageID = 0;
};
struct PubrecPacket : ControlPacket {
  PubrecPacket() : ControlPacket(PacketType::PUBREC) {}
  std::uint16_t messageID = 0;
};
struct PubrelPacket : ControlPacket {
  PubrelPacket() : ControlPacket(PacketType::PUBREL) { header.qos = kRequestFlagsQos; }
  std::uint16_t messageID = 0;
};
struct PubcompPacket : ControlPacket {
  PubcompPacket() : ControlPacket(PacketType::PUBCOMP) {}
  std::uint16_t messageID = 0;
};

struct SubscribePacket : ControlPacket {
  SubscribePacket() : ControlPacket(PacketType::SUBSCRIBE) { header.qos = kRequestFlagsQos; }
  std::uint16_t messageID = 0;
  FilterList topics;               // filters, in packet order
  std::vector<std::uint8_t> qoss;  // requested QoS of each filter
};

struct SubackPacket : ControlPacket {
  SubackPacket() : ControlPacket(PacketType::SUBACK) {}
  std::uint16_t messageID = 0;
  std::vector<std::uint8_t> returnCodes;
};

struct UnsubscribePacket : ControlPacket {
  UnsubscribePacket() : ControlPacket(PacketType::UNSUBSCRIBE) { header.qos = kRequestFlagsQos; }
  std::uint16_t messageID = 0;
  FilterList topics;
};

struct UnsubackPacket : ControlPacket {
  UnsubackPacket() : ControlPacket(PacketType::UNSUBACK) {}
  std::uint16_t messageID = 0;
};

struct PingreqPacket : ControlPacket {
  PingreqPacket() : ControlPacket(PacketType::PINGREQ) {}
};
struct PingrespPacket : ControlPacket {
  PingrespPacket() : ControlPacket(PacketType::PINGRESP) {}
};
struct DisconnectPacket : ControlPacket {
  DisconnectPacket() : ControlPacket(PacketType::DISCONNECT) {}
};

using PacketPtr = std::shared_ptr<ControlPacket>;
using PublishPtr = std::shared_ptr<const PublishPacket>;

}  // namespace zubrik::mqtt
