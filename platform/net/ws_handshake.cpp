// The WebSocket opening handshake.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <array>

#include "platform/net/websocket.h"

namespace zubrik::net::ws {

namespace {

constexpr std::string_view kKeyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kVersion = "13";

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The non-empty comma-separated tokens of every value, in order.
std::vector<std::string_view> tokens(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view token = trim(value.substr(0, comma));
      if (!token.empty()) out.push_back(token);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return out;
}

bool hasToken(const http::Request& request, std::string_view header, std::string_view token) {
  for (const std::string_view t : tokens(request.Values(header))) {
    if (sameText(t, token)) return true;
  }
  return false;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A request URI: a path from "/", or an absolute URI, which begins with a
// scheme and a colon. "null", what browsers send for an opaque origin, is
// neither.
bool isRequestUri(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/') return true;
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return false;
  }
  return true;
}

UpgradeCheck refuse(int status, std::string body) {
  return UpgradeCheck{.status = status, .body = std::move(body), .protocol = {}};
}

}  // namespace

UpgradeCheck CheckUpgrade(const http::Request& request) {
  if (request.method != "GET") {
    return refuse(http::kStatusMethodNotAllowed, "websocket: the upgrade request must use GET");
  }
  if (!hasToken(request, "Upgrade", "websocket") || !hasToken(request, "Connection", "upgrade")) {
    return refuse(http::kStatusBadRequest, "websocket: not a websocket upgrade request");
  }
  if (trim(request.Header("Sec-WebSocket-Key")).empty()) {
    return refuse(http::kStatusBadRequest,
                  "websocket: the upgrade request has no Sec-WebSocket-Key");
  }
  if (trim(request.Header("Sec-WebSocket-Version")) != kVersion) {
    UpgradeCheck check = refuse(http::kStatusBadRequest, "websocket: unsupported protocol version");
    check.unsupportedVersion = true;
    return check;
  }
  const std::vector<std::string_view> origins = request.Values("Origin");
  if (origins.empty() || !isRequestUri(trim(origins.front()))) {
    return refuse(http::kStatusForbidden, "");
  }
  const std::vector<std::string_view> protocols = tokens(request.Values("Sec-WebSocket-Protocol"));
  if (protocols.size() > 1) {
    return refuse(http::kStatusBadRequest, "websocket: more than one subprotocol offered");
  }
  UpgradeCheck accepted;
  if (!protocols.empty()) accepted.protocol = std::string(protocols.front());
  return accepted;
}

std::string AcceptKey(std::string_view key) {
  const std::string input = std::string(trim(key)) + std::string(kKeyGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 of 20 bytes: 28 characters and the terminating zero.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> text;
  const int size = EVP_EncodeBlock(text.data(), digest.data(), SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(size));
}

http::Handler Handler(Serve serve) {
  return [serve = std::move(serve)](http::Exchange& exchange) -> asio::awaitable<void> {
    const http::Request& request = exchange.request();
    UpgradeCheck check = CheckUpgrade(request);
    if (check.status != http::kStatusSwitchingProtocols) {
      http::Response refusal = http::Response::Text(check.status, std::move(check.body));
      if (check.unsupportedVersion) refusal.headers.emplace_back("Sec-WebSocket-Version", kVersion);
      (void)co_await exchange.Respond(std::move(refusal), true);
      co_return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(request.Header("Sec-WebSocket-Key")) + "\r\n";
    if (!check.protocol.empty()) answer += "Sec-WebSocket-Protocol: " + check.protocol + "\r\n";
    answer += "\r\n";
    std::string local = std::string(exchange.tls() ? "wss://" : "ws://") +
                        std::string(request.Header("Host")) + request.target;
    std::string remote(trim(request.Header("Origin")));
    auto [wire, behind] = exchange.Hijack();
    if (co_await SendAll(*wire, answer)) {
      wire->Close();
      co_return;
    }
    StreamPtr stream =
        MakeStream(std::move(wire), std::move(behind), std::move(local), std::move(remote));
    co_await serve(std::move(stream));
  };
}

}  // namespace zubrik::net::ws
