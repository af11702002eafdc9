// The WebSocket frame decoder. Any bytes decode to the same data, state,
// close code and pong whether they come whole or in pieces of any size. A
// stream of well-formed client frames (fragmented messages, pings between
// fragments, masks, every length encoding, a closing frame) gives back
// exactly the data payloads, and the server's own headers read back with a
// decoder that expects no mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "platform/net/ws_frame.h"

using namespace zubrik::net;

namespace {

constexpr std::size_t kMaxPiece = 64;
constexpr std::size_t kMaxMessages = 6;
constexpr std::size_t kMaxFragments = 3;
constexpr std::size_t kMaxPayload = 300;
constexpr std::size_t kLong16 = 200;     // past the seven-bit lengths
constexpr std::size_t kLong64 = 70'000;  // past the 16-bit lengths

struct Outcome {
  std::string data;
  ws::FrameDecoder::State state;
  std::uint16_t closeCode;
  bool pongDue;
  std::string pong;

  bool operator==(const Outcome& o) const {
    return data == o.data && state == o.state && closeCode == o.closeCode && pongDue == o.pongDue &&
           pong == o.pong;
  }
};

// Decodes `bytes` in pieces whose sizes `sizes` draws, the rest whole once
// it has nothing left to draw from.
Outcome decode(std::string bytes, bool masked, FuzzedDataProvider* sizes) {
  ws::FrameDecoder decoder(masked);
  Outcome o;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = bytes.size() - at;
    if (sizes != nullptr && sizes->remaining_bytes() > 0) {
      n = std::min(n, sizes->ConsumeIntegralInRange<std::size_t>(1, kMaxPiece));
    }
    const std::size_t got = decoder.Decode(std::span<char>(bytes.data() + at, n));
    FUZZ_CHECK(got <= n);
    o.data.append(bytes.data() + at, got);
    at += n;
  }
  o.state = decoder.state();
  o.closeCode = decoder.closeCode();
  o.pongDue = decoder.pongDue();
  o.pong = std::string(decoder.PongPayload());
  if (o.state == ws::FrameDecoder::State::Failed) FUZZ_CHECK(!decoder.fault().empty());
  return o;
}

// One masked client frame, its length in the shortest form.
void appendFrame(std::string& out, bool fin, std::uint8_t opcode, const std::string& payload,
                 const std::array<std::uint8_t, 4>& key) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  for (const std::uint8_t k : key) out.push_back(static_cast<char>(k));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % key.size()]));
  }
}

std::string payloadFrom(FuzzedDataProvider& in) {
  const std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
  if (pick == 0xFF) return std::string(kLong64, 'L');
  if (pick >= 0xF0) return std::string(kLong16, 'M');
  return in.ConsumeRandomLengthString(kMaxPayload);
}

std::array<std::uint8_t, 4> keyFrom(FuzzedDataProvider& in) {
  std::array<std::uint8_t, 4> key{};
  for (std::uint8_t& k : key) k = in.ConsumeIntegral<std::uint8_t>();
  return key;
}

void wellFormed(FuzzedDataProvider& in) {
  std::string wire;
  std::string expected;
  std::string lastPing;
  bool pinged = false;
  const std::size_t messages = in.ConsumeIntegralInRange<std::size_t>(0, kMaxMessages);
  for (std::size_t m = 0; m < messages; ++m) {
    const std::size_t fragments = in.ConsumeIntegralInRange<std::size_t>(1, kMaxFragments);
    for (std::size_t f = 0; f < fragments; ++f) {
      const std::uint8_t opcode = f > 0              ? ws::kContinuation
                                  : in.ConsumeBool() ? ws::kBinary
                                                     : ws::kText;
      const std::string payload = payloadFrom(in);
      appendFrame(wire, f + 1 == fragments, opcode, payload, keyFrom(in));
      expected += payload;
      if (in.ConsumeBool()) {  // control frames may come between fragments
        const bool ping = in.ConsumeBool();
        const std::string body = in.ConsumeRandomLengthString(ws::kMaxControlPayload);
        appendFrame(wire, true, ping ? ws::kPing : ws::kPong, body, keyFrom(in));
        if (ping) {
          pinged = true;
          lastPing = body;
        }
      }
    }
  }
  std::uint16_t code = 0;
  const bool close = in.ConsumeBool();
  if (close) {
    code = in.ConsumeIntegral<std::uint16_t>();
    const std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    appendFrame(wire, true, ws::kClose, body, keyFrom(in));
    wire += "ignored after the close";
  }
  const Outcome o = decode(wire, true, &in);
  FUZZ_CHECK(o.data == expected);
  FUZZ_CHECK(o.state == (close ? ws::FrameDecoder::State::Closed : ws::FrameDecoder::State::Open));
  FUZZ_CHECK(o.closeCode == code);
  FUZZ_CHECK(o.pongDue == pinged);
  FUZZ_CHECK(o.pong == lastPing);

  // The server's frames, unmasked, read back by a decoder that expects so.
  std::array<char, ws::kMaxServerHeader> header{};
  const std::size_t n = ws::EncodeHeader(ws::kBinary, expected.size(), header);
  std::string server(header.data(), n);
  server += expected;
  const Outcome back = decode(server, false, &in);
  FUZZ_CHECK(back.data == expected && back.state == ws::FrameDecoder::State::Open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    wellFormed(in);
    return 0;
  }
  // Any bytes: whole and in pieces give the same.
  FuzzedDataProvider sizes(data + 1, std::min<std::size_t>(size - 1, kMaxPiece));
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool masked = (data[0] & 2) == 0;
  FUZZ_CHECK(decode(bytes, masked, nullptr) == decode(bytes, masked, &sizes));
  return 0;
}
