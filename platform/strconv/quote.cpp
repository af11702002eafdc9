#include "platform/strconv/quote.h"

#include <array>
#include <cstdint>
#include <optional>

namespace zubrik::strconv {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kDelete = 0x7f;
constexpr char32_t kMaxCodePoint = 0x10ffff;
constexpr char32_t kMaxBMP = 0xffff;

struct Range {
  char32_t first;
  char32_t last;
};

// Characters above ASCII that do not print: C1 controls, spaces other than
// U+0020, format characters, private use, non-characters, and the planes and
// blocks that hold no characters at all.
constexpr std::array kNotPrintable = {
    Range{0x0080, 0x00a0},   Range{0x00ad, 0x00ad},   Range{0x0600, 0x0605},
    Range{0x061c, 0x061c},   Range{0x06dd, 0x06dd},   Range{0x070f, 0x070f},
    Range{0x0890, 0x0891},   Range{0x08e2, 0x08e2},   Range{0x1680, 0x1680},
    Range{0x180e, 0x180e},   Range{0x2000, 0x200f},   Range{0x2028, 0x202f},
    Range{0x205f, 0x206f},   Range{0x3000, 0x3000},   Range{0xe000, 0xf8ff},
    Range{0xfdd0, 0xfdef},   Range{0xfeff, 0xfeff},   Range{0xfff0, 0xfffb},
    Range{0xfffe, 0xffff},   Range{0x110bd, 0x110bd}, Range{0x110cd, 0x110cd},
    Range{0x13430, 0x1343f}, Range{0x1bca0, 0x1bca3}, Range{0x1d173, 0x1d17a},
    Range{0x40000, 0xdffff}, Range{0xe0000, 0xe00ff}, Range{0xe01f0, 0x10ffff},
};

bool printable(char32_t r) {
  constexpr char32_t kPlaneMask = 0xfffe;  // U+xFFFE and U+xFFFF of every plane
  if ((r & kPlaneMask) == kPlaneMask) return false;
  for (const Range& range : kNotPrintable) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

struct Decoded {
  char32_t rune;
  std::size_t size;
};

// Decodes one UTF-8 character at the start of `s`; none for an invalid,
// overlong or surrogate sequence.
std::optional<Decoded> decodeUTF8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t size;
  char32_t rune;
  char32_t min;
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else if (b0 >= 0xe0) {
    size = 3, rune = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    size = 2, rune = b0 & 0x1f, min = 0x80;
  } else {
    return std::nullopt;
  }
  if (b0 > 0xf4 || s.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    rune = rune << 6 | (b & 0x3f);
  }
  constexpr char32_t kSurrogateFirst = 0xd800;
  constexpr char32_t kSurrogateLast = 0xdfff;
  if (rune < min || rune > kMaxCodePoint || (rune >= kSurrogateFirst && rune <= kSurrogateLast)) {
    return std::nullopt;
  }
  return Decoded{rune, size};
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xf]);
  }
}

std::optional<char> shortEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (auto e = shortEscape(c)) {
        out.push_back('\\');
        out.push_back(*e);
      } else if (c < ' ' || c == kDelete) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      s.remove_prefix(1);
      continue;
    }
    const auto decoded = decodeUTF8(s);
    if (!decoded) {
      out += "\\x";
      appendHex(out, c, 2);
      s.remove_prefix(1);
      continue;
    }
    if (printable(decoded->rune)) {
      out.append(s.substr(0, decoded->size));
    } else if (decoded->rune <= kMaxBMP) {
      out += "\\u";
      appendHex(out, decoded->rune, 4);
    } else {
      out += "\\U";
      appendHex(out, decoded->rune, 8);
    }
    s.remove_prefix(decoded->size);
  }
  out.push_back('"');
  return out;
}

}  // namespace zubrik::strconv
