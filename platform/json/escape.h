// Writing JSON strings: a text between double quotes, escaped so that the
// result is a valid JSON string whatever bytes the text holds.
#pragma once

#include <string>
#include <string_view>

namespace zubrik::json {

enum class Escape {
  // Safe to embed in HTML as well: \" \\ \n \r \t, \u00xx (lower-case hex)
  // for the other control characters and for < > &, \u2028 and \u2029.
  HTMLSafe,
  // Only what JSON itself requires: \" \\ \n \r \t and \u00xx for the other
  // control characters; < > & and the line separators stay as they are.
  Minimal,
};

// Appends `text` to `out` as a quoted JSON string. In both modes every byte
// that is not part of valid UTF-8 becomes \ufffd, so the output is always
// valid UTF-8.
void AppendQuoted(std::string& out, std::string_view text, Escape mode);

}  // namespace zubrik::json
