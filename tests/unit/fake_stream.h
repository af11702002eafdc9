// A connection for the broker's unit tests, in place of a socket: its peer
// sends what the test scripted, and what the broker does with it (reads,
// read deadlines, writes, closes) is recorded for the test to check.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/mqtt/codec.h"
#include "platform/net/stream.h"

namespace zubrik {

// Coroutines wait at a gate until it opens, for good; any thread may open it.
class Gate {
 public:
  explicit Gate(const net::asio::any_io_executor& executor) : channel_(executor, 0) {}

  net::asio::awaitable<void> Wait() {
    waiting.fetch_add(1);
    // A closed channel fails every receive at once.
    (void)co_await channel_.async_receive(net::asio::as_tuple(net::asio::use_awaitable));
  }
  void Open() { channel_.close(); }

  std::atomic<int> waiting{0};  // coroutines that came to it, let through or not

 private:
  net::asio::experimental::concurrent_channel<void(net::ErrorCode)> channel_;
};

// The peer sends the scripted chunks, a read taking what fits of the front
// one as a socket read would; then it ends the stream, or (with `stayOpen`)
// stays quiet until the stream is closed. Every packet the broker writes,
// awaited or queued, is recorded as the very buffer it handed over, in the
// order in which the writes began.
//
// The public fields are set before the reads or writes they are for; the
// records may be read from any thread at any time. The stream must be gone
// before the execution context of its executor.
class FakeStream final : public net::Stream {
 public:
  // One call of ReadSome: where the bytes were to go, how much room there
  // was, and the bytes served in all once it returned.
  struct Read {
    const char* into;
    std::size_t room;
    std::size_t servedAfter;
  };

  explicit FakeStream(const net::asio::any_io_executor& executor,
                      std::deque<std::string> chunks = {})
      : executor_(executor), closed_(executor), chunks_(std::move(chunks)) {}

  // Once the script is read, reads wait until the stream is closed and then
  // fail as a closed stream's do.
  bool stayOpen = false;
  // Reads that do not wait (those of the read loop alone) throw.
  bool throwOnTryRead = false;
  // Runs first at each write, outside the stream's lock; it may throw.
  std::function<void()> onWrite;
  // When set, each awaited write waits until it opens.
  std::shared_ptr<Gate> writeGate;

  // From now on every write fails with `error` and records nothing.
  void FailWrites(net::ErrorCode error) {
    std::lock_guard lock(mu_);
    writeError_ = error;
  }

  std::vector<Read> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::size_t served() const {
    std::lock_guard lock(mu_);
    return served_;
  }
  // How far ahead of the time of the call each read deadline was set.
  std::vector<net::Clock::duration> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  std::vector<net::Bytes> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The bytes of every packet written, one after the other.
  std::string bytes() const {
    std::string out;
    for (const net::Bytes& packet : written()) out += *packet;
    return out;
  }
  // The packets written, decoded; a write of anything but one whole packet
  // fails the test.
  std::vector<mqtt::PacketPtr> packets() const {
    std::vector<mqtt::PacketPtr> out;
    for (const net::Bytes& packet : written()) {
      mqtt::ParseResult parsed = mqtt::Parse(*packet);
      EXPECT_EQ(parsed.status, mqtt::ParseStatus::Packet) << parsed.error.text();
      EXPECT_EQ(parsed.consumed, packet->size());
      if (parsed.packet) out.push_back(std::move(parsed.packet));
    }
    return out;
  }
  std::vector<mqtt::PublishPacket> publishes() const {
    std::vector<mqtt::PublishPacket> out;
    for (const mqtt::PacketPtr& packet : packets()) {
      if (packet->type() == mqtt::PacketType::PUBLISH) {
        out.push_back(static_cast<const mqtt::PublishPacket&>(*packet));
      }
    }
    return out;
  }
  // Writes begun, failed ones included.
  int writeAttempts() const {
    std::lock_guard lock(mu_);
    return writeAttempts_;
  }
  int closes() const { return closes_.load(); }
  // The listener the owner gave for a failed write side, taken out.
  std::weak_ptr<net::WriteFailureListener> TakeWriteFailureListener() {
    std::lock_guard lock(mu_);
    return std::exchange(onWriteFailure_, {});
  }

  net::asio::any_io_executor executor() const override { return executor_; }

  net::asio::awaitable<net::ReadResult> ReadSome(std::span<char> buffer) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (!chunks_.empty()) {
        std::string& front = chunks_.front();
        n = std::min(buffer.size(), front.size());
        std::memcpy(buffer.data(), front.data(), n);
        front.erase(0, n);
        if (front.empty()) chunks_.pop_front();
      }
      served_ += n;
      reads_.push_back({buffer.data(), buffer.size(), served_});
    }
    if (n > 0) co_return net::ReadResult{{}, n};
    if (!stayOpen) co_return net::ReadResult{net::asio::error::eof, 0};
    co_await closed_.Wait();
    co_return net::ReadResult{net::asio::error::operation_aborted, 0};
  }

  net::ReadResult TryRead(std::span<char>) override {
    if (throwOnTryRead) throw std::bad_alloc();
    return {};
  }

  net::ErrorCode SetReadDeadline(net::Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    deadlines_.push_back(deadline - net::Clock::now());
    return {};
  }
  void ClearReadDeadline() override {}

  net::asio::awaitable<net::ErrorCode> Write(net::Bytes packet) override {
    if (writeGate) co_await writeGate->Wait();
    co_return Queue(std::move(packet));
  }

  net::ErrorCode Queue(net::Bytes packet) override {
    if (onWrite) onWrite();
    std::lock_guard lock(mu_);
    ++writeAttempts_;
    if (writeError_) return writeError_;
    written_.push_back(std::move(packet));
    return {};
  }

  void OnWriteFailure(std::weak_ptr<net::WriteFailureListener> listener) override {
    std::lock_guard lock(mu_);
    onWriteFailure_ = std::move(listener);
  }

  void Close() override {
    closes_.fetch_add(1);
    closed_.Open();
  }

  const std::string& LocalAddr() const override { return local_; }
  const std::string& RemoteAddr() const override { return remote_; }
  net::ErrorCode MoveTo(const net::asio::any_io_executor&) override { return {}; }

 private:
  const net::asio::any_io_executor executor_;
  const std::string local_ = "10.1.2.3:1883";
  const std::string remote_ = "10.9.8.7:50000";
  Gate closed_;  // opens at Close
  std::atomic<int> closes_{0};

  mutable std::mutex mu_;
  std::deque<std::string> chunks_;
  std::size_t served_ = 0;
  std::vector<Read> reads_;
  std::vector<net::Clock::duration> deadlines_;
  std::vector<net::Bytes> written_;
  int writeAttempts_ = 0;
  net::ErrorCode writeError_;
  std::weak_ptr<net::WriteFailureListener> onWriteFailure_;
};

}  // namespace zubrik
