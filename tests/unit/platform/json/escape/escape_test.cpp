#include "platform/json/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace zubrik::json {
namespace {

struct Case {
  std::string in;
  const char* html;
  const char* minimal;
};

std::string quoted(std::string_view text, Escape mode) {
  std::string out = "prefix:";
  AppendQuoted(out, text, mode);
  return out.substr(7);
}

TEST(AppendQuoted, EscapesEachClassOfCharacter) {
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text/€", R"("plain text/€")", R"("plain text/€")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"a&b<c>", R"("a\u0026b\u003cc\u003e")", R"("a&b<c>")"},
      {"\u2028|\u2029|\u2027", "\"\\u2028|\\u2029|\u2027\"", "\"\u2028|\u2029|\u2027\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, Escape::HTMLSafe), c.html) << c.in;
    EXPECT_EQ(quoted(c.in, Escape::Minimal), c.minimal) << c.in;
  }
}

TEST(AppendQuoted, ReplacesEachInvalidUTF8Byte) {
  const std::pair<std::string, const char*> cases[] = {
      {"\xff", R"("\ufffd")"},                                // never a UTF-8 byte
      {"a\x80z", R"("a\ufffdz")"},                            // stray continuation
      {"\xc3", R"("\ufffd")"},                                // truncated at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // truncated, then ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // U+1F600 is fine
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                   // U+D7FF is fine
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quoted(in, Escape::HTMLSafe), want);
    EXPECT_EQ(quoted(in, Escape::Minimal), want);
  }
}

}  // namespace
}  // namespace zubrik::json
