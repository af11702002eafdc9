// The JSON member reader against simdjson's DOM parser: wherever simdjson
// reads the text, the reader finds the same member (the last of its name)
// with the same kind and, for strings and numbers, the same text; and it
// finds nothing in a text that simdjson refuses for its grammar.
//
// Input: one byte giving the member name's length, the name, then the text.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json/member.h"
#include "platform/json/number.h"

using namespace zubrik;

namespace {

constexpr std::size_t kMaxName = 8;

// What simdjson refuses for reasons other than the grammar, which the
// reader does not share: depth and number range limits, UTF-8 and escaped
// lone surrogates (the reader takes both, as bytes and as U+FFFD).
bool beyondGrammar(simdjson::error_code e) {
  using simdjson::error_code;
  return e == error_code::DEPTH_ERROR || e == error_code::NUMBER_ERROR ||
         e == error_code::UTF8_ERROR || e == error_code::STRING_ERROR ||
         e == error_code::NUMBER_OUT_OF_RANGE;
}

json::Kind kindOf(const simdjson::dom::element& e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY:
      return json::Kind::Array;
    case element_type::OBJECT:
      return json::Kind::Object;
    case element_type::INT64:
    case element_type::UINT64:
      return json::Kind::Integer;
    case element_type::DOUBLE:
      return json::Kind::Number;
    case element_type::STRING:
      return json::Kind::String;
    case element_type::BOOL:
      return e.get_bool().value_unsafe() ? json::Kind::True : json::Kind::False;
    case element_type::NULL_VALUE:
      return json::Kind::Null;
  }
  return json::Kind::Null;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nameSize = data[0] % (kMaxName + 1);
  if (size < 1 + nameSize) return 0;
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, nameSize);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + nameSize,
                              size - 1 - nameSize);

  const std::optional<json::Value> found = json::FindMember(text, name);
  std::string scratch;
  if (found) {
    const std::string_view t = json::Text(*found, scratch);  // must not fail on any value
    FUZZ_CHECK(found->kind != json::Kind::Null || t.empty());
    FUZZ_CHECK(found->raw.data() >= text.data() &&
               found->raw.data() + found->raw.size() <= text.data() + text.size());
  }

  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (const auto error = parser.parse(padded).get(root)) {
    if (!beyondGrammar(error)) FUZZ_CHECK(!found);
    return 0;
  }
  std::optional<simdjson::dom::element> member;
  if (root.is_object()) {
    const simdjson::dom::object object = root.get_object().value_unsafe();
    for (const auto [key, value] : object) {
      if (key == name) member = value;  // the last one counts
    }
  }
  FUZZ_CHECK(found.has_value() == member.has_value());
  if (!member) return 0;
  // simdjson reads an integer too long for 64 bits as a double.
  const bool longInteger =
      found->kind == json::Kind::Integer && kindOf(*member) == json::Kind::Number;
  FUZZ_CHECK(found->kind == kindOf(*member) || longInteger);
  const std::string_view t = json::Text(*found, scratch);
  if (found->kind == json::Kind::String) {
    FUZZ_CHECK(t == member->get_string().value_unsafe());
  } else if (found->kind == json::Kind::Number) {
    std::string expected;
    json::AppendPlainDecimal(expected, member->get_double().value_unsafe());
    FUZZ_CHECK(t == expected);
  } else if (found->kind == json::Kind::Integer) {
    FUZZ_CHECK(t == found->raw);
  }
  return 0;
}
