#include "platform/net/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace zubrik::net {

namespace {

asio::awaitable<void> readThenCall(Stream& stream, std::span<char> buffer, ReadHandler done) {
  const ReadResult result = co_await stream.ReadSome(buffer);
  std::move(done)(result);
}

}  // namespace

ReadResult Stream::TryRead(std::span<char>) { return {}; }

void Stream::AsyncRead(std::span<char> buffer, ReadHandler done) {
  asio::co_spawn(executor(), readThenCall(*this, buffer, std::move(done)), asio::detached);
}

}  // namespace zubrik::net
