// The two presets' record encodings. Internal to the logger module.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace zubrik::logger {

struct Record {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view name;  // empty for an unnamed logger
  std::string_view msg;
  Logger::Fields fields;
  const std::source_location& loc;
};

// One JSON object and a line feed: level, ts, logger (when named), caller,
// msg, then the fields; ts and durations in decimal seconds.
void EncodeJSON(std::string& out, const Record& record);

// One tab-separated line: local time, LEVEL, name (when named), caller,
// message, then the fields as one JSON object with a blank after each colon
// and comma; durations as texts with units.
void EncodeConsole(std::string& out, const Record& record);

// Text of a duration with units: "1.5s", "100ms", "2m0s", "1h0m0.5s", "0s".
void AppendDurationText(std::string& out, std::chrono::nanoseconds d);

// The calling file as its last directory and file name, a colon and the line.
void AppendCaller(std::string& out, const std::source_location& loc);

}  // namespace zubrik::logger
