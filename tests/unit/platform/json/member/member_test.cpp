#include "platform/json/member.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zubrik::json {
namespace {

// The text of the member "payload", or nothing when it is not taken out.
std::optional<std::string> payloadOf(const std::string& text) {
  const auto member = FindMember(text, "payload");
  if (!member) return std::nullopt;
  std::string scratch;
  return std::string(Text(*member, scratch));
}

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PayloadMember : public testing::TestWithParam<Case> {};

TEST_P(PayloadMember, Text) { EXPECT_EQ(payloadOf(GetParam().text), GetParam().want); }

const std::string kReplacementUtf8 = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Values, PayloadMember,
    testing::Values(
        Case{"String", R"({"payload":"abc"})", "abc"}, Case{"EmptyString", R"({"payload":""})", ""},
        Case{"SpacesAround", " \t\r\n{ \"payload\" : \"abc\" }\n", "abc"},
        Case{"OtherMembersAround", R"({"a":1,"payload":"x","b":[2]})", "x"},
        Case{"Integer", R"({"payload":42})", "42"},
        Case{"NegativeInteger", R"({"payload":-7})", "-7"},
        Case{"NegativeZeroInteger", R"({"payload":-0})", "-0"},
        Case{"ThirtyDigitInteger", R"({"payload":123456789012345678901234567890})",
             "123456789012345678901234567890"},
        Case{"Fraction", R"({"payload":1.50})", "1.5"},
        Case{"WholeFraction", R"({"payload":3.0})", "3"},
        Case{"Exponent", R"({"payload":1E2})", "100"},
        Case{"ExponentShortestDigits", R"({"payload":1e23})", "100000000000000000000000"},
        Case{"NegativeExponent", R"({"payload":-2.5e-3})", "-0.0025"},
        Case{"Underflow", R"({"payload":1e-400})", "0"},
        Case{"NegativeUnderflow", R"({"payload":-1e-400})", "-0"},
        Case{"UnderflowWithoutExponent", "{\"payload\":0." + std::string(400, '0') + "1}", "0"},
        Case{"OverflowKeepsItsText", R"({"payload":1e400})", "1e400"},
        Case{"OverflowWithoutExponent", "{\"payload\":1" + std::string(400, '0') + ".5}",
             "1" + std::string(400, '0') + ".5"},
        Case{"True", R"({"payload":true})", "true"}, Case{"False", R"({"payload":false})", "false"},
        Case{"Null", R"({"payload":null})", ""},
        Case{"ObjectAsWritten", R"({"payload":{ "a" : [1, 2 ],"b":"\u0041"} })",
             R"({ "a" : [1, 2 ],"b":"\u0041"})"},
        Case{"ArrayAsWritten", R"({"payload":[1, "x", {}]})", R"([1, "x", {}])"},
        Case{"Escapes", R"({"payload":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
        Case{"UnicodeEscapes", R"({"payload":"\u003c\u00e9\u20AC"})", "<\xC3\xA9\xE2\x82\xAC"},
        Case{"SurrogatePair", R"({"payload":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        Case{"LoneHighSurrogate", R"({"payload":"\ud800"})", kReplacementUtf8},
        Case{"LoneHighSurrogateBeforeText", R"({"payload":"\ud800x"})", kReplacementUtf8 + "x"},
        Case{"HighSurrogateBeforeOtherEscape", R"({"payload":"\ud800\u0041"})",
             kReplacementUtf8 + "A"},
        Case{"LoneLowSurrogate", R"({"payload":"\udc00"})", kReplacementUtf8},
        Case{"Utf8Kept", "{\"payload\":\"\xC3\xA9\"}", "\xC3\xA9"},
        Case{"InvalidUtf8Replaced", "{\"payload\":\"a\xFF\xC3\"}",
             "a" + kReplacementUtf8 + kReplacementUtf8},
        Case{"EscapedName", R"({"pay\u006Coad":"x"})", "x"},
        Case{"LastOfTwoMembers", R"({"payload":1,"payload":"second"})", "second"},
        Case{"DeeplyNestedMember", "{\"payload\":" + nested(2000, "1") + "}", nested(2000, "1")},
        Case{"AfterDeeplyNestedSibling", "{\"a\":" + nested(2000, "{}") + ",\"payload\":\"x\"}",
             "x"},
        // Not taken out: the payload goes on unchanged.
        Case{"NotJson", "hello", std::nullopt}, Case{"Empty", "", std::nullopt},
        Case{"ArrayTopLevel", R"([{"payload":"x"}])", std::nullopt},
        Case{"StringTopLevel", R"("payload")", std::nullopt},
        Case{"NoSuchMember", R"({"payloads":"x"})", std::nullopt},
        Case{"EmptyObject", "{}", std::nullopt},
        Case{"OnlyNested", R"({"a":{"payload":"x"}})", std::nullopt},
        Case{"NameCaseMatters", R"({"Payload":"x"})", std::nullopt},
        Case{"Unterminated", R"({"payload":"x")", std::nullopt},
        Case{"UnterminatedString", R"({"payload":"x})", std::nullopt},
        Case{"TrailingBrace", R"({"payload":"x"}})", std::nullopt},
        Case{"TrailingText", R"({"payload":"x"} y)", std::nullopt},
        Case{"TrailingComma", R"({"payload":"x",})", std::nullopt},
        Case{"MissingColon", R"({"payload" "x"})", std::nullopt},
        Case{"SingleQuotes", R"({'payload':'x'})", std::nullopt},
        Case{"LeadingZero", R"({"payload":01})", std::nullopt},
        Case{"BareFraction", R"({"payload":1.})", std::nullopt},
        Case{"BareExponent", R"({"payload":1e})", std::nullopt},
        Case{"PlusSign", R"({"payload":+1})", std::nullopt},
        Case{"BadLiteral", R"({"payload":tru})", std::nullopt},
        Case{"BadEscape", R"({"payload":"\q"})", std::nullopt},
        Case{"ShortUnicodeEscape", R"({"payload":"\u12"})", std::nullopt},
        Case{"RawControlCharacter", "{\"payload\":\"a\x01\"}", std::nullopt},
        Case{"MismatchedBrackets", R"({"payload":[1}})", std::nullopt},
        Case{"MalformedAfterMember", R"({"payload":"x","b":})", std::nullopt},
        Case{"DeepUnclosed", "{\"payload\":" + std::string(2000, '[') + "}", std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FindMember, GivesKindAndRawText) {
  const auto member = FindMember(R"({"payload" : "a\nb" , "n":1})", "payload");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->kind, Kind::String);
  EXPECT_EQ(member->raw, R"("a\nb")");

  const auto number = FindMember(R"({"payload":-1.5e3})", "payload");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->kind, Kind::Number);
}

TEST(Text, ViewsTheTextWhenNothingChanges) {
  const std::string text = R"({"payload":"plain","o":{"k":1}})";
  std::string scratch = "untouched";
  const auto plain = FindMember(text, "payload");
  ASSERT_TRUE(plain);
  const std::string_view out = Text(*plain, scratch);
  EXPECT_EQ(out, "plain");
  EXPECT_GE(out.data(), text.data());
  EXPECT_LT(out.data(), text.data() + text.size());
  EXPECT_EQ(scratch, "untouched");
}

}  // namespace
}  // namespace zubrik::json
