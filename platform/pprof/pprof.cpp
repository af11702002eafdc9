#include "platform/pprof/pprof.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace/frame.hpp>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gperftools/profiler.h>

namespace zubrik::pprof {

namespace {

namespace asio = boost::asio;
namespace http = net::http;

constexpr std::string_view kRoot = kPagePaths[0];
constexpr std::string_view kBinary = "application/octet-stream";

std::atomic<bool> profiling{false};

// The value of `key` in a query ("seconds=5&x=y"); empty when absent.
std::string_view queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  return {};
}

// ?seconds=N: the default for an absent, bad or non-positive N; at most the
// ceiling.
std::chrono::seconds profileSeconds(std::string_view query) {
  const std::string_view text = queryValue(query, "seconds");
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || seconds <= 0) {
    return kDefaultProfileSeconds;
  }
  return std::min(std::chrono::seconds(seconds), kMaxProfileSeconds);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

asio::awaitable<void> respond(http::Exchange& exchange, http::Response response) {
  // A peer gone meanwhile: nothing left to tell it.
  (void)co_await exchange.Respond(std::move(response));
}

asio::awaitable<void> index(http::Exchange& exchange) {
  if (exchange.request().path() != kRoot) {
    co_await respond(exchange, http::Response::Text(http::kStatusNotFound, "Unknown profile\n"));
    co_return;
  }
  http::Response page = http::Response::Text(
      http::kStatusOK,
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>/debug/pprof/</p>\n"
      "<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this process</li>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile, ?seconds=N (at most 60), "
      "for google-pprof</li>\n"
      "<li><a href=\"symbol\">symbol</a>: names of program addresses, for google-pprof</li>\n"
      "<li><a href=\"trace\">trace</a>: not available</li>\n"
      "</ul>\n</body></html>\n");
  page.contentType = "text/html; charset=utf-8";
  co_await respond(exchange, std::move(page));
}

// One profile at a time; the flag is down again when the holder goes.
struct ProfileSlot {
  bool held = !profiling.exchange(true, std::memory_order_acq_rel);
  ~ProfileSlot() {
    if (held) profiling.store(false, std::memory_order_release);
  }
};

// A private directory for the profile's file, removed with it.
struct ProfileDir {
  std::filesystem::path dir;
  ProfileDir() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "zubrik-pprof-XXXXXX").string();
    if (!error && ::mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~ProfileDir() {
    std::error_code ignored;  // a leftover in the temporary directory is all it costs
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

asio::awaitable<void> profile(http::Exchange& exchange) {
  const std::chrono::seconds seconds = profileSeconds(exchange.request().query());
  const ProfileSlot slot;
  if (!slot.held) {
    co_await respond(exchange,
                     http::Response::Text(http::kStatusTooManyRequests,
                                          "profile: another CPU profile is being taken\n"));
    co_return;
  }
  const ProfileDir temp;
  const std::filesystem::path file = temp.dir / "cpu.prof";
  if (temp.dir.empty() || ProfilerStart(file.c_str()) == 0) {
    co_await respond(exchange, http::Response::Text(http::kStatusInternalServerError,
                                                    "profile: could not start the CPU profiler\n"));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, seconds);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ProfilerStop();
  http::Response response = http::Response::Text(http::kStatusOK, readFile(file));
  response.contentType = kBinary;
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  co_await respond(exchange, std::move(response));
}

// The pprof symbol protocol: GET tells that symbols are served; a POST of
// "0xa+0xb..." is answered with one "0xa<TAB>name" line per address that
// has a name.
asio::awaitable<void> symbol(http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  if (request.method != "POST") {
    co_await respond(exchange, http::Response::Text(http::kStatusOK, "num_symbols: 1\n"));
    co_return;
  }
  std::string out;
  std::string_view rest = request.body;
  while (!rest.empty()) {
    const std::size_t plus = rest.find('+');
    std::string_view token = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? "" : rest.substr(plus + 1);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.remove_suffix(1);
    if (token.starts_with("0x") || token.starts_with("0X")) token.remove_prefix(2);
    std::uintptr_t address = 0;
    const auto [end, error] =
        std::from_chars(token.data(), token.data() + token.size(), address, 16);
    if (error != std::errc{} || end != token.data() + token.size()) continue;
    const std::string name =
        boost::stacktrace::frame(reinterpret_cast<const void*>(address)).name();
    if (name.empty()) continue;
    char hex[2 + 2 * sizeof address + 1];
    std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(address));
    out += hex;
    out += '\t';
    out += name;
    out += '\n';
  }
  co_await respond(exchange, http::Response::Text(http::kStatusOK, std::move(out)));
}

asio::awaitable<void> trace(http::Exchange& exchange) {
  co_await respond(exchange,
                   http::Response::Text(
                       http::kStatusNotImplemented,
                       "trace: execution traces are not available; use /debug/pprof/profile\n"));
}

}  // namespace

Error RegisterPages(http::Handlers& handlers) {
  // The command line does not change: read once, at start-up.
  std::string cmdline = readFile("/proc/self/cmdline");
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  auto shown = std::make_shared<const std::string>(std::move(cmdline));
  // In the order of kPagePaths.
  const http::Handler pages[] = {
      index,
      [shown](http::Exchange& exchange) {
        return respond(exchange, http::Response::Text(http::kStatusOK, *shown));
      },
      profile,
      symbol,
      trace,
  };
  static_assert(std::size(pages) == kPagePaths.size());
  for (std::size_t i = 0; i < kPagePaths.size(); ++i) {
    if (Error err = handlers.Handle(std::string(kPagePaths[i]), pages[i])) return err;
  }
  return Error{};
}

}  // namespace zubrik::pprof
