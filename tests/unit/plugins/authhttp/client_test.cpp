#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "plugins/authhttp/client.h"

namespace zubrik::plugins::authhttp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kWait = 10s;

// An endpoint that takes the request and never answers, and the callers'
// io thread.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest()
      : acceptor(server, {asio::ip::make_address("127.0.0.1"), 0}), thread([this] { io.run(); }) {}
  ~HttpClientTest() override {
    work.reset();
    thread.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  }

  // Waits until the request has arrived whole, so its transfer is running.
  tcp::socket takeRequest() {
    tcp::socket peer = acceptor.accept();
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      request.append(buffer, peer.read_some(asio::buffer(buffer)));
    }
    return peer;
  }

  asio::io_context server;
  tcp::acceptor acceptor;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

TEST_F(HttpClientTest, DestroyingTheClientAnswersTheCallersStillWaiting) {
  auto [client, err] = HttpClient::New();
  ASSERT_FALSE(err) << err.text();
  Request request{url(), false, {}};
  std::future<Result<long>> answer =
      asio::co_spawn(io, client->Do(std::move(request)), asio::use_future);
  tcp::socket peer = takeRequest();
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);  // no answer yet

  client.reset();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  const Result<long> status = answer.get();
  EXPECT_EQ(status.error, Error("http client closed"));
}

}  // namespace
}  // namespace zubrik::plugins::authhttp
