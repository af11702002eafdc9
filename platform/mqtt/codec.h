// The MQTT 3.1.1 packet codec: a pure function from bytes to packets and back,
// with no sockets in sight, so that it can be tested and fuzzed on its own.
//
// Reading is lenient by design: admission takes CONNECT as it comes, so the
// codec refuses only bytes that cannot be framed (a reserved packet type, a
// remaining length that needs a fifth byte or exceeds the limit, a field that
// runs past the end of its packet). It does not check protocol names or
// levels, reserved bits, QoS values, flag combinations or UTF-8; those are
// kept in the records for the broker to judge.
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
// exceeds `maxRemaining` is Malformed as soon as its length bytes are in,
// before any of its body arrives. Nothing is allocated until the whole packet
// is in `input`; `needed` is a hint for the caller's buffer, which should
// still grow only as bytes arrive. The PUBLISH payload is copied once, into
// the record. Bytes after a packet's last field, within its remaining length,
// are skipped.
[[nodiscard]] ParseResult Parse(std::string_view input,
                                std::uint32_t maxRemaining = kMaxRemainingLength);

// Appends the wire form of `packet` to `out` as one contiguous piece. The
// remaining length is computed from the fields (`header.remainingLength` is
// not read); the DUP, QoS and RETAIN bits are written as the record holds
// them. Fails, leaving `out` unchanged, when a field cannot be framed: a
// string longer than 65535 bytes, a remaining length above the protocol
// maximum, a SUBSCRIBE whose filter and QoS lists differ in length, or a
// record whose header names another kind.
[[nodiscard]] Error Encode(const ControlPacket& packet, std::string& out);
[[nodiscard]] Result<std::string> Encode(const ControlPacket& packet);

// The parts of a PUBLISH, borrowed: lets the broker encode a copy straight
// from the bytes it routes, without building a record around a payload copy.
struct PublishView {
  std::string_view topicName{};
  std::string_view payload{};
  std::uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  std::uint16_t messageID = 0;  // written when qos is above 0
};

[[nodiscard]] Error Encode(const PublishView& publish, std::string& out);
// The number of bytes Encode appends for `publish`, or its framing error.
[[nodiscard]] Result<std::size_t> EncodedSize(const PublishView& publish);

// An empty packet record of the given kind; null for a value that names none.
PacketPtr NewControlPacket(PacketType type);

// The fixed name of a packet's record type, as logged ("PublishPacket");
// empty for a value that names no kind.
std::string_view TypeName(PacketType type);

// One line describing a SUBSCRIBE for the log, e.g.
// "SUBSCRIBE: dup: false qos: 1 retain: false rLength: 12 MessageID: 7 topics: [a/b c/#]".
std::string ToString(const SubscribePacket& packet);

}  // namespace zubrik::mqtt
