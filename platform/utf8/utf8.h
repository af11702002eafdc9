// UTF-8 validation, shared by the JSON writer and reader and the topic store.
#pragma once

#include <cstddef>
#include <string_view>

namespace zubrik::utf8 {

// The length of the valid UTF-8 sequence at the start of `s` (1 for an ASCII
// byte), or 0 when it is invalid: a stray continuation byte, a truncated or
// overlong sequence, a surrogate, or beyond U+10FFFF. `s` is not empty.
inline std::size_t ValidLength(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t size;
  // The allowed range of the second byte narrows for the leads whose
  // sequences would otherwise be overlong, surrogates or too large.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    size = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    size = 3;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    size = 4;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < size) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  }
  return size;
}

}  // namespace zubrik::utf8
