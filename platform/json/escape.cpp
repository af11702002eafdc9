#include "platform/json/escape.h"

#include <cstddef>
#include <cstdint>

namespace zubrik::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kFirstNonASCII = 0x80;
constexpr std::string_view kReplacement = "\\ufffd";
// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR in UTF-8: E2 80 A8/A9.
constexpr unsigned char kSeparatorLead = 0xe2;
constexpr unsigned char kSeparatorMiddle = 0x80;
constexpr unsigned char kLineSeparatorLast = 0xa8;
constexpr unsigned char kParagraphSeparatorLast = 0xa9;

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence that starts `s` (at least one
// non-ASCII byte), or 0 when it is invalid: a stray continuation byte, a
// truncated or overlong sequence, a surrogate, or beyond U+10FFFF.
std::size_t validSequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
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
    if (!continuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  return size;
}

void appendUnicodeEscape(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0xf];
}

bool needsEscape(unsigned char b, Escape mode) {
  if (b < kFirstPrintable || b == '"' || b == '\\') return true;
  return mode == Escape::HTMLSafe && (b == '<' || b == '>' || b == '&');
}

void appendASCIIEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      appendUnicodeEscape(out, b);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, Escape mode) {
  out += '"';
  // Bytes that stand for themselves are copied in runs.
  std::size_t start = 0;
  const auto flushTo = [&](std::size_t end) { out.append(text.data() + start, end - start); };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < kFirstNonASCII) {
      if (needsEscape(b, mode)) {
        flushTo(i);
        appendASCIIEscape(out, b);
        start = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t size = validSequence(text.substr(i));
    if (size == 0) {
      flushTo(i);
      out += kReplacement;
      start = ++i;
      continue;
    }
    if (mode == Escape::HTMLSafe && b == kSeparatorLead &&
        static_cast<unsigned char>(text[i + 1]) == kSeparatorMiddle) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == kLineSeparatorLast || last == kParagraphSeparatorLast) {
        flushTo(i);
        out += last == kLineSeparatorLast ? "\\u2028" : "\\u2029";
        start = i + size;
      }
    }
    i += size;
  }
  flushTo(text.size());
  out += '"';
}

}  // namespace zubrik::json
