// The MQTT 3.1.1 packet codec: a pure function from bytes to packets and back,
// with no sockets in sight, so that it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/mqtt/packets.h"

namespace zubrik::mqtt {

// The protocol's largest remaining length (four length bytes).
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;

enum class ParseStatus {
  Packet,     // one whole packet was read from the front of the input
  NeedMore,   // the input holds only the start of a packet
  Malformed,  // the input cannot be framed as a packet
};

struct ParseResult {
  ParseStatus status = ParseStatus::NeedMore;
  PacketPtr packet;          // set when status is Packet
  std::size_t consumed = 0;  // bytes the packet took from the input (Packet only)
  std::size_t needed = 0;    // NeedMore: total bytes of the packet once its header is known, else 0
  Error error;               // set when status is Malformed
};

// Reads one packet from the front of `input`. A packet whose remaining length
// exceeds `maxRemaining` is Malformed, before any of its body arrives.
ParseResult Parse(std::string_view input, std::uint32_t maxRemaining = kMaxRemainingLength);

// Appends the wire form of `packet` to `out`.
void Encode(const ControlPacket& packet, std::string& out);
std::string Encode(const ControlPacket& packet);

// An empty packet record of the given kind.
PacketPtr NewControlPacket(PacketType type);

// The fixed name of a packet's record type, as logged ("PublishPacket").
std::string_view TypeName(PacketType type);

}  // namespace zubrik::mqtt
