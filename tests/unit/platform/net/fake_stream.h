// The part of a test transport that tests of the write queue do not look at:
// a fixed executor, reads that end at once, fixed addresses, no moves.
#pragma once

#include <boost/asio/error.hpp>

#include <string>
#include <utility>

#include "platform/net/stream_base.h"

namespace zubrik::net {

class FakeStream : public StreamBase {
 public:
  explicit FakeStream(asio::any_io_executor executor)
      : StreamBase(WriteLimits{}), executor_(std::move(executor)) {}

  asio::any_io_executor executor() const override { return executor_; }
  asio::awaitable<ReadResult> ReadSome(std::span<char>) override {
    co_return ReadResult{asio::error::eof, 0};
  }
  const std::string& LocalAddr() const override { return addr_; }
  const std::string& RemoteAddr() const override { return addr_; }
  ErrorCode MoveTo(const asio::any_io_executor&) override { return asio::error::in_progress; }

 protected:
  const asio::any_io_executor& loop() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::string addr_ = "fake";
};

}  // namespace zubrik::net
