// The WebSocket frame layer (RFC 6455), free of any I/O: a decoder for the
// frames a client sends and the encoders for the frames the server sends.
// The payloads of the client's data frames, text or binary and their
// continuations, form one byte stream whatever bytes they hold; no
// extension is ever negotiated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zubrik::net::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes that this server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;

// Control frames carry at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;
// The longest frame header: 2 bytes, 8 of extended length, 4 of mask key.
inline constexpr std::size_t kMaxHeader = 14;
// The longest header of a frame the server sends (it never masks).
inline constexpr std::size_t kMaxServerHeader = 10;

// Decodes the client's frames as their bytes arrive, in any pieces. It
// holds no more than one frame header and one control payload: a frame's
// declared length is never allocated, its payload passes straight through.
// A client (as the load generator is) decodes the server's frames, which
// are never masked, with `masked` false.
class FrameDecoder {
 public:
  explicit FrameDecoder(bool masked = true) : masked_(masked) {}

  enum class State {
    Open,    // more frames may follow
    Closed,  // the client sent a close frame; later bytes are ignored
    Failed,  // a protocol fault; later bytes are ignored
  };

  // Decodes `bytes` in place: the unmasked payload bytes of data frames are
  // moved to the front of `bytes`, in order, and their count is returned.
  // Headers and control frames are taken out. Stops at a close frame or a
  // fault.
  std::size_t Decode(std::span<char> bytes);

  State state() const noexcept { return state_; }
  // What went wrong, once Failed.
  std::string_view fault() const noexcept { return fault_; }
  // The status code of the client's close frame; 0 when it named none.
  std::uint16_t closeCode() const noexcept { return closeCode_; }
  // True when a ping arrived since the last TakePong; PongPayload is its
  // payload (of the latest ping, which is all a pong must answer).
  bool pongDue() const noexcept { return pongDue_; }
  std::string_view PongPayload() const noexcept { return {pong_.data(), pongSize_}; }
  void TakePong() noexcept { pongDue_ = false; }

 private:
  // Takes header bytes from the front of `in`; returns how many it took.
  std::size_t TakeHeader(std::span<const char> in);
  void HeaderDone();
  void EndFrame();
  void Fail(const char* why);

  bool masked_;  // frames must be masked (from a client) or must not be
  State state_ = State::Open;
  const char* fault_ = "";

  std::array<std::uint8_t, kMaxHeader> header_{};
  std::size_t headerSize_ = 0;  // bytes of header_ held
  std::size_t headerNeed_ = 2;  // bytes the current header has in all
  bool inPayload_ = false;

  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::uint64_t payloadLeft_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  std::size_t maskAt_ = 0;
  // A fragmented data message is open: continuations may follow.
  bool inMessage_ = false;

  std::array<char, kMaxControlPayload> control_{};
  std::size_t controlSize_ = 0;
  std::array<char, kMaxControlPayload> pong_{};
  std::size_t pongSize_ = 0;
  bool pongDue_ = false;
  std::uint16_t closeCode_ = 0;
};

// The header of one unmasked final frame of `opcode` with `length` payload
// bytes, written to the front of `out`; returns its size.
std::size_t EncodeHeader(Opcode opcode, std::uint64_t length,
                         std::array<char, kMaxServerHeader>& out);

// The header of one final binary frame as a client sends it, masked with a
// zero key so that the payload goes unchanged (a load generator's frames).
std::size_t EncodeClientHeader(std::uint64_t length, std::array<char, kMaxHeader>& out);

// One whole unmasked control frame.
std::string ControlFrame(Opcode opcode, std::string_view payload);
// A close frame with `code` as its status code (none when 0).
std::string CloseFrame(std::uint16_t code);

}  // namespace zubrik::net::ws
