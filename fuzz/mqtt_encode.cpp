// Packet -> bytes -> packet: a record of any kind with any field values
// writes to bytes that read back, whole and alone, to an equal record; a
// record that cannot be framed (a string over 65535 bytes) is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/mqtt/codec.h"

using namespace zubrik::mqtt;
using zubrik::Error;

namespace {

constexpr std::size_t kMaxField = 300;
constexpr std::size_t kMaxListed = 8;
constexpr std::size_t kTooLong = 0x10000;  // one byte past a string's limit

struct Maker {
  FuzzedDataProvider& in;
  bool tooLong = false;  // a string field was made longer than the limit

  std::string String() {
    std::string s = in.ConsumeRandomLengthString(kMaxField);
    if (in.ConsumeProbability<float>() < 0.01f) {
      s.resize(kTooLong, 'x');
      tooLong = true;
    }
    return s;
  }
  std::uint8_t Byte() { return in.ConsumeIntegral<std::uint8_t>(); }
  std::uint16_t Uint16() { return in.ConsumeIntegral<std::uint16_t>(); }
  bool Bool() { return in.ConsumeBool(); }
};

template <class T>
std::shared_ptr<T> header(Maker& m) {
  auto p = std::make_shared<T>();
  p->header.dup = m.Bool();
  p->header.qos = m.Byte() & 0x03;
  p->header.retain = m.Bool();
  return p;
}

PacketPtr make(Maker& m) {
  const auto kind = static_cast<PacketType>(m.in.ConsumeIntegralInRange<int>(1, 14));
  switch (kind) {
    case PacketType::CONNECT: {
      auto p = header<ConnectPacket>(m);
      p->protocolName = m.String();
      p->protocolVersion = m.Byte();
      p->cleanSession = m.Bool();
      p->willFlag = m.Bool();
      p->willQos = m.Byte() & 0x03;
      p->willRetain = m.Bool();
      p->usernameFlag = m.Bool();
      p->passwordFlag = m.Bool();
      p->reservedBit = m.Byte() & 0x01;
      p->keepalive = m.Uint16();
      p->clientIdentifier = m.String();
      // Only the fields that the flags announce are on the wire.
      if (p->willFlag) {
        p->willTopic = m.String();
        p->willMessage = m.String();
      }
      if (p->usernameFlag) p->username = m.String();
      if (p->passwordFlag) p->password = m.String();
      return p;
    }
    case PacketType::CONNACK: {
      auto p = header<ConnackPacket>(m);
      p->sessionPresent = m.Bool();
      p->returnCode = m.Byte();
      return p;
    }
    case PacketType::PUBLISH: {
      auto p = header<PublishPacket>(m);
      p->topicName = m.String();
      if (p->header.qos != 0) p->messageID = m.Uint16();
      p->payload = m.in.ConsumeRandomLengthString(kMaxField);
      return p;
    }
    case PacketType::PUBACK: {
      auto p = header<PubackPacket>(m);
      p->messageID = m.Uint16();
      return p;
    }
    case PacketType::PUBREC: {
      auto p = header<PubrecPacket>(m);
      p->messageID = m.Uint16();
      return p;
    }
    case PacketType::PUBREL: {
      auto p = header<PubrelPacket>(m);
      p->messageID = m.Uint16();
      return p;
    }
    case PacketType::PUBCOMP: {
      auto p = header<PubcompPacket>(m);
      p->messageID = m.Uint16();
      return p;
    }
    case PacketType::UNSUBACK: {
      auto p = header<UnsubackPacket>(m);
      p->messageID = m.Uint16();
      return p;
    }
    case PacketType::SUBSCRIBE: {
      auto p = header<SubscribePacket>(m);
      p->messageID = m.Uint16();
      for (std::size_t n = m.in.ConsumeIntegralInRange<std::size_t>(0, kMaxListed); n > 0; --n) {
        p->topics.push_back(m.String());
        p->qoss.push_back(m.Byte());
      }
      return p;
    }
    case PacketType::SUBACK: {
      auto p = header<SubackPacket>(m);
      p->messageID = m.Uint16();
      for (std::size_t n = m.in.ConsumeIntegralInRange<std::size_t>(0, kMaxListed); n > 0; --n) {
        p->returnCodes.push_back(m.Byte());
      }
      return p;
    }
    case PacketType::UNSUBSCRIBE: {
      auto p = header<UnsubscribePacket>(m);
      p->messageID = m.Uint16();
      for (std::size_t n = m.in.ConsumeIntegralInRange<std::size_t>(0, kMaxListed); n > 0; --n) {
        p->topics.push_back(m.String());
      }
      return p;
    }
    case PacketType::PINGREQ:
      return header<PingreqPacket>(m);
    case PacketType::PINGRESP:
      return header<PingrespPacket>(m);
    case PacketType::DISCONNECT:
      return header<DisconnectPacket>(m);
  }
  return nullptr;
}

template <class T>
const T& as(const ControlPacket& p) {
  return static_cast<const T&>(p);
}

bool sameBody(const ControlPacket& a, const ControlPacket& b) {
  switch (a.type()) {
    case PacketType::CONNECT: {
      const auto &x = as<ConnectPacket>(a), &y = as<ConnectPacket>(b);
      return x.protocolName == y.protocolName && x.protocolVersion == y.protocolVersion &&
             x.cleanSession == y.cleanSession && x.willFlag == y.willFlag &&
             x.willQos == y.willQos && x.willRetain == y.willRetain &&
             x.usernameFlag == y.usernameFlag && x.passwordFlag == y.passwordFlag &&
             x.reservedBit == y.reservedBit && x.keepalive == y.keepalive &&
             x.clientIdentifier == y.clientIdentifier && x.willTopic == y.willTopic &&
             x.willMessage == y.willMessage && x.username == y.username && x.password == y.password;
    }
    case PacketType::CONNACK: {
      const auto &x = as<ConnackPacket>(a), &y = as<ConnackPacket>(b);
      return x.sessionPresent == y.sessionPresent && x.returnCode == y.returnCode;
    }
    case PacketType::PUBLISH: {
      const auto &x = as<PublishPacket>(a), &y = as<PublishPacket>(b);
      return x.topicName == y.topicName && x.messageID == y.messageID && x.payload == y.payload;
    }
    case PacketType::PUBACK:
      return as<PubackPacket>(a).messageID == as<PubackPacket>(b).messageID;
    case PacketType::PUBREC:
      return as<PubrecPacket>(a).messageID == as<PubrecPacket>(b).messageID;
    case PacketType::PUBREL:
      return as<PubrelPacket>(a).messageID == as<PubrelPacket>(b).messageID;
    case PacketType::PUBCOMP:
      return as<PubcompPacket>(a).messageID == as<PubcompPacket>(b).messageID;
    case PacketType::UNSUBACK:
      return as<UnsubackPacket>(a).messageID == as<UnsubackPacket>(b).messageID;
    case PacketType::SUBSCRIBE: {
      const auto &x = as<SubscribePacket>(a), &y = as<SubscribePacket>(b);
      return x.messageID == y.messageID && x.topics == y.topics && x.qoss == y.qoss;
    }
    case PacketType::SUBACK: {
      const auto &x = as<SubackPacket>(a), &y = as<SubackPacket>(b);
      return x.messageID == y.messageID && x.returnCodes == y.returnCodes;
    }
    case PacketType::UNSUBSCRIBE: {
      const auto &x = as<UnsubscribePacket>(a), &y = as<UnsubscribePacket>(b);
      return x.messageID == y.messageID && x.topics == y.topics;
    }
    case PacketType::PINGREQ:
    case PacketType::PINGRESP:
    case PacketType::DISCONNECT:
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Maker maker{in};
  const PacketPtr packet = make(maker);

  std::string bytes = "kept";  // Encode appends, and leaves `out` alone on failure
  const Error error = Encode(*packet, bytes);
  FUZZ_CHECK(static_cast<bool>(error) == maker.tooLong);
  if (error) {
    FUZZ_CHECK(bytes == "kept");
    return 0;
  }
  bytes.erase(0, 4);

  const ParseResult r = Parse(bytes);
  FUZZ_CHECK(r.status == ParseStatus::Packet);
  FUZZ_CHECK(r.consumed == bytes.size());
  const ControlPacket& back = *r.packet;
  FUZZ_CHECK(back.type() == packet->type());
  FUZZ_CHECK(back.header.dup == packet->header.dup);
  FUZZ_CHECK(back.header.qos == packet->header.qos);
  FUZZ_CHECK(back.header.retain == packet->header.retain);
  FUZZ_CHECK(sameBody(*packet, back));

  if (packet->type() == PacketType::PUBLISH) {
    // The borrowed form of the same PUBLISH writes the same bytes, and
    // knows their number beforehand.
    const auto& p = as<PublishPacket>(*packet);
    const PublishView view{p.topicName,  p.payload,       p.header.qos,
                           p.header.dup, p.header.retain, p.messageID};
    std::string viewBytes;
    FUZZ_CHECK(!Encode(view, viewBytes));
    FUZZ_CHECK(viewBytes == bytes);
    const auto [expected, sizeError] = EncodedSize(view);
    FUZZ_CHECK(!sizeError && expected == bytes.size());
  }
  return 0;
}
