// Wire constants shared by the codec's reader and writer. Internal to the
// codec: other modules use codec.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mqtt/packets.h"

namespace zubrik::mqtt::wire {

// Fixed header, first byte: kind in the high nibble, then DUP, QoS, RETAIN.
inline constexpr unsigned kTypeShift = 4;
inline constexpr std::uint8_t kDupBit = 0x08;
inline constexpr unsigned kQosShift = 1;
inline constexpr std::uint8_t kQosMask = 0x03;
inline constexpr std::uint8_t kRetainBit = 0x01;

// Packet types 0 and 15 are reserved.
inline constexpr std::uint8_t kFirstType = static_cast<std::uint8_t>(PacketType::CONNECT);
inline constexpr std::uint8_t kLastType = static_cast<std::uint8_t>(PacketType::DISCONNECT);

// Remaining length: seven bits per byte, low group first, high bit continues.
inline constexpr std::size_t kMaxLengthBytes = 4;
inline constexpr std::uint8_t kLengthValueMask = 0x7F;
inline constexpr std::uint8_t kLengthContinue = 0x80;
inline constexpr unsigned kLengthShift = 7;

// Two-byte integers (lengths, packet identifiers) are big-endian.
inline constexpr unsigned kByteBits = 8;
inline constexpr std::uint16_t kLowByte = 0xFF;

// Strings and binary fields carry a two-byte length.
inline constexpr std::size_t kMaxStringLength = 0xFFFF;

// CONNECT flags byte.
inline constexpr std::uint8_t kUsernameFlag = 0x80;
inline constexpr std::uint8_t kPasswordFlag = 0x40;
inline constexpr std::uint8_t kWillRetainFlag = 0x20;
inline constexpr unsigned kWillQosShift = 3;
inline constexpr std::uint8_t kWillFlag = 0x04;
inline constexpr std::uint8_t kCleanSessionFlag = 0x02;
inline constexpr std::uint8_t kReservedFlag = 0x01;

// CONNACK acknowledge flags: bit 0 is the session-present flag.
inline constexpr std::uint8_t kSessionPresentFlag = 0x01;

// The kind's protocol name ("PUBLISH"), for error texts and log lines.
std::string_view KindName(PacketType type);

}  // namespace zubrik::mqtt::wire
