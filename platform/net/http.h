// A small HTTP/1.1 server for the process's own pages: a table of path
// handlers and the server that serves it, plain or HTTPS. It sets no
// time-outs: a connection stays as long as its peer keeps it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/io_threads.h"
#include "platform/net/wire.h"

namespace zubrik::net::http {

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;

// The body that a request may carry at most.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view path() const;
  std::string_view query() const;  // after '?', empty without one
  // The value of the first header named `name` (any letter case); empty
  // when there is none. Values makes a list of every such header.
  std::string_view Header(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
};

struct Response {
  int status = kStatusOK;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A plain-text answer.
  static Response Text(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }
};

// One request on its connection, as a handler sees it.
class Exchange {
 public:
  Exchange(Request request, std::shared_ptr<Wire> wire, std::string behind)
      : request_(std::move(request)), wire_(std::move(wire)), behind_(std::move(behind)) {}

  const Request& request() const noexcept { return request_; }
  bool tls() const noexcept { return wire_ && wire_->tls(); }

  // Writes the answer. `closeAfter` ends the connection once it is written.
  asio::awaitable<ErrorCode> Respond(Response response, bool closeAfter = false);
  // Writes raw bytes (an upgrade's answer).
  asio::awaitable<ErrorCode> Send(std::string_view bytes);

  // Takes the connection over, with the bytes that arrived behind the
  // request: the server neither reads, writes nor closes it any more.
  std::pair<std::shared_ptr<Wire>, std::string> Hijack();

  // For the server.
  bool hijacked() const noexcept { return !wire_; }
  bool closeAfter() const noexcept { return close_; }
  std::string& behind() noexcept { return behind_; }

 private:
  Request request_;
  std::shared_ptr<Wire> wire_;
  std::string behind_;
  bool close_ = false;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;
using HandlerPtr = std::shared_ptr<const Handler>;

// Path handlers. A request whose path equals a registered path reaches its
// handler; a registered path that ends in "/" also takes every path below
// it; the longest match wins. Thread-safe.
class Handlers {
 public:
  // Fails for an empty path or one registered already.
  Error Handle(const std::string& path, Handler handler);
  // Null when no registered path matches.
  HandlerPtr Find(std::string_view path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, HandlerPtr, std::less<>> handlers_;
};

// The table that every server of the process serves.
Handlers& DefaultHandlers();

// Listens on `address` ("host:port"; an empty host means every address) and
// serves `handlers` for the life of the process, HTTPS when `tls` is set;
// each connection runs on the next of `io`'s threads. Returns only the error
// that stopped it (the socket cannot be opened).
asio::awaitable<Error> ListenAndServe(IoThreads& io, std::string_view address, TlsContext tls,
                                      const Handlers& handlers);

}  // namespace zubrik::net::http
