#include "platform/flag/flag.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/strconv/quote.h"

namespace zubrik::flag {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";
constexpr unsigned kDecimal = 10;
constexpr unsigned kOctal = 8;
constexpr unsigned kHex = 16;

// The value of a digit in bases up to 16, or 16 for anything else.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a') + kDecimal;
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A') + kDecimal;
  return kHex;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = kDecimal;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = kHex;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = kOctal;
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, Error(std::string(kParseError))};
  // The magnitude may reach 2^63 for the most negative value; a syntax error
  // anywhere counts before an overflow.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : s) {
    const unsigned d = digitValue(c);
    if (d >= base) return {0, Error(std::string(kParseError))};
    if (overflow || magnitude > (limit - d) / base) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * base + d;
  }
  if (overflow) return {0, Error(std::string(kRangeError))};
  if (!negative) return {static_cast<std::int64_t>(magnitude), {}};
  // -magnitude without overflow, also for 2^63.
  return {static_cast<std::int64_t>(~magnitude + 1), {}};
}

Result<bool> ParseBool(std::string_view s) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return {true, {}};
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return {false, {}};
  return {false, Error(std::string(kParseError))};
}

void FlagSet::define(Flag flag) { flags_.push_back(std::move(flag)); }

void FlagSet::Bool(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), target});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t value, std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), target});
}

void FlagSet::String(std::string* target, std::string name, std::string value, std::string usage) {
  *target = std::move(value);
  define(Flag{std::move(name), std::move(usage), target});
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  Error err;
  while (parseOne(args, err)) {}
  rest_ = args;
  return err;
}

bool FlagSet::parseOne(std::span<const std::string>& args, Error& err) {
  if (args.empty()) return false;
  const std::string& arg = args.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      args = args.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Error("bad flag syntax: " + arg);
    return false;
  }
  args = args.subspan(1);

  std::string_view value;
  bool hasValue = false;
  if (const auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  const Flag* flag = Lookup(name);
  if (flag == nullptr) {
    err = Error("flag provided but not defined: -" + std::string(name));
    return false;
  }

  if (bool* const* target = std::get_if<bool*>(&flag->target)) {
    if (!hasValue) {
      **target = true;
    } else {
      const auto [b, parseErr] = ParseBool(value);
      if (parseErr) {
        err = Error("invalid boolean value " + strconv::Quote(value) + " for -" +
                    std::string(name) + ": " + parseErr.text());
        return false;
      }
      **target = b;
    }
    given_.emplace(name);
    return true;
  }

  if (!hasValue) {
    if (args.empty()) {
      err = Error("flag needs an argument: -" + std::string(name));
      return false;
    }
    value = args.front();
    args = args.subspan(1);
  }
  if (std::string* const* target = std::get_if<std::string*>(&flag->target)) {
    **target = std::string(value);
  } else {
    const auto [n, parseErr] = ParseInt(value);
    if (parseErr) {
      err = Error("invalid value " + strconv::Quote(value) + " for flag -" + std::string(name) +
                  ": " + parseErr.text());
      return false;
    }
    *std::get<std::int64_t*>(flag->target) = n;
  }
  given_.emplace(name);
  return true;
}

}  // namespace zubrik::flag
