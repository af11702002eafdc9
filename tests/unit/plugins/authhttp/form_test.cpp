#include <gtest/gtest.h>

#include <string>

#include "plugins/authhttp/form.h"

namespace zubrik::plugins::authhttp {
namespace {

TEST(Form, EncodesValues) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},         {"a b", "a+b"},
      {"&=+%#/?", "%26%3D%2B%25%23%2F%3F"}, {"\xc3\xa9\xff", "%C3%A9%FF"},
      {std::string("\0\n", 2), "%00%0A"},   {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFormValue(out, c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
  }
}

TEST(Form, JoinsPairsWithAmpersands) {
  std::string out;
  AppendFormPair(out, "username", "a&b");
  AppendFormPair(out, "access", "sub");
  AppendFormPair(out, "topic", "");
  EXPECT_EQ(out, "username=a%26b&access=sub&topic=");
}

}  // namespace
}  // namespace zubrik::plugins::authhttp
