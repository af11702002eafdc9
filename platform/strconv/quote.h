// Quoting of texts for error messages: the text between double quotes, with
// escapes that keep the result on one printable line.
#pragma once

#include <string>
#include <string_view>

namespace zubrik::strconv {

// Returns `s` between double quotes. '"' and '\' get a backslash; \a \b \f
// \n \r \t \v stand for their control characters; other control bytes and
// bytes that are not valid UTF-8 become \xNN; valid UTF-8 characters that do
// not print (C1 controls, non-ASCII spaces, format characters, private use,
// non-characters, code points of planes and blocks that hold no characters)
// become \uNNNN or \UNNNNNNNN. Hex digits are lower case.
std::string Quote(std::string_view s);

}  // namespace zubrik::strconv
