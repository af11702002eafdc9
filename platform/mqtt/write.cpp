// Writing packets. Each kind lists its body fields once, as a template over a
// sink: the size sink measures and checks them, the append sink writes them,
// so a packet is measured, reserved once and written without temporaries.
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/mqtt/codec.h"
#include "platform/mqtt/wire.h"

namespace zubrik::mqtt {
namespace {

std::string kindPrefix(PacketType kind) { return std::string(wire::KindName(kind)) + ": "; }

// Adds up the body size and keeps the first field that cannot be framed.
class SizeSink {
 public:
  explicit SizeSink(PacketType kind) : kind_(kind) {}

  void Byte(std::uint8_t) { size_ += 1; }
  void Uint16(std::uint16_t) { size_ += 2; }
  void String(std::string_view value, std::string_view field) {
    if (value.size() > wire::kMaxStringLength && !error_) {
      error_ = Error(kindPrefix(kind_) + std::string(field) + " is longer than " +
                     std::to_string(wire::kMaxStringLength) + " bytes");
    }
    size_ += 2 + value.size();
  }
  void Raw(std::string_view bytes) { size_ += bytes.size(); }
  // A condition of the record as a whole; false stops the body's fields.
  bool Require(bool holds, std::string_view what) {
    if (!holds && !error_) error_ = Error(kindPrefix(kind_) + std::string(what));
    return holds;
  }

  std::size_t size() const { return size_; }
  const Error& error() const { return error_; }

 private:
  PacketType kind_;
  std::size_t size_ = 0;
  Error error_;
};

// Appends the fields; the size sink has checked them already.
class AppendSink {
 public:
  explicit AppendSink(std::string& out) : out_(out) {}

  void Byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void Uint16(std::uint16_t value) {
    Byte(static_cast<std::uint8_t>(value >> wire::kByteBits));
    Byte(static_cast<std::uint8_t>(value & wire::kLowByte));
  }
  void String(std::string_view value, std::string_view) {
    Uint16(static_cast<std::uint16_t>(value.size()));
    Raw(value);
  }
  void Raw(std::string_view bytes) { out_.append(bytes); }
  bool Require(bool, std::string_view) { return true; }

 private:
  std::string& out_;
};

// Bodies that are only a packet identifier, or nothing.
struct IdentifierBody {
  std::uint16_t messageID;
};
struct EmptyBody {};

template <class Sink>
void fields(const ConnectPacket& p, Sink& s) {
  std::uint8_t flags = (p.willQos & wire::kQosMask) << wire::kWillQosShift;
  if (p.usernameFlag) flags |= wire::kUsernameFlag;
  if (p.passwordFlag) flags |= wire::kPasswordFlag;
  if (p.willRetain) flags |= wire::kWillRetainFlag;
  if (p.willFlag) flags |= wire::kWillFlag;
  if (p.cleanSession) flags |= wire::kCleanSessionFlag;
  flags |= p.reservedBit & wire::kReservedFlag;

  s.String(p.protocolName, "protocol name");
  s.Byte(p.protocolVersion);
  s.Byte(flags);
  s.Uint16(p.keepalive);
  s.String(p.clientIdentifier, "client identifier");
  if (p.willFlag) {
    s.String(p.willTopic, "will topic");
    s.String(p.willMessage, "will message");
  }
  if (p.usernameFlag) s.String(p.username, "user name");
  if (p.passwordFlag) s.String(p.password, "password");
}

template <class Sink>
void fields(const ConnackPacket& p, Sink& s) {
  s.Byte(p.sessionPresent ? wire::kSessionPresentFlag : 0);
  s.Byte(p.returnCode);
}

template <class Sink>
void fields(const PublishView& p, Sink& s) {
  s.String(p.topicName, "topic name");
  if ((p.qos & wire::kQosMask) != 0) s.Uint16(p.messageID);
  s.Raw(p.payload);
}

template <class Sink>
void fields(const SubscribePacket& p, Sink& s) {
  if (!s.Require(p.topics.size() == p.qoss.size(),
                 "the topic filters and requested QoS values differ in number")) {
    return;
  }
  s.Uint16(p.messageID);
  for (std::size_t i = 0; i < p.topics.size(); ++i) {
    s.String(p.topics[i], "topic filter");
    s.Byte(p.qoss[i]);
  }
}

template <class Sink>
void fields(const SubackPacket& p, Sink& s) {
  s.Uint16(p.messageID);
  for (const std::uint8_t code : p.returnCodes) s.Byte(code);
}

template <class Sink>
void fields(const UnsubscribePacket& p, Sink& s) {
  s.Uint16(p.messageID);
  for (const std::string_view topic : p.topics) s.String(topic, "topic filter");
}

template <class Sink>
void fields(const IdentifierBody& p, Sink& s) {
  s.Uint16(p.messageID);
}

template <class Sink>
void fields(const EmptyBody&, Sink&) {}

std::uint8_t firstByte(PacketType type, bool dup, std::uint8_t qos, bool retain) {
  std::uint8_t byte =
      static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << wire::kTypeShift);
  if (dup) byte |= wire::kDupBit;
  byte |= (qos & wire::kQosMask) << wire::kQosShift;
  if (retain) byte |= wire::kRetainBit;
  return byte;
}

std::size_t lengthBytes(std::size_t remaining) {
  std::size_t count = 1;
  while (remaining > wire::kLengthValueMask) {
    remaining >>= wire::kLengthShift;
    ++count;
  }
  return count;
}

void appendLength(std::size_t remaining, std::string& out) {
  do {
    auto byte = static_cast<std::uint8_t>(remaining & wire::kLengthValueMask);
    remaining >>= wire::kLengthShift;
    if (remaining != 0) byte |= wire::kLengthContinue;
    out.push_back(static_cast<char>(byte));
  } while (remaining != 0);
}

// The remaining length of `body`, or why it cannot be framed.
template <class Body>
Result<std::size_t> measure(PacketType kind, const Body& body) {
  SizeSink size(kind);
  fields(body, size);
  if (size.error()) return {0, size.error()};
  if (size.size() > kMaxRemainingLength) {
    return {0, Error(kindPrefix(kind) + "remaining length " + std::to_string(size.size()) +
                     " exceeds the protocol maximum of " + std::to_string(kMaxRemainingLength))};
  }
  return {size.size(), {}};
}

template <class Body>
Error encodeBody(PacketType kind, std::uint8_t first, const Body& body, std::string& out) {
  const auto [remaining, error] = measure(kind, body);
  if (error) return error;
  out.reserve(out.size() + 1 + lengthBytes(remaining) + remaining);
  out.push_back(static_cast<char>(first));
  appendLength(remaining, out);
  AppendSink sink(out);
  fields(body, sink);
  return {};
}

PublishView viewOf(const PublishPacket& p) {
  return PublishView{p.topicName,  p.payload,       p.header.qos,
                     p.header.dup, p.header.retain, p.messageID};
}

// Encodes `packet` as the record type T that its kind names. A record whose
// header names another kind (a header copied from another packet) is refused
// rather than read as the wrong type.
template <class T, class MakeBody>
Error encodeAs(const ControlPacket& packet, std::string& out, MakeBody makeBody) {
  const FixedHeader& h = packet.header;
  if (typeid(packet) != typeid(T)) {
    return Error(kindPrefix(h.messageType) + "the record is not a " +
                 std::string(TypeName(h.messageType)));
  }
  const auto& record = static_cast<const T&>(packet);
  return encodeBody(h.messageType, firstByte(h.messageType, h.dup, h.qos, h.retain),
                    makeBody(record), out);
}

template <class T>
Error encodeRecord(const ControlPacket& packet, std::string& out) {
  return encodeAs<T>(packet, out, [](const T& record) -> const T& { return record; });
}

template <class T>
Error encodeIdentifier(const ControlPacket& packet, std::string& out) {
  return encodeAs<T>(packet, out, [](const T& record) { return IdentifierBody{record.messageID}; });
}

template <class T>
Error encodeEmpty(const ControlPacket& packet, std::string& out) {
  return encodeAs<T>(packet, out, [](const T&) { return EmptyBody{}; });
}

}  // namespace

