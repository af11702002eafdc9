// Settings files: a JSON object read into a record through a table of its
// members. The broker's configuration file and each plugin's file are read
// under these rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace zubrik::json {

struct Member;

// A nested object, read through its own table.
struct Members {
  std::span<const Member> members;
};

// Where a key's value goes.
using Target = std::variant<std::string*, bool*, std::int64_t*, std::vector<std::string>*, Members>;

struct Member {
  std::string_view key;
  Target target;
};

// The whole content of a regular file, up to a limit far above any settings
// file (a name such as /dev/zero is refused rather than read for ever).
Result<std::string> ReadSettingsFile(const std::string& filename);

// Reads the JSON text `text` into the fields that `members` names. A key
// matches its member exactly or else regardless of letter case; unknown keys
// are ignored, a later duplicate wins, null leaves a field as it is; a value
// of the wrong type, a top level other than an object or null, and anything
// after the top-level value are errors. Integers take only numbers written
// without fraction or exponent that fit in 64 signed bits.
Error DecodeSettings(std::string_view text, std::span<const Member> members);

}  // namespace zubrik::json
