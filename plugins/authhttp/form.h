// The application/x-www-form-urlencoded encoding of the checks' pairs.
#pragma once

#include <string>
#include <string_view>

namespace zubrik::plugins::authhttp {

// Appends `value` encoded: a space as '+', A-Z a-z 0-9 - _ . ~ as they are,
// every other byte as '%' and two upper-case hexadecimal digits.
void AppendFormValue(std::string& out, std::string_view value);

// Appends "key=value", preceded by '&' unless `out` is empty.
void AppendFormPair(std::string& out, std::string_view key, std::string_view value);

}  // namespace zubrik::plugins::authhttp
