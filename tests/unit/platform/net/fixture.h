// A TCP stream under test on io threads, and a plain blocking socket as its
// peer, joined over loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "platform/net/io_threads.h"
#include "platform/net/tcp.h"

namespace zubrik::net::testing {

using asio::ip::tcp;

// Generous: only a hang should ever reach it.
inline constexpr auto kHang = std::chrono::seconds(10);

// Runs a coroutine on `executor` and waits for its result.
template <class T>
T Await(const asio::any_io_executor& executor, asio::awaitable<T> work) {
  auto future = asio::co_spawn(executor, std::move(work), asio::use_future);
  if (future.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "operation hangs";
    std::abort();
  }
  return future.get();
}

// A stream's reader whose result arrives as a future.
class FutureReader final : public ReadListener {
 public:
  std::future<ReadResult> Result() { return promise_.get_future(); }
  void ReadDone(ReadResult result) override { promise_.set_value(result); }

 private:
  std::promise<ReadResult> promise_;
};

// A write-failure listener whose news arrives as a future.
class FutureWriteFailure final : public WriteFailureListener {
 public:
  std::future<ErrorCode> Failure() { return promise_.get_future(); }
  void WriteFailed(const ErrorCode& error) override { promise_.set_value(error); }

 private:
  std::promise<ErrorCode> promise_;
};

inline Bytes Packet(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

class StreamPair : public ::testing::Test {
 protected:
  // `sendBuffer` / `peerReceiveBuffer`: small values make the kernel take
  // little, so that writes queue.
  void Connect(WriteLimits limits = {}, int sendBuffer = 0, int peerReceiveBuffer = 0) {
    stream_ = MakeTcpStream(ConnectSockets(sendBuffer, peerReceiveBuffer), limits);
  }

  // Starts the io threads and connects peer_ to the returned socket, which
  // is on io thread 0.
  tcp::socket ConnectSockets(int sendBuffer, int peerReceiveBuffer) {
    io_.Run();
    tcp::acceptor acceptor(peerIo_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (peerReceiveBuffer > 0) {
      peer_.open(tcp::v4());
      peer_.set_option(tcp::socket::receive_buffer_size(peerReceiveBuffer));
    }
    peer_.connect(acceptor.local_endpoint());
    tcp::socket server(io_.executor(0));
    acceptor.accept(server);
    if (sendBuffer > 0) server.set_option(tcp::socket::send_buffer_size(sendBuffer));
    return server;
  }

  // Reads exactly `n` bytes from the peer side.
  std::string PeerRead(std::size_t n) {
    std::string data(n, '\0');
    asio::read(peer_, asio::buffer(data));
    return data;
  }

  IoThreads io_{2};
  asio::io_context peerIo_;
  tcp::socket peer_{peerIo_};
  StreamPtr stream_;
};

}  // namespace zubrik::net::testing
