// MQTT over WebSocket: the opening handshake as an HTTP handler, and the
// stream over the upgraded connection. Every packet leaves as one binary
// frame; the client's data frames are read as one byte stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "platform/net/stream.h"
#include "platform/net/stream_base.h"
#include "platform/net/wire.h"

namespace zubrik::net::ws {

// The verdict on an upgrade request: 101 with the subprotocol to name (if
// any), or the refusal's status and body.
struct UpgradeCheck {
  int status = http::kStatusSwitchingProtocols;
  std::string body;
  std::string protocol;
  bool unsupportedVersion = false;  // the answer names the version spoken
};

// Checks, in order: the method (405), the upgrade itself, its key and
// version 13 (400), the Origin, which must be an absolute URI or a path from
// "/" (403, empty body), and at most one subprotocol (400).
UpgradeCheck CheckUpgrade(const http::Request& request);

// Sec-WebSocket-Accept for the client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// A stream over an upgraded connection; `behind` holds the bytes that came
// right behind the upgrade request. The stream closes the connection.
StreamPtr MakeStream(std::shared_ptr<Wire> wire, std::string behind, std::string local,
                     std::string remote, WriteLimits limits = {});

// Receives each accepted WebSocket connection, on the connection's task.
using Serve = std::function<asio::awaitable<void>(StreamPtr)>;

// The HTTP handler that answers the opening handshake and passes each
// accepted connection to `serve`. A refused request is answered and its
// connection closed.
http::Handler Handler(Serve serve);

}  // namespace zubrik::net::ws
