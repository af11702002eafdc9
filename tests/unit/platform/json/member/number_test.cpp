#include "platform/json/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace zubrik::json {
namespace {

std::string plain(double v) {
  std::string out;
  AppendPlainDecimal(out, v);
  return out;
}

struct Case {
  double value;
  std::string text;
};

TEST(AppendPlainDecimal, ShortestDigitsWithoutExponent) {
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1.5e-7, "0.00000015"},
      {1e21, "1000000000000000000000"},
      // The fixed form of to_chars would print 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.value), c.text) << c.text;
}

TEST(AppendPlainDecimal, ReadsBackToTheSameValue) {
  const double values[] = {0.3, 2.0 / 3.0, 1e-5, 6.02214076e23, 1.0 / 3e10, 4.35e100, 2.5e-300};
  for (double v : values) {
    const std::string text = plain(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    EXPECT_EQ(end, text.data() + text.size());
    EXPECT_EQ(back, v) << text;
  }
}

TEST(AppendPlainDecimal, Appends) {
  std::string out = "x=";
  AppendPlainDecimal(out, 2.5);
  EXPECT_EQ(out, "x=2.5");
}

}  // namespace
}  // namespace zubrik::json
