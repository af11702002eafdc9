#include "platform/net/ws_frame.h"

#include <algorithm>

namespace zubrik::net::ws {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kControlBit = 0x08;
// Seven-bit lengths that announce a 16-bit and a 64-bit length instead.
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaskKeySize = 4;
constexpr std::uint64_t kLength64Top = std::uint64_t{1} << 63;

bool isControl(std::uint8_t opcode) { return (opcode & kControlBit) != 0; }

bool isKnown(std::uint8_t opcode) {
  switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t FrameDecoder::Decode(std::span<char> bytes) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < bytes.size() && state_ == State::Open) {
    if (!inPayload_) {
      in += TakeHeader(bytes.subspan(in));
      if (state_ == State::Open && headerSize_ == headerNeed_) HeaderDone();
      continue;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - in, payloadLeft_));
    char* to = isControl(opcode_) ? control_.data() + controlSize_ : bytes.data() + out;
    // Data payload moves forward over the headers taken out (to <= from).
    for (std::size_t i = 0; i < n; ++i) {
      to[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[in + i]) ^
                                mask_[maskAt_++ % kMaskKeySize]);
    }
    if (isControl(opcode_)) {
      controlSize_ += n;
    } else {
      out += n;
    }
    in += n;
    payloadLeft_ -= n;
    if (payloadLeft_ == 0) EndFrame();
  }
  return out;
}

std::size_t FrameDecoder::TakeHeader(std::span<const char> in) {
  std::size_t taken = 0;
  while (taken < in.size() && headerSize_ < headerNeed_ && state_ == State::Open) {
    const auto byte = static_cast<std::uint8_t>(in[taken++]);
    header_[headerSize_++] = byte;
    if (headerSize_ == 1) {
      const std::uint8_t opcode = byte & kOpcodeBits;
      if ((byte & kReserved) != 0) {
        Fail("reserved bits set");
      } else if (!isKnown(opcode)) {
        Fail("unknown opcode");
      } else if (isControl(opcode) && (byte & kFin) == 0) {
        Fail("fragmented control frame");
      } else if (opcode == kContinuation && !inMessage_) {
        Fail("continuation frame outside a message");
      } else if ((opcode == kText || opcode == kBinary) && inMessage_) {
        Fail("data frame inside a fragmented message");
      }
    } else if (headerSize_ == 2) {
      const std::uint8_t length = byte & kLengthBits;
      if (masked_ && (byte & kMaskBit) == 0) {
        Fail("unmasked frame");
      } else if (!masked_ && (byte & kMaskBit) != 0) {
        Fail("masked frame");
      } else if (isControl(header_[0] & kOpcodeBits) && length > kMaxControlPayload) {
        Fail("control frame too long");
      }
      headerNeed_ = 2 + (masked_ ? kMaskKeySize : 0);
      if (length == kLength16) headerNeed_ += 2;
      if (length == kLength64) headerNeed_ += 8;
    }
  }
  return taken;
}

void FrameDecoder::HeaderDone() {
  fin_ = (header_[0] & kFin) != 0;
  opcode_ = header_[0] & kOpcodeBits;
  const std::uint8_t length = header_[1] & kLengthBits;
  std::size_t at = 2;
  std::uint64_t payload = length;
  if (length == kLength16 || length == kLength64) {
    const std::size_t size = length == kLength16 ? 2 : 8;
    payload = 0;
    for (std::size_t i = 0; i < size; ++i) payload = payload << 8 | header_[at++];
  }
  if ((payload & kLength64Top) != 0) {
    Fail("frame length out of range");
    return;
  }
  if (masked_) {
    std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(at), kMaskKeySize, mask_.begin());
  }
  maskAt_ = 0;
  headerSize_ = 0;
  headerNeed_ = 2;
  payloadLeft_ = payload;
  controlSize_ = 0;
  if (!isControl(opcode_)) inMessage_ = !fin_;
  inPayload_ = true;
  if (payloadLeft_ == 0) EndFrame();
}

void FrameDecoder::EndFrame() {
  inPayload_ = false;
  switch (opcode_) {
    case kPing:
      std::copy_n(control_.begin(), controlSize_, pong_.begin());
      pongSize_ = controlSize_;
      pongDue_ = true;
      break;
    case kClose:
      if (controlSize_ == 1) {
        Fail("close frame with a one-byte payload");
        break;
      }
      if (controlSize_ >= 2) {
        closeCode_ = static_cast<std::uint16_t>(static_cast<std::uint8_t>(control_[0]) << 8 |
                                                static_cast<std::uint8_t>(control_[1]));
      }
      state_ = State::Closed;
      break;
    default:  // data frames and pongs: nothing more to do
      break;
  }
}

void FrameDecoder::Fail(const char* why) {
  state_ = State::Failed;
  fault_ = why;
}

std::size_t EncodeHeader(Opcode opcode, std::uint64_t length,
                         std::array<char, kMaxServerHeader>& out) {
  out[0] = static_cast<char>(kFin | opcode);
  if (length < kLength16) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  const std::size_t size = length <= 0xFFFF ? 2 : 8;
  out[1] = static_cast<char>(size == 2 ? kLength16 : kLength64);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 + i] = static_cast<char>(length >> (8 * (size - 1 - i)));
  }
  return 2 + size;
}

std::string ControlFrame(Opcode opcode, std::string_view payload) {
  payload = payload.substr(0, kMaxControlPayload);
  std::array<char, kMaxServerHeader> header;
  const std::size_t size = EncodeHeader(opcode, payload.size(), header);
  std::string frame(header.data(), size);
  frame += payload;
  return frame;
}

std::size_t EncodeClientHeader(std::uint64_t length, std::array<char, kMaxHeader>& out) {
  std::array<char, kMaxServerHeader> header;
  const std::size_t size = EncodeHeader(kBinary, length, header);
  std::copy_n(header.begin(), size, out.begin());
  out[1] = static_cast<char>(out[1] | kMaskBit);
  // A zero key: the payload goes as it is.
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(size), kMaskKeySize, '\0');
  return size + kMaskKeySize;
}

std::string CloseFrame(std::uint16_t code) {
  if (code == 0) return ControlFrame(kClose, {});
  const char payload[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ControlFrame(kClose, {payload, sizeof payload});
}

}  // namespace zubrik::net::ws
