#include "platform/net/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zubrik::net::ws {
namespace {

using State = FrameDecoder::State;

constexpr char kMask[4] = {'\x12', '\x34', '\x56', '\x78'};

// One frame as a client sends it.
std::string ClientFrame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                        bool masked = true, std::uint8_t rsv = 0) {
  std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (!masked) return frame + payload;
  frame.append(kMask, 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

struct Outcome {
  std::string data;
  State state = State::Open;
  std::string pong;  // the payload of the pong due, if any
  bool pongDue = false;
  std::uint16_t closeCode = 0;

  bool operator==(const Outcome&) const = default;
};

Outcome Out(std::string data, State state = State::Open, std::uint16_t closeCode = 0) {
  Outcome out;
  out.data = std::move(data);
  out.state = state;
  out.closeCode = closeCode;
  return out;
}

Outcome WithPong(std::string data, std::string pong) {
  Outcome out = Out(std::move(data));
  out.pong = std::move(pong);
  out.pongDue = true;
  return out;
}

// Decodes `bytes` fed in pieces of `piece` bytes (all at once when 0).
Outcome DecodeInPieces(const std::string& bytes, std::size_t piece) {
  FrameDecoder decoder;
  Outcome out;
  std::string copy = bytes;
  const std::size_t step = piece == 0 ? copy.size() : piece;
  for (std::size_t at = 0; at < copy.size(); at += step) {
    const std::size_t n = std::min(step, copy.size() - at);
    const std::size_t data = decoder.Decode(std::span<char>(copy.data() + at, n));
    out.data.append(copy.data() + at, data);
  }
  out.state = decoder.state();
  out.pongDue = decoder.pongDue();
  if (out.pongDue) out.pong = std::string(decoder.PongPayload());
  out.closeCode = decoder.closeCode();
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  Outcome expected;
};

std::vector<Case> Cases() {
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  return {
      {"binary", ClientFrame(kBinary, "abc"), Out("abc")},
      {"text that is not UTF-8", ClientFrame(kText, "\xff\xfe\xc0"), Out("\xff\xfe\xc0")},
      {"empty data frame", ClientFrame(kBinary, ""), Out("")},
      {"two frames in one piece", ClientFrame(kBinary, "ab") + ClientFrame(kText, "cd"),
       Out("abcd")},
      {"16-bit length", ClientFrame(kBinary, mid), Out(mid)},
      {"64-bit length", ClientFrame(kBinary, big), Out(big)},
      {"fragmented message",
       ClientFrame(kText, "ab", false) + ClientFrame(kContinuation, "cd", false) +
           ClientFrame(kContinuation, "ef"),
       Out("abcdef")},
      {"ping inside a fragmented message",
       ClientFrame(kBinary, "ab", false) + ClientFrame(kPing, "hi") +
           ClientFrame(kContinuation, "cd"),
       WithPong("abcd", "hi")},
      {"the latest of two pings is owed", ClientFrame(kPing, "one") + ClientFrame(kPing, "two"),
       WithPong("", "two")},
      {"a pong is ignored", ClientFrame(kPong, "x") + ClientFrame(kBinary, "y"), Out("y")},
      {"close with a code, later bytes ignored",
       ClientFrame(kBinary, "a") + ClientFrame(kClose, std::string("\x03\xe8", 2) + "bye") +
           ClientFrame(kBinary, "b"),
       Out("a", State::Closed, 1000)},
      {"close without a code", ClientFrame(kClose, ""), Out("", State::Closed)},
      {"unmasked frame", ClientFrame(kBinary, "a", true, false), Out("", State::Failed)},
      {"reserved bit", ClientFrame(kBinary, "a", true, true, 0x40), Out("", State::Failed)},
      {"unknown opcode", ClientFrame(0x3, "a"), Out("", State::Failed)},
      {"control frame over 125 bytes", ClientFrame(kPing, std::string(126, 'p')),
       Out("", State::Failed)},
      {"fragmented control frame", ClientFrame(kPing, "p", false), Out("", State::Failed)},
      {"continuation without a message", ClientFrame(kContinuation, "a"), Out("", State::Failed)},
      {"new message inside a fragmented one",
       ClientFrame(kBinary, "a", false) + ClientFrame(kBinary, "b"), Out("a", State::Failed)},
      {"close with a one-byte payload", ClientFrame(kClose, "x"), Out("", State::Failed)},
      {"64-bit length with its top bit set",
       std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10) + std::string(kMask, 4),
       Out("", State::Failed)},
  };
}

TEST(FrameDecoder, DecodesTheSameWhateverThePieces) {
  for (const Case& c : Cases()) {
    for (const std::size_t piece : {0, 1, 3, 7}) {
      EXPECT_EQ(DecodeInPieces(c.bytes, piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(FrameDecoder, AHugeDeclaredLengthPassesWhatArrivesWithoutWaitingForTheRest) {
  // 2^62 bytes announced, ten sent: the decoder holds no buffer of its own
  // and hands the ten out at once.
  std::string bytes("\x82\xff\x40\x00\x00\x00\x00\x00\x00\x00", 10);
  bytes.append(kMask, 4);
  for (int i = 0; i < 10; ++i) bytes += static_cast<char>('0' ^ kMask[i % 4]);
  static_assert(sizeof(FrameDecoder) < 512);
  EXPECT_EQ(DecodeInPieces(bytes, 0), Out("0000000000"));
}

TEST(FrameDecoder, AClientDecodesUnmaskedServerFramesAndRefusesMaskedOnes) {
  std::array<char, kMaxServerHeader> header;
  std::string server(header.data(), EncodeHeader(kBinary, 3, header));
  server += "abc";
  FrameDecoder client(false);
  EXPECT_EQ(client.Decode(server), 3u);
  EXPECT_EQ(server.substr(0, 3), "abc");
  EXPECT_EQ(client.state(), State::Open);

  std::string masked = ClientFrame(kBinary, "abc");
  EXPECT_EQ(client.Decode(masked), 0u);
  EXPECT_EQ(client.state(), State::Failed);
}

TEST(FrameEncoder, AClientHeaderMasksWithAZeroKey) {
  std::array<char, kMaxHeader> header;
  const std::string payload(300, 'q');
  std::string frame(header.data(), EncodeClientHeader(payload.size(), header));
  frame += payload;
  FrameDecoder server;
  EXPECT_EQ(server.Decode(frame), payload.size());
  EXPECT_EQ(frame.substr(0, payload.size()), payload);
}

TEST(FrameEncoder, WritesUnmaskedFinalFramesWithTheShortestLength) {
  struct Size {
    std::uint64_t length;
    std::string header;
  };
  const Size sizes[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Size& s : sizes) {
    std::array<char, kMaxServerHeader> header;
    const std::size_t n = EncodeHeader(kBinary, s.length, header);
    EXPECT_EQ(std::string(header.data(), n), s.header) << s.length;
  }
  EXPECT_EQ(CloseFrame(kCloseProtocolError), std::string("\x88\x02\x03\xea", 4));
  EXPECT_EQ(CloseFrame(0), std::string("\x88\x00", 2));
  EXPECT_EQ(ControlFrame(kPong, "hi"), "\x8a\x02hi");
}

}  // namespace
}  // namespace zubrik::net::ws
