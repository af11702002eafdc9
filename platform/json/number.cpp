#include "platform/json/number.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace zubrik::json {
namespace {

// Room for the shortest scientific form of any double:
// sign, 17 digits, point, 'e', exponent sign and three exponent digits.
constexpr std::size_t kScientificMax = 32;

}  // namespace

void AppendPlainDecimal(std::string& out, double value) {
  assert(std::isfinite(value));
  // to_chars in fixed format prints the exact binary value of large numbers
  // (1e23 as 99999999999999991611392); the scientific form carries the
  // shortest round-trip digits, so the point is placed from it by hand.
  std::array<char, kScientificMax> buf;
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  assert(ec == std::errc());
  (void)ec;
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));

  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  const std::string_view expText = sci.substr(e + 1);
  const char* expBegin = expText.data() + (expText.front() == '+' ? 1 : 0);
  const auto parsed = std::from_chars(expBegin, expText.data() + expText.size(), exponent);
  assert(parsed.ec == std::errc());
  (void)parsed;

  // The significant digits without the point: "1.2345" gives "12345".
  std::array<char, kScientificMax> digitBuf;
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[n++] = c;
  }
  const std::string_view digits(digitBuf.data(), n);

  // The value is 0.d1d2... times ten to the power of `point`.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
}

}  // namespace zubrik::json
