// Command-line flags: a named set of boolean, integer and text flags, each
// bound to a variable that receives the flag's default when it is defined.
//
// Syntax: a flag is written with one or two leading dashes. A text or integer
// flag takes its value after "=" or as the next argument (even one that
// begins with a dash); a boolean flag alone means true and takes a value only
// after "=" (1 t T TRUE true True / 0 f F FALSE false False). Integers may
// carry a sign; a leading 0 makes them octal and 0x or 0X hexadecimal.
// Parsing stops before the first argument that is not a flag (no leading
// dash, or a lone "-") and after "--".
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace zubrik::flag {

struct Flag {
  std::string name;
  std::string usage;
  std::variant<bool*, std::int64_t*, std::string*> target;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // Each stores `value` into `*target` at once; the variable must outlive the
  // set. Two flags may share one variable: the last one given counts.
  void Bool(bool* target, std::string name, bool value, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t value, std::string usage);
  void String(std::string* target, std::string name, std::string value, std::string usage);

  // Parses the arguments that follow the program name. On failure the
  // error's text is the line to show the user, such as
  // "flag provided but not defined: -x"; flags before the bad one are set.
  Error Parse(std::span<const std::string> args);

  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const { return given_.find(name) != given_.end(); }
  // The arguments after the last flag parsed.
  std::span<const std::string> Args() const noexcept { return rest_; }
  // The flag of that name, or none.
  const Flag* Lookup(std::string_view name) const;

 private:
  void define(Flag flag);
  // Parses the flag at the front of `args`, consuming what it uses; false
  // when the flags end there.
  bool parseOne(std::span<const std::string>& args, Error& err);

  std::string name_;
  std::vector<Flag> flags_;
  std::set<std::string, std::less<>> given_;
  std::span<const std::string> rest_;
};

// The integer syntax of the flags; the error is "parse error" or
// "value out of range".
Result<std::int64_t> ParseInt(std::string_view text);
// The boolean spellings of the flags; the error is "parse error".
Result<bool> ParseBool(std::string_view text);

}  // namespace zubrik::flag
