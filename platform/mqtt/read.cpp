// Reading packets: the fixed header first, then the body of its kind, only
// once every byte of the packet is in the input.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mqtt/codec.h"
#include "platform/mqtt/wire.h"

namespace zubrik::mqtt {
namespace {

// Reads the fields of one packet body in order. The first field that runs
// past the end records the error and every later read does nothing, so a
// decoder reads all its fields and the caller checks once.
class BodyReader {
 public:
  BodyReader(PacketType kind, std::string_view body) : kind_(kind), body_(body) {}

  void Byte(std::uint8_t& value, std::string_view field) {
    if (!Has(1, field)) return;
    value = At(0);
    pos_ += 1;
  }

  void Uint16(std::uint16_t& value, std::string_view field) {
    if (!Has(2, field)) return;
    value = static_cast<std::uint16_t>((At(0) << wire::kByteBits) | At(1));
    pos_ += 2;
  }

  // A string or binary field: a two-byte length, then that many bytes.
  void String(std::string& value, std::string_view field) {
    if (const auto bytes = Field(field)) value.assign(*bytes);
  }
  void String(text::SharedText& value, std::string_view field) {
    if (const auto bytes = Field(field)) value = text::SharedText(*bytes);
  }
  // One more filter of a list.
  void String(FilterList& list, std::string_view field) {
    if (const auto bytes = Field(field)) list.push_back(*bytes);
  }

  // Everything not read yet (a PUBLISH payload, SUBACK return codes).
  std::string_view Rest() {
    if (error_) return {};
    const std::string_view rest = body_.substr(pos_);
    pos_ = body_.size();
    return rest;
  }

  bool AtEnd() const { return error_ || pos_ == body_.size(); }
  std::string_view Body() const { return body_; }
  const Error& error() const { return error_; }

 private:
  // The bytes of a string field, or none when the body ends first.
  std::optional<std::string_view> Field(std::string_view field) {
    std::uint16_t length = 0;
    Uint16(length, field);
    if (!Has(length, field)) return std::nullopt;
    const std::string_view bytes = body_.substr(pos_, length);
    pos_ += length;
    return bytes;
  }

  bool Has(std::size_t count, std::string_view field) {
    if (error_) return false;
    if (body_.size() - pos_ >= count) return true;
    error_ = Error(std::string(wire::KindName(kind_)) + ": packet too short for its " +
                   std::string(field));
    return false;
  }

  std::uint8_t At(std::size_t offset) const {
    return static_cast<std::uint8_t>(body_[pos_ + offset]);
  }

