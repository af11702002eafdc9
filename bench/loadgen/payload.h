// The load generator's message body: a marker byte, the publishing stream, a
// sequence number within that stream and the send time, then filler up to the
// requested size. The receiver reads latency, loss and order from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zubrik::loadgen {

// Never '{': a payload that looks like JSON would be rewritten by the broker.
inline constexpr char kPayloadMarker = 'z';
inline constexpr char kPayloadFiller = '.';

inline constexpr std::size_t kStreamOffset = 1;
inline constexpr std::size_t kSequenceOffset = kStreamOffset + sizeof(std::uint32_t);
inline constexpr std::size_t kStampOffset = kSequenceOffset + sizeof(std::uint64_t);
inline constexpr std::size_t kMinPayloadSize = kStampOffset + sizeof(std::uint64_t);

struct Stamp {
  std::uint32_t stream = 0;
  std::uint64_t sequence = 0;
  std::uint64_t sentNs = 0;
};

// Sizes `payload` and writes the fixed parts once; `size` >= kMinPayloadSize.
inline void FormatPayload(std::string& payload, std::size_t size, std::uint32_t stream) {
  payload.assign(size, kPayloadFiller);
  payload[0] = kPayloadMarker;
  std::memcpy(payload.data() + kStreamOffset, &stream, sizeof stream);
}

// Writes the per-message fields into a payload made by FormatPayload.
inline void StampPayload(std::string& payload, std::uint64_t sequence, std::uint64_t sentNs) {
  std::memcpy(payload.data() + kSequenceOffset, &sequence, sizeof sequence);
  std::memcpy(payload.data() + kStampOffset, &sentNs, sizeof sentNs);
}

// The fields of a received payload, or nothing when it was not made here.
inline std::optional<Stamp> ReadPayload(std::string_view payload) {
  if (payload.size() < kMinPayloadSize || payload[0] != kPayloadMarker) return std::nullopt;
  Stamp s;
  std::memcpy(&s.stream, payload.data() + kStreamOffset, sizeof s.stream);
  std::memcpy(&s.sequence, payload.data() + kSequenceOffset, sizeof s.sequence);
  std::memcpy(&s.sentNs, payload.data() + kStampOffset, sizeof s.sentNs);
  return s;
}

}  // namespace zubrik::loadgen
