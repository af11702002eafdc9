// Valid packets of every kind, in their canonical wire form: re-encoding the
// parsed record gives the same bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/packets.h"

namespace zubrik::mqtt::testing {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct WireCase {
  const char* name;
  PacketType type;
  std::string bytes;
};

inline std::vector<WireCase> CanonicalPackets() {
  return {
      {"ConnectMqtt311", PacketType::CONNECT,
       Bytes({0x10, 0x0E, 0x00, 0x04}) + "MQTT" + Bytes({0x04, 0x02, 0x00, 0x3C, 0x00, 0x02}) +
           "c1"},
      // DUP on CONNECT, every connect flag including the reserved bit, will
      // QoS 3, empty client identifier, binary password.
      {"ConnectEveryFlag", PacketType::CONNECT,
       Bytes({0x18, 0x20, 0x00, 0x06}) + "MQIsdp" + Bytes({0x03, 0xFF, 0x00, 0x0A, 0x00, 0x00}) +
           Bytes({0x00, 0x03}) + "w/t" + Bytes({0x00, 0x03}) + "bye" + Bytes({0x00, 0x01}) + "u" +
           Bytes({0x00, 0x03, 'p', 0x00, 'w'})},
      {"ConnectCluster", PacketType::CONNECT,
       Bytes({0x10, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3C, 0x00, 0x02}) + "n1"},
      {"Connack", PacketType::CONNACK, Bytes({0x20, 0x02, 0x01, 0x05})},
      {"PublishQos0Retain", PacketType::PUBLISH, Bytes({0x31, 0x07, 0x00, 0x03}) + "a/b" + "hi"},
      {"PublishQos1Dup", PacketType::PUBLISH,
       Bytes({0x3A, 0x09, 0x00, 0x03}) + "a/b" + Bytes({0x00, 0x07}) + "hi"},
      {"PublishQos3", PacketType::PUBLISH,
       Bytes({0x36, 0x06, 0x00, 0x01}) + "+" + Bytes({0x12, 0x34, 'x'})},
      {"PublishEmpty", PacketType::PUBLISH, Bytes({0x30, 0x02, 0x00, 0x00})},
      {"PublishTwoLengthBytes", PacketType::PUBLISH,
       Bytes({0x30, 0xC8, 0x01, 0x00, 0x01}) + "t" + std::string(197, 'p')},
      {"Puback", PacketType::PUBACK, Bytes({0x40, 0x02, 0x00, 0x07})},
      {"Pubrec", PacketType::PUBREC, Bytes({0x50, 0x02, 0x01, 0x00})},
      {"Pubrel", PacketType::PUBREL, Bytes({0x62, 0x02, 0xFF, 0xFF})},
      {"Pubcomp", PacketType::PUBCOMP, Bytes({0x70, 0x02, 0x00, 0x00})},
      {"Subscribe", PacketType::SUBSCRIBE,
       Bytes({0x82, 0x0E, 0x00, 0x05, 0x00, 0x03}) + "a/b" + Bytes({0x01, 0x00, 0x03}) + "c/#" +
           Bytes({0x02})},
      {"SubscribeNoFilters", PacketType::SUBSCRIBE, Bytes({0x82, 0x02, 0x00, 0x09})},
      {"SubscribeQos3EmptyFilter", PacketType::SUBSCRIBE,
       Bytes({0x82, 0x05, 0x00, 0x01, 0x00, 0x00, 0x03})},
      {"Suback", PacketType::SUBACK, Bytes({0x90, 0x04, 0x00, 0x05, 0x01, 0x80})},
      {"Unsubscribe", PacketType::UNSUBSCRIBE, Bytes({0xA2, 0x07, 0x00, 0x05, 0x00, 0x03}) + "a/b"},
      {"Unsuback", PacketType::UNSUBACK, Bytes({0xB0, 0x02, 0x00, 0x05})},
      {"Pingreq", PacketType::PINGREQ, Bytes({0xC0, 0x00})},
      {"Pingresp", PacketType::PINGRESP, Bytes({0xD0, 0x00})},
      {"Disconnect", PacketType::DISCONNECT, Bytes({0xE0, 0x00})},
  };
}

inline std::string Canonical(std::string_view name) {
  for (const auto& c : CanonicalPackets()) {
    if (c.name == name) return c.bytes;
  }
  throw std::invalid_argument("no canonical packet " + std::string(name));
}

// The kind byte and the remaining-length bytes.
inline std::size_t FixedHeaderSize(const std::string& bytes) {
  std::size_t size = 2;
  while (static_cast<unsigned char>(bytes[size - 1]) & 0x80) ++size;
  return size;
}

}  // namespace zubrik::mqtt::testing