  PacketType kind_;
  std::string_view body_;
  std::size_t pos_ = 0;
  Error error_;
};

constexpr std::string_view kPacketIdentifier = "packet identifier";

void decodeBody(ConnectPacket& p, BodyReader& r) {
  std::uint8_t flags = 0;
  r.String(p.protocolName, "protocol name");
  r.Byte(p.protocolVersion, "protocol level");
  r.Byte(flags, "connect flags");
  r.Uint16(p.keepalive, "keep alive");
  r.String(p.clientIdentifier, "client identifier");

  p.usernameFlag = (flags & wire::kUsernameFlag) != 0;
  p.passwordFlag = (flags & wire::kPasswordFlag) != 0;
  p.willRetain = (flags & wire::kWillRetainFlag) != 0;
  p.willQos = (flags >> wire::kWillQosShift) & wire::kQosMask;
  p.willFlag = (flags & wire::kWillFlag) != 0;
  p.cleanSession = (flags & wire::kCleanSessionFlag) != 0;
  p.reservedBit = flags & wire::kReservedFlag;

  // The flags decide which optional fields follow.
  if (p.willFlag) {
    r.String(p.willTopic, "will topic");
    r.String(p.willMessage, "will message");
  }
  if (p.usernameFlag) r.String(p.username, "user name");
  if (p.passwordFlag) r.String(p.password, "password");
}

void decodeBody(ConnackPacket& p, BodyReader& r) {
  std::uint8_t ackFlags = 0;
  r.Byte(ackFlags, "acknowledge flags");
  r.Byte(p.returnCode, "return code");
  p.sessionPresent = (ackFlags & wire::kSessionPresentFlag) != 0;
}

void decodeBody(PublishPacket& p, BodyReader& r) {
  r.String(p.topicName, "topic name");
  // Every QoS but 0 carries an identifier, the invalid QoS 3 included.
  if (p.header.qos != 0) r.Uint16(p.messageID, kPacketIdentifier);
  p.payload.assign(r.Rest());
}

void decodeBody(PubackPacket& p, BodyReader& r) { r.Uint16(p.messageID, kPacketIdentifier); }
void decodeBody(PubrecPacket& p, BodyReader& r) { r.Uint16(p.messageID, kPacketIdentifier); }
void decodeBody(PubrelPacket& p, BodyReader& r) { r.Uint16(p.messageID, kPacketIdentifier); }
void decodeBody(PubcompPacket& p, BodyReader& r) { r.Uint16(p.messageID, kPacketIdentifier); }
void decodeBody(UnsubackPacket& p, BodyReader& r) { r.Uint16(p.messageID, kPacketIdentifier); }

// The filters of a SUBSCRIBE or UNSUBSCRIBE, each a length-prefixed string
// followed by `trailer` bytes, starting `from` bytes into `body`: counted
// first, so that the lists are made at their exact size rather than grown
// by doubling. An entry that runs past the end counts, so that decoding
// then reports it.
struct FilterCount {
  std::size_t entries = 0;
  std::size_t bytes = 0;  // of the filters themselves
};
FilterCount countFilters(std::string_view body, std::size_t from, std::size_t trailer) {
  FilterCount count;
  for (std::size_t pos = from; pos + 2 <= body.size(); ++count.entries) {
    const std::size_t length = (static_cast<std::uint8_t>(body[pos]) << wire::kByteBits) |
                               static_cast<std::uint8_t>(body[pos + 1]);
    count.bytes += std::min(length, body.size() - pos - 2);
    pos += 2 + length + trailer;
  }
  return count;
}

// The identifier that opens a SUBSCRIBE or UNSUBSCRIBE.
constexpr std::size_t kPacketIdentifierBytes = 2;

// A SUBSCRIBE may list no filter at all; the broker answers it with an empty
// SUBACK. Requested QoS bytes are kept whole, reserved bits included.
void decodeBody(SubscribePacket& p, BodyReader& r) {
  const FilterCount count = countFilters(r.Body(), kPacketIdentifierBytes, 1);
  p.topics.reserve(count.entries, count.bytes);
  p.qoss.reserve(count.entries);
  r.Uint16(p.messageID, kPacketIdentifier);
  while (!r.AtEnd()) {
    r.String(p.topics, "topic filter");
    r.Byte(p.qoss.emplace_back(), "requested QoS");
  }
}

void decodeBody(SubackPacket& p, BodyReader& r) {
  r.Uint16(p.messageID, kPacketIdentifier);
  const std::string_view codes = r.Rest();
  p.returnCodes.assign(codes.begin(), codes.end());
}

void decodeBody(UnsubscribePacket& p, BodyReader& r) {
  const FilterCount count = countFilters(r.Body(), kPacketIdentifierBytes, 0);
  p.topics.reserve(count.entries, count.bytes);
  r.Uint16(p.messageID, kPacketIdentifier);
  while (!r.AtEnd()) r.String(p.topics, "topic filter");
}

void decodeBody(PingreqPacket&, BodyReader&) {}
void decodeBody(PingrespPacket&, BodyReader&) {}
void decodeBody(DisconnectPacket&, BodyReader&) {}

template <class T>
PacketPtr decodeAs(const FixedHeader& header, BodyReader& reader) {
  auto packet = std::make_shared<T>();
  packet->header = header;
  decodeBody(*packet, reader);
  return packet;
}

PacketPtr decode(const FixedHeader& header, BodyReader& reader) {
  switch (header.messageType) {
    case PacketType::CONNECT:
      return decodeAs<ConnectPacket>(header, reader);
    case PacketType::CONNACK:
      return decodeAs<ConnackPacket>(header, reader);
    case PacketType::PUBLISH:
      return decodeAs<PublishPacket>(header, reader);
    case PacketType::PUBACK:
      return decodeAs<PubackPacket>(header, reader);
    case PacketType::PUBREC:
      return decodeAs<PubrecPacket>(header, reader);
    case PacketType::PUBREL:
      return decodeAs<PubrelPacket>(header, reader);
    case PacketType::PUBCOMP:
      return decodeAs<PubcompPacket>(header, reader);
    case PacketType::SUBSCRIBE:
      return decodeAs<SubscribePacket>(header, reader);
    case PacketType::SUBACK:
      return decodeAs<SubackPacket>(header, reader);
    case PacketType::UNSUBSCRIBE:
      return decodeAs<UnsubscribePacket>(header, reader);
    case PacketType::UNSUBACK:
      return decodeAs<UnsubackPacket>(header, reader);
    case PacketType::PINGREQ:
      return decodeAs<PingreqPacket>(header, reader);
    case PacketType::PINGRESP:
      return decodeAs<PingrespPacket>(header, reader);
    case PacketType::DISCONNECT:
      return decodeAs<DisconnectPacket>(header, reader);
  }
  return nullptr;  // unreachable: Parse admits only the fourteen kinds
}

ParseResult malformed(std::string text) {
  ParseResult result;
  result.status = ParseStatus::Malformed;
  result.error = Error(std::move(text));
  return result;
}

}  // namespace

ParseResult Parse(std::string_view input, std::uint32_t maxRemaining) {
  ParseResult result;  // NeedMore until the whole packet is in
  if (input.empty()) return result;

  const auto first = static_cast<std::uint8_t>(input[0]);
  const std::uint8_t type = first >> wire::kTypeShift;
  if (type < wire::kFirstType || type > wire::kLastType) {
    return malformed("packet type " + std::to_string(type) + " is reserved");
  }

  std::uint32_t remaining = 0;
  std::size_t headerSize = 0;
  for (std::size_t i = 0; i < wire::kMaxLengthBytes && headerSize == 0; ++i) {
    if (input.size() <= 1 + i) return result;
    const auto byte = static_cast<std::uint8_t>(input[1 + i]);
    remaining |= static_cast<std::uint32_t>(byte & wire::kLengthValueMask)
                 << (wire::kLengthShift * i);
    if ((byte & wire::kLengthContinue) == 0) headerSize = 2 + i;
  }
  if (headerSize == 0) return malformed("remaining length needs more than four bytes");
  if (remaining > maxRemaining) {
    return malformed("remaining length " + std::to_string(remaining) + " exceeds the limit of " +
                     std::to_string(maxRemaining));
  }

  const std::size_t total = headerSize + remaining;
  if (input.size() < total) {
    result.needed = total;
    return result;
  }

  FixedHeader header;
  header.messageType = static_cast<PacketType>(type);
  header.dup = (first & wire::kDupBit) != 0;
  header.qos = (first >> wire::kQosShift) & wire::kQosMask;
  header.retain = (first & wire::kRetainBit) != 0;
  header.remainingLength = remaining;

  BodyReader reader(header.messageType, input.substr(headerSize, remaining));
  PacketPtr packet = decode(header, reader);
  if (reader.error()) return malformed(reader.error().text());

  result.status = ParseStatus::Packet;
  result.packet = std::move(packet);
  result.consumed = total;
  return result;
}

}  // namespace zubrik::mqtt
