// The HTTP server: accepts, reads each request with Beast's parser, hands it
// to its handler and writes the answer. The only file that compiles Beast's
// HTTP code.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "platform/net/http.h"
#include "platform/task/spawn.h"

namespace zubrik::net::http {

namespace beast = boost::beast;

namespace {

// Bytes one read takes in, and the most a request's header may hold.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxRequestHeader = 16 * 1024;
// Pause after an accept failure that passes by itself (out of descriptors,
// say): doubled after each one in a row, up to the ceiling.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

struct ReadRequest {
  std::optional<Request> request;  // empty when the connection ends
  bool keepAlive = false;
  bool bad = false;  // the bytes were no acceptable request
};

// Reads one request; `raw` holds the bytes read but not parsed yet, before
// and after.
asio::awaitable<ReadRequest> readRequest(Wire& wire, std::string& raw) {
  // The body grows as its bytes arrive: a string body would reserve the
  // declared length (up to the limit) before any byte of it came.
  beast::http::request_parser<beast::http::dynamic_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
  std::array<char, kReadChunk> chunk;
  while (!parser.is_done()) {
    beast::error_code error;
    if (!raw.empty()) {
      const std::size_t used = parser.put(asio::buffer(raw), error);
      raw.erase(0, used);
      if (error && error != beast::http::error::need_more) {
        co_return ReadRequest{std::nullopt, false, true};
      }
      if (!error) continue;
    }
    const ReadResult got = co_await ReceiveSome(wire, chunk);
    if (got.error) co_return ReadRequest{};
    raw.append(chunk.data(), got.bytes);
  }
  auto message = parser.release();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = beast::buffers_to_string(message.body().data());
  co_return ReadRequest{std::move(request), message.keep_alive(), false};
}

std::string statusLine(int status) {
  const beast::string_view reason =
      beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

asio::awaitable<void> serveConnection(std::shared_ptr<Wire> wire, const Handlers& handlers) {
  if (co_await wire->Handshake()) {
    wire->Close();
    co_return;
  }
  std::string raw;
  for (;;) {
    ReadRequest read = co_await readRequest(*wire, raw);
    if (!read.request) {
      if (read.bad) {
        Exchange refused(Request{}, wire, {});
        Response response = Response::Text(kStatusBadRequest, "400 Bad Request");
        (void)co_await refused.Respond(std::move(response), true);
      }
      break;
    }
    const HandlerPtr handler = handlers.Find(read.request->path());
    Exchange exchange(std::move(*read.request), wire, std::move(raw));
    if (handler) {
      co_await (*handler)(exchange);
    } else {
      Response response = Response::Text(kStatusNotFound, "404 page not found\n");
      (void)co_await exchange.Respond(std::move(response));
    }
    // An upgraded connection belongs to its new owner, which closes it.
    if (exchange.hijacked()) co_return;
    if (exchange.closeAfter() || !read.keepAlive) break;
    raw = std::move(exchange.behind());
  }
  wire->Close();
}

}  // namespace

asio::awaitable<ErrorCode> Exchange::Respond(Response response, bool closeAfter) {
  close_ = close_ || closeAfter;
  std::string bytes = statusLine(response.status);
  if (!response.contentType.empty()) bytes += "Content-Type: " + response.contentType + "\r\n";
  for (const auto& [name, value] : response.headers) bytes += name + ": " + value + "\r\n";
  bytes += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (close_) bytes += "Connection: close\r\n";
  bytes += "\r\n";
  bytes += response.body;
  co_return co_await Send(bytes);
}

asio::awaitable<Error> ListenAndServe(IoThreads& io, std::string_view address, TlsContext tls,
                                      const Handlers& handlers) {
  const std::size_t colon = address.rfind(':');
  const std::string_view host =
      colon == std::string_view::npos ? address : address.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? "" : address.substr(colon + 1);
  Result<AcceptorPtr> listened = co_await Listen(co_await asio::this_coro::executor, host, port);
  if (listened.error) co_return listened.error;
  std::chrono::milliseconds retry{0};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    AcceptSocketResult accepted = co_await listened.value->AcceptSocket(io.next());
    if (accepted.error) {
      if (!IsTemporaryAcceptError(accepted.error)) co_return Error(accepted.error);
      retry = retry.count() == 0 ? kAcceptRetryFirst : std::min(retry * 2, kAcceptRetryMax);
      pause.expires_after(retry);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    retry = std::chrono::milliseconds{0};
    auto wire = tls ? std::make_shared<Wire>(std::move(*accepted.socket), tls)
                    : std::make_shared<Wire>(std::move(*accepted.socket));
    const asio::any_io_executor executor = wire->executor();
    // A connection whose task fails is closed rather than left unread.
    task::Spawn(executor, serveConnection(wire, handlers),
                [wire](const std::exception_ptr&) { wire->Close(); });
  }
}

}  // namespace zubrik::net::http
