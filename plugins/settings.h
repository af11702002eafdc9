// A plugin's settings file, read under the rules of the broker's own.
#pragma once

#include <span>
#include <string_view>

#include "logger/logger.h"
#include "platform/json/settings.h"

namespace zubrik::plugins {

// Reads `filename` into the fields that `members` names. A file that cannot
// be read or decoded ends the process through `log`: the fatal record "Read
// config file error: " or "Unmarshal config file error: " with the error,
// exit status 1.
void LoadSettings(const logger::Logger& log, std::string_view filename,
                  std::span<const json::Member> members);

}  // namespace zubrik::plugins
