#include "platform/net/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/errc.hpp>

#include <utility>

namespace zubrik::net {

namespace {

asio::awaitable<void> readThenCall(Stream& stream, std::span<char> buffer, ReadListenerPtr reader) {
  ReadResult result;
  try {
    result = co_await stream.ReadSome(buffer);
  } catch (...) {
    // A read that throws fails like a broken transport: the reader learns of
    // it, rather than wait for ever.
    result = ReadResult{make_error_code(boost::system::errc::io_error), 0};
  }
  reader->ReadDone(result);
}

}  // namespace

ReadResult Stream::TryRead(std::span<char>) { return {}; }

void Stream::AsyncRead(std::span<char> buffer, ReadListenerPtr reader) {
  asio::co_spawn(executor(), readThenCall(*this, buffer, std::move(reader)), asio::detached);
}

}  // namespace zubrik::net
