// The handler table and the request's accessors.
#include <strings.h>

#include "platform/net/http.h"

namespace zubrik::net::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view Request::path() const {
  const std::string_view whole(target);
  return whole.substr(0, whole.find('?'));
}

std::string_view Request::query() const {
  const std::size_t mark = target.find('?');
  return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

std::vector<std::string_view> Request::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) values.emplace_back(value);
  }
  return values;
}

Error Handlers::Handle(const std::string& path, Handler handler) {
  if (path.empty()) return Error("http: invalid pattern");
  if (!handler) return Error("http: nil handler");
  std::unique_lock lock(mu_);
  const auto [at, added] =
      handlers_.try_emplace(path, std::make_shared<const Handler>(std::move(handler)));
  if (!added) return Error("http: multiple registrations for " + path);
  return Error{};
}

HandlerPtr Handlers::Find(std::string_view path) const {
  std::shared_lock lock(mu_);
  if (const auto exact = handlers_.find(path); exact != handlers_.end()) return exact->second;
  // Subtrees: of the registered paths ending in "/" that begin `path`, the
  // longest. Each is a prefix of `path`, so it sorts at or before it.
  for (std::size_t end = path.rfind('/'); end != std::string_view::npos;
       end = end == 0 ? std::string_view::npos : path.rfind('/', end - 1)) {
    if (const auto tree = handlers_.find(path.substr(0, end + 1)); tree != handlers_.end()) {
      return tree->second;
    }
  }
  return nullptr;
}

Handlers& DefaultHandlers() {
  static Handlers handlers;
  return handlers;
}

std::pair<std::shared_ptr<Wire>, std::string> Exchange::Hijack() {
  return {std::move(wire_), std::move(behind_)};
}

asio::awaitable<ErrorCode> Exchange::Send(std::string_view bytes) {
  if (!wire_) co_return asio::error::not_connected;
  co_return co_await SendAll(*wire_, bytes);
}

}  // namespace zubrik::net::http
