// Close while another thread is inside the transport's send: the stream
// must not close the transport under that send.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/net/io_threads.h"
#include "platform/net/stream_base.h"
#include "tests/unit/platform/net/fake_stream.h"

namespace zubrik::net {
namespace {

// Generous: only a hang should ever reach it.
constexpr auto kHang = std::chrono::seconds(10);

// A transport whose first send blocks until the test releases it, and that
// records whether it was ever closed, or sent to, while a send was under way.
class LatchStream final : public FakeStream {
 public:
  using FakeStream::FakeStream;

  std::promise<void> entered;  // the first send is in the "kernel"
  std::promise<void> release;  // lets it return
  std::promise<void> closed;   // CloseTransport ran
  std::atomic<bool> closedInSend{false};
  std::atomic<bool> sendsOverlapped{false};

 protected:
  std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode&) override {
    if (inside_.fetch_add(1) > 0) sendsOverlapped = true;
    if (!first_.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
    inside_.fetch_sub(1);
    return asio::buffer_size(buffers);
  }
  void AsyncSend(std::span<const asio::const_buffer> buffers, asio::cancellation_slot) override {
    asio::post(loop(), [this, sent = asio::buffer_size(buffers)] { SendDone({}, sent); });
  }
  void CloseTransport() override {
    if (inside_.load() > 0) closedInSend = true;
    closed.set_value();
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> first_{false};
};

// Waits until everything already posted to `executor` has run.
void Settle(const asio::any_io_executor& executor) {
  std::promise<void> done;
  asio::post(executor, [&done] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kHang), std::future_status::ready);
}

TEST(CloseRace, CloseWaitsForASendInTheKernel) {
  IoThreads io(2);
  io.Run();
  auto stream = std::make_shared<LatchStream>(io.executor(0));
  // The writer finds the stream idle and sends on its own thread (1).
  Bytes packet = std::make_shared<const std::string>("in flight");
  auto write = asio::co_spawn(io.executor(1), stream->Write(std::move(packet)), asio::use_future);
  ASSERT_EQ(stream->entered.get_future().wait_for(kHang), std::future_status::ready);

  auto closed = stream->closed.get_future();
  stream->Close();
  Settle(stream->executor());  // Close's own step on the stream's thread has run
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the transport was closed while a send was in it";

  stream->release.set_value();
  ASSERT_EQ(closed.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), ErrorCode{});  // its bytes were taken before the close
  EXPECT_FALSE(stream->closedInSend.load());
  EXPECT_FALSE(stream->sendsOverlapped.load());
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace zubrik::net
