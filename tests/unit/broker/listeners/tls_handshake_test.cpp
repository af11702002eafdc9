#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <string>

#include "broker/broker.h"
#include "broker/listeners.h"
#include "tests/unit/broker/log_capture.h"
#include "tests/unit/platform/net/tls_fixture.h"

namespace zubrik::broker {
namespace {

using net::testing::Await;
using net::testing::kHang;

class TlsHandshake : public net::testing::TlsPair {
 protected:
  asio::awaitable<std::string> Read() {
    std::array<char, 64> buffer;
    const net::ReadResult result = co_await tls_->ReadSome(buffer);
    co_return result.error ? result.error.message() : std::string(buffer.data(), result.bytes);
  }

  Broker broker{io_};
  const LogCapture records;
};

TEST_F(TlsHandshake, CompletesAndLeavesTheConnectionAsItFoundIt) {
  ConnectTls();
  auto done = asio::co_spawn(tls_->executor(), broker.Handshake(tls_), asio::use_future);
  ASSERT_TRUE(tlsPeer_->Handshake());
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Its read deadline is gone, timer and all: the stream may move at once.
  auto moved = asio::co_spawn(
      tls_->executor(),
      [this]() -> asio::awaitable<net::ErrorCode> {
        co_await asio::post(tls_->executor(), asio::use_awaitable);
        co_return tls_->MoveTo(io_.executor(1));
      },
      asio::use_future);
  ASSERT_EQ(moved.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(moved.get(), net::ErrorCode{});
  // When the time limit passes it finds the handshake done.
  TlsTimeout(tls_);
  tlsPeer_->Write("still open");
  EXPECT_EQ(Await(tls_->executor(), Read()), "still open");
  EXPECT_EQ(records.Count("TLS handshake error, "), 0u);
  EXPECT_EQ(records.Count("TLS handshake timeout"), 0u);
}

TEST_F(TlsHandshake, AFailedHandshakeIsLogged) {
  ConnectTls();
  asio::write(peer_, asio::buffer(std::string("not a client hello, not at all")));
  EXPECT_FALSE(Await(tls_->executor(), broker.Handshake(tls_)));
  EXPECT_EQ(records.Count("TLS handshake error, "), 1u);
}

TEST_F(TlsHandshake, TheTimeLimitClosesAnUnfinishedHandshake) {
  TlsTimeout(nullptr);
  EXPECT_EQ(records.Count("TLS handshake timeout"), 0u);

  ConnectTls();
  TlsTimeout(tls_);
  EXPECT_EQ(records.Count("TLS handshake timeout"), 1u);
  EXPECT_EQ(Await(tls_->executor(), Read()),
            asio::error::make_error_code(asio::error::operation_aborted).message());
  std::array<char, 16> buffer;
  net::ErrorCode error;
  peer_.read_some(asio::buffer(buffer), error);
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace zubrik::broker
