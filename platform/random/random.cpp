#include "platform/random/random.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace zubrik::random {

namespace {

constexpr char kBase64URLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase64Pad = '=';
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::size_t kUUIDBytes = 16;
// Byte 6 carries the version in its high nibble, byte 8 the variant in its
// two high bits.
constexpr std::size_t kVersionByte = 6;
constexpr std::uint8_t kVersionMask = 0x0f;
constexpr std::uint8_t kVersion4 = 0x40;
constexpr std::size_t kVariantByte = 8;
constexpr std::uint8_t kVariantMask = 0x3f;
constexpr std::uint8_t kVariantRFC4122 = 0x80;
// A '-' goes before each of these bytes of the text form.
constexpr std::array<std::size_t, 4> kUUIDGroupStarts = {4, 6, 8, 10};

}  // namespace

Error Fill(std::span<std::uint8_t> out) {
  ssize_t n;
  do {
    n = ::getrandom(out.data(), out.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error("random: getrandom failed: " + std::system_category().message(errno));
  if (static_cast<std::size_t>(n) != out.size()) {
    return Error("random: getrandom returned " + std::to_string(n) + " of " +
                 std::to_string(out.size()) + " bytes");
  }
  return {};
}

std::string EncodeBase64URL(std::span<const std::uint8_t> data) {
  constexpr std::size_t kGroupBytes = 3;
  constexpr std::size_t kGroupChars = 4;
  constexpr unsigned kSextetBits = 6;
  constexpr unsigned kSextetMask = 0x3f;

  std::string out;
  out.reserve((data.size() + kGroupBytes - 1) / kGroupBytes * kGroupChars);
  for (std::size_t i = 0; i < data.size(); i += kGroupBytes) {
    const std::size_t n = std::min(kGroupBytes, data.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < kGroupBytes; ++k) group = group << 8 | (k < n ? data[i + k] : 0);
    // n bytes fill n + 1 characters; padding completes the group.
    for (std::size_t c = 0; c < kGroupChars; ++c) {
      const unsigned shift = (kGroupChars - 1 - c) * kSextetBits;
      out.push_back(c <= n ? kBase64URLAlphabet[(group >> shift) & kSextetMask] : kBase64Pad);
    }
  }
  return out;
}

Result<std::string> NewUUID() {
  std::array<std::uint8_t, kUUIDBytes> b;
  if (Error err = Fill(b)) return {{}, err};
  b[kVersionByte] = (b[kVersionByte] & kVersionMask) | kVersion4;
  b[kVariantByte] = (b[kVariantByte] & kVariantMask) | kVariantRFC4122;

  std::string text;
  text.reserve(kUUIDTextLength);
  std::size_t group = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (group < kUUIDGroupStarts.size() && i == kUUIDGroupStarts[group]) {
      text.push_back('-');
      ++group;
    }
    text.push_back(kHexDigits[b[i] >> 4]);
    text.push_back(kHexDigits[b[i] & 0x0f]);
  }
  return {std::move(text), {}};
}

}  // namespace zubrik::random
