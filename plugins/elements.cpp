#include "plugins/elements.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "platform/json/escape.h"

namespace zubrik::plugins {

namespace {

// Room for the decimal digits and sign of any 64-bit integer.
constexpr std::size_t kIntegerChars = std::numeric_limits<std::int64_t>::digits10 + 2;

void appendKey(std::string& out, std::string_view key) {
  json::AppendQuoted(out, key, json::Escape::HTMLSafe);
  out += ':';
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  json::AppendQuoted(out, value, json::Escape::HTMLSafe);
}

void appendInteger(std::string& out, std::string_view key, std::int64_t value) {
  appendKey(out, key);
  char digits[kIntegerChars];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

Elements NewElements(std::string_view clientID, std::string_view username,
                     std::string_view action) {
  Elements e;
  e.ClientID = clientID;
  e.Username = username;
  e.Action = action;
  e.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return e;
}

void AppendJSON(std::string& out, const Elements& e) {
  out += '{';
  appendText(out, "clientid", e.ClientID);
  out += ',';
  appendText(out, "username", e.Username);
  out += ',';
  appendText(out, "topic", e.Topic);
  out += ',';
  appendText(out, "payload", e.Payload);
  out += ',';
  appendInteger(out, "ts", e.Timestamp);
  out += ',';
  appendInteger(out, "size", e.Size);
  out += ',';
  appendText(out, "action", e.Action);
  out += '}';
}

}  // namespace zubrik::plugins
