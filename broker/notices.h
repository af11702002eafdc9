// The messages that the broker publishes itself: the connection notices on
// "$SYS/broker/connection/clients/<client identifier>" and the wills.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zubrik::broker {

inline constexpr std::string_view kNoticeTopicPrefix = "$SYS/broker/connection/clients/";

// The body of a connection notice:
//   {"clientID":"<id>","online":true|false,"timestamp":"YYYY-MM-DDTHH:MM:SSZ"}
// with the time in UTC to the second. In the identifier a double quote, a
// backslash and control characters are escaped as JSON requires; every other
// character stands as it was sent.
std::string NoticeBody(std::string_view clientID, bool online,
                       std::chrono::system_clock::time_point at);

}  // namespace zubrik::broker
