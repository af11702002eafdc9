// Reads one member out of a JSON text without building a document: the text
// is checked and walked once, and the member's value is handed back as a view
// of the text itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zubrik::json {

enum class Kind : std::uint8_t {
  String,
  Integer,  // decimal digits with at most a leading minus sign
  Number,   // any other number: a fraction or an exponent
  True,
  False,
  Null,
  Object,
  Array,
};

// One value, borrowed from the text it was found in.
struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;  // exactly as written; a string with its quotes
};

// The member `name` of the object that makes up the JSON text `text`.
//
// `text` must be one well-formed JSON value (RFC 8259) with nothing but white
// space around it; anything else gives nothing, as does a value that is not an
// object or an object without the member. Strictness is that of the grammar,
// in full: every byte is checked, nesting has no depth limit, and bytes inside
// strings need not form valid UTF-8 (the grammar allows any escape, lone
// surrogates included). Names are compared with their escapes resolved; of
// two members with the same name the last counts.
[[nodiscard]] std::optional<Value> FindMember(std::string_view text, std::string_view name);

// The text that a value found by FindMember stands for:
// - a string: its characters with the escapes resolved, in UTF-8; a lone
//   surrogate escape and each byte outside a valid UTF-8 sequence become
//   U+FFFD;
// - an integer: as written, whatever its length;
// - any other number: its 64-bit floating-point value in plain decimal with
//   the shortest round-trip digits (AppendPlainDecimal); a value too small
//   for the type is 0 (or -0), one too large keeps its text as written;
// - true and false: "true" and "false"; null: empty;
// - an object or an array: its text exactly as written.
// The result views either `value.raw` or `scratch`, which is overwritten only
// when the text differs from what was written.
[[nodiscard]] std::string_view Text(const Value& value, std::string& scratch);

}  // namespace zubrik::json
