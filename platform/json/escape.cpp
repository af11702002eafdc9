#include "platform/json/escape.h"

#include <cstddef>
#include <cstdint>

#include "platform/utf8/utf8.h"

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
    const std::size_t size = utf8::ValidLength(text.substr(i));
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
