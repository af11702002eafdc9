#include "platform/strconv/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zubrik::strconv {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(Quote, EscapesLikeGoQuoting) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"mem", R"("mem")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xff", R"("\xff")"},                                         // not UTF-8
      {"\xc3", R"("\xc3")"},                                         // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // byte-order mark
      {"\xd8\x80", R"("\u0600")"},                                   // format, Arabic
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},                       // format, musical
      {"\xf1\x80\x80\x80", R"("\U00040000")"},                       // no characters there
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                       // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji prints
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zubrik::strconv
