// The event record that the broker hands to the plugins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zubrik::plugins {

struct Elements {
  std::string ClientID;        // "clientid"
  std::string Username;        // "username": empty when the CONNECT carried none
  std::string Topic;           // "topic": the PUBLISH topic or the (un)subscribed filter
  std::string Payload;         // "payload": the PUBLISH payload taken as text
  std::int64_t Timestamp = 0;  // "ts": whole seconds since the Unix epoch
  std::int32_t Size = 0;       // "size"
  std::string Action;          // "action": "connect", "publish", "subscribe", ...
};

// An event of `action` at the current time, with empty topic and payload.
Elements NewElements(std::string_view clientID, std::string_view username, std::string_view action);

// Appends the JSON form of `e` to `out`: one object with all seven keys in
// the order above, no blanks, texts escaped to be safe in HTML as well, and
// every byte outside valid UTF-8 written as \ufffd.
void AppendJSON(std::string& out, const Elements& e);

}  // namespace zubrik::plugins
