// Cryptographically strong random bytes from the kernel, and the two text
// forms the broker makes from them: URL-safe base64 and version 4 UUIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace zubrik::random {

// Length of a UUID in its text form: 32 hexadecimal digits and four '-'.
inline constexpr std::size_t kUUIDTextLength = 36;

// Fills `out` from getrandom(2), waiting once at boot until the kernel's pool
// is ready. Fails when the kernel reports an error or hands back fewer bytes
// than asked for (which it never does for up to 256 bytes); `out` is then
// unspecified.
Error Fill(std::span<std::uint8_t> out);

// Base64 with the URL and file-name safe alphabet ('-' and '_'), padded
// with '=' to a multiple of four characters.
std::string EncodeBase64URL(std::span<const std::uint8_t> data);

// A fresh random (version 4, RFC 4122 variant) UUID as lower-case text in
// the groups 8-4-4-4-12.
Result<std::string> NewUUID();

}  // namespace zubrik::random