Error Encode(const PublishView& publish, std::string& out) {
  return encodeBody(PacketType::PUBLISH,
                    firstByte(PacketType::PUBLISH, publish.dup, publish.qos, publish.retain),
                    publish, out);
}

Result<std::size_t> EncodedSize(const PublishView& publish) {
  const auto [remaining, error] = measure(PacketType::PUBLISH, publish);
  if (error) return {0, error};
  return {1 + lengthBytes(remaining) + remaining, {}};
}

Error Encode(const ControlPacket& packet, std::string& out) {
  switch (packet.type()) {
    case PacketType::CONNECT:
      return encodeRecord<ConnectPacket>(packet, out);
    case PacketType::CONNACK:
      return encodeRecord<ConnackPacket>(packet, out);
    case PacketType::PUBLISH:
      return encodeAs<PublishPacket>(packet, out, viewOf);
    case PacketType::PUBACK:
      return encodeIdentifier<PubackPacket>(packet, out);
    case PacketType::PUBREC:
      return encodeIdentifier<PubrecPacket>(packet, out);
    case PacketType::PUBREL:
      return encodeIdentifier<PubrelPacket>(packet, out);
    case PacketType::PUBCOMP:
      return encodeIdentifier<PubcompPacket>(packet, out);
    case PacketType::SUBSCRIBE:
      return encodeRecord<SubscribePacket>(packet, out);
    case PacketType::SUBACK:
      return encodeRecord<SubackPacket>(packet, out);
    case PacketType::UNSUBSCRIBE:
      return encodeRecord<UnsubscribePacket>(packet, out);
    case PacketType::UNSUBACK:
      return encodeIdentifier<UnsubackPacket>(packet, out);
    case PacketType::PINGREQ:
      return encodeEmpty<PingreqPacket>(packet, out);
    case PacketType::PINGRESP:
      return encodeEmpty<PingrespPacket>(packet, out);
    case PacketType::DISCONNECT:
      return encodeEmpty<DisconnectPacket>(packet, out);
  }
  return Error("cannot encode packet type " + std::to_string(static_cast<unsigned>(packet.type())));
}

Result<std::string> Encode(const ControlPacket& packet) {
  std::string out;
  Error error = Encode(packet, out);
  return {std::move(out), std::move(error)};
}

}  // namespace zubrik::mqtt
