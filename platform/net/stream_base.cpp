#include "platform/net/stream_base.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <utility>

namespace zubrik::net {

namespace {

// The most buffers one gathered send takes (the kernel's limit for writev).
constexpr std::size_t kMaxGather = IOV_MAX;

using AwaitTuple = decltype(asio::as_tuple(asio::use_awaitable));
constexpr AwaitTuple kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Frees a vector's storage, so that an idle connection holds none.
template <class T>
void Release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

// Resumes a waiting writer on its own executor, never inline: the caller holds
// the write lock.
void StreamBase::Wake(Waker waker, const ErrorCode& error) {
  auto executor = waker.executor;
  asio::post(executor, [handler = std::move(waker.handler), error]() mutable {
    std::move(handler)(error);
  });
}

StreamBase::StreamBase(WriteLimits limits) : limits_(limits) {}

// ---- write side -------------------------------------------------------------

asio::awaitable<ErrorCode> StreamBase::Write(Bytes packet) {
  if (!packet || packet->empty()) {
    co_return ErrorCode{};
  }
  // Writers may outlive their caller's reference (Close clears it).
  auto self = shared_from_this();
  // Where the packet ends in the byte sequence of the stream; 0 while it
  // still waits for room (every queued packet ends after byte 0).
  std::uint64_t end = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      co_return asio::error::operation_aborted;
    }
    if (failed_) {
      co_return failed_;
    }
    if (!flushing_ && head_ == queue_.size()) {
      // Idle: straight to the kernel on the caller's thread.
      const asio::const_buffer buffer(packet->data(), packet->size());
      ErrorCode error;
      const std::size_t taken = TrySend({&buffer, 1}, error);
      if (error) {
        Fail(error);
        co_return error;
      }
      queued_ += taken;
      sent_ += taken;
      if (taken == packet->size()) {
        co_return ErrorCode{};
      }
      end = Enqueue(std::move(packet), taken);
      StartFlush();
    } else if (roomWaiters_.empty() && HasRoom(packet->size())) {
      end = Enqueue(std::move(packet), 0);
    }
  }
  auto [error] = co_await asio::async_initiate<const AwaitTuple&, void(ErrorCode)>(
      [this, end, &packet](auto handler) {
        auto executor = asio::get_associated_executor(handler, this->executor());
        Waker waker{std::move(executor), std::move(handler)};
        std::lock_guard lock(mu_);
        if (end != 0) {
          Wait(end, std::move(waker));
        } else {
          WaitForRoom(std::move(packet), std::move(waker));
        }
      },
      kAwaitTuple);
  co_return error;
}

bool StreamBase::HasRoom(std::size_t bytes) const {
  const std::uint64_t pending = queued_ - sent_;
  // A packet larger than the whole limit still goes out, alone.
  return pending == 0 || pending + bytes <= limits_.maxQueuedBytes;
}

std::uint64_t StreamBase::Enqueue(Bytes packet, std::size_t alreadySent) {
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
    headSent_ = alreadySent;
    lastProgress_ = Clock::now();
  }
  queued_ += packet->size() - alreadySent;
  queue_.push_back(std::move(packet));
  return queued_;
}

void StreamBase::Wait(std::uint64_t end, Waker waker) {
  if (sent_ >= end) {
    Wake(std::move(waker), ErrorCode{});
  } else if (failed_) {
    Wake(std::move(waker), failed_);
  } else if (transportClosed_) {
    Wake(std::move(waker), asio::error::operation_aborted);
  } else {
    flushWaiters_.push_back({end, std::move(waker)});
  }
}

void StreamBase::WaitForRoom(Bytes packet, Waker waker) {
  if (failed_) {
    Wake(std::move(waker), failed_);
  } else if (closed_) {
    Wake(std::move(waker), asio::error::operation_aborted);
  } else if (roomWaiters_.empty() && HasRoom(packet->size())) {
    const std::uint64_t end = Enqueue(std::move(packet), 0);
    if (!flushing_) {
      StartFlush();
    }
    Wait(end, std::move(waker));
  } else {
    roomWaiters_.push_back({std::move(packet), Clock::now() + limits_.timeout, std::move(waker)});
  }
}

void StreamBase::StartFlush() {
  flushing_ = true;
  // Posted even from executor(): the caller holds the lock.
  asio::post(executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->FlushSome();
  });
}

void StreamBase::FlushSome() {
  if (transportClosed_ || failed_) {
    flushing_ = false;
    return;
  }
  if (head_ < queue_.size()) {
    GatherQueue(gather_);
    ErrorCode error;
    const std::size_t taken = TrySend(gather_, error);
    if (error) {
      Fail(error);
      return;
    }
    Advance(taken);
  }
  if (head_ == queue_.size()) {
    flushing_ = false;
    // Nothing stays allocated for an idle connection.
    Release(queue_);
    Release(gather_);
    head_ = 0;
    headSent_ = 0;
    return;
  }
  GatherQueue(gather_);
  ArmWriteTimer();
  sending_ = true;
  AsyncSend(gather_, sendCancel_.slot());
}

void StreamBase::SendDone(const ErrorCode& error, std::size_t sent) {
  std::lock_guard lock(mu_);
  sending_ = false;
  if (transportClosed_ || failed_) {
    flushing_ = false;
    return;
  }
  if (error) {
    Fail(error);
    return;
  }
  Advance(sent);
  FlushSome();
}

void StreamBase::GatherQueue(std::vector<asio::const_buffer>& into) const {
  into.clear();
  const std::size_t count = std::min(queue_.size() - head_, kMaxGather);
  into.reserve(count);
  std::size_t offset = headSent_;
  for (std::size_t i = head_; i < head_ + count; ++i) {
    into.emplace_back(queue_[i]->data() + offset, queue_[i]->size() - offset);
    offset = 0;
  }
}

void StreamBase::Advance(std::size_t sent) {
  if (sent == 0) {
    return;
  }
  sent_ += sent;
  lastProgress_ = Clock::now();
  while (sent > 0) {
    const std::size_t left = queue_[head_]->size() - headSent_;
    if (sent < left) {
      headSent_ += sent;
      break;
    }
    sent -= left;
    queue_[head_].reset();
    ++head_;
    headSent_ = 0;
  }
  std::erase_if(flushWaiters_, [this](FlushWaiter& waiter) {
    if (waiter.end > sent_) {
      return false;
    }
    Wake(std::move(waiter.waker), ErrorCode{});
    return true;
  });
  // Room freed: admit waiting writers in arrival order.
  std::size_t admitted = 0;
  while (!closed_ && admitted < roomWaiters_.size() &&
         HasRoom(roomWaiters_[admitted].packet->size())) {
    RoomWaiter& waiter = roomWaiters_[admitted++];
    const std::uint64_t end = Enqueue(std::move(waiter.packet), 0);
    flushWaiters_.push_back({end, std::move(waiter.waker)});
  }
  roomWaiters_.erase(roomWaiters_.begin(), roomWaiters_.begin() + static_cast<std::ptrdiff_t>(admitted));
  if (flushWaiters_.empty() && roomWaiters_.empty()) {
    Release(flushWaiters_);
    Release(roomWaiters_);
  }
}

void StreamBase::Fail(const ErrorCode& error) {
  failed_ = error;
  FailWaiters(error);
  if (sending_) {
    sendCancel_.emit(asio::cancellation_type::terminal);
  }
}

void StreamBase::FailWaiters(const ErrorCode& error) {
  for (auto& waiter : flushWaiters_) {
    Wake(std::move(waiter.waker), error);
  }
  for (auto& waiter : roomWaiters_) {
    Wake(std::move(waiter.waker), error);
  }
  Release(flushWaiters_);
  Release(roomWaiters_);
  Release(queue_);
  Release(gather_);
  head_ = 0;
  headSent_ = 0;
}

void StreamBase::ArmWriteTimer() {
  if (writeTimerArmed_) {
    return;
  }
  Clock::time_point expiry = lastProgress_ + limits_.timeout;
  if (!roomWaiters_.empty()) {
    expiry = std::min(expiry, roomWaiters_.front().deadline);
  }
  if (!writeTimer_) {
    writeTimer_ = std::make_unique<asio::steady_timer>(executor());
  }
  writeTimerArmed_ = true;
  writeTimer_->expires_at(expiry);
  writeTimer_->async_wait([self = shared_from_this()](const ErrorCode&) {
    std::lock_guard lock(self->mu_);
    self->OnWriteTimer();
  });
}

// Wakes at the earliest write deadline it knew of; progress since then only
// moves the deadlines on, so it re-arms rather than being re-armed per write.
void StreamBase::OnWriteTimer() {
  writeTimerArmed_ = false;
  if (transportClosed_ || failed_) {
    return;
  }
  const auto now = Clock::now();
  const bool queued = head_ < queue_.size();
  if (queued && now - lastProgress_ >= limits_.timeout) {
    Fail(asio::error::timed_out);
    return;
  }
  std::size_t expired = 0;
  while (expired < roomWaiters_.size() && roomWaiters_[expired].deadline <= now) {
    Wake(std::move(roomWaiters_[expired++].waker), asio::error::timed_out);
  }
  roomWaiters_.erase(roomWaiters_.begin(), roomWaiters_.begin() + static_cast<std::ptrdiff_t>(expired));
  if (queued) {
    ArmWriteTimer();
  }
}

void StreamBase::Close() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  asio::dispatch(executor(), [self = std::move(self)] { self->FinishClose(); });
}

void StreamBase::FinishClose() {
  {
    std::lock_guard lock(mu_);
    // One last non-blocking hand-over of what is queued: a final answer such
    // as a refusal must reach the peer. Gathered apart from gather_, which an
    // AsyncSend in flight may still be reading.
    if (!failed_ && head_ < queue_.size()) {
      std::vector<asio::const_buffer> last;
      GatherQueue(last);
      ErrorCode error;
      const std::size_t taken = TrySend(last, error);
      if (!error) {
        Advance(taken);
      }
    }
    transportClosed_ = true;
    FailWaiters(asio::error::operation_aborted);
    if (sending_) {
      sendCancel_.emit(asio::cancellation_type::terminal);
    }
  }
  if (writeTimer_) {
    writeTimer_->cancel();
  }
  if (readTimer_) {
    readTimer_->cancel();
  }
  CloseTransport();
}

// ---- read side --------------------------------------------------------------

ErrorCode StreamBase::SetReadDeadline(Clock::time_point deadline) {
  if (closed_.load(std::memory_order_acquire)) {
    return asio::error::bad_descriptor;
  }
  readDeadline_ = deadline;
  return {};
}

void StreamBase::ClearReadDeadline() { readDeadline_ = Clock::time_point::max(); }

ErrorCode StreamBase::ReadAllowed() const {
  if (closed_.load(std::memory_order_acquire)) {
    return asio::error::operation_aborted;
  }
  if (readDeadline_ != Clock::time_point::max() && readDeadline_ <= Clock::now()) {
    return asio::error::timed_out;
  }
  return {};
}

ErrorCode StreamBase::BeginRead() {
  if (const ErrorCode error = ReadAllowed()) {
    return error;
  }
  if (readDeadline_ != Clock::time_point::max()) {
    ArmReadTimer();
  }
  reading_ = true;
  return {};
}

ErrorCode StreamBase::EndRead(const ErrorCode& error) {
  reading_ = false;
  if (readTimedOut_) {
    readTimedOut_ = false;
    if (error == asio::error::operation_aborted && !closed_.load(std::memory_order_acquire)) {
      return asio::error::timed_out;
    }
  }
  return error;
}

void StreamBase::ArmReadTimer() {
  if (readTimerArmed_) {
    // Only a deadline moved earlier needs the sleeping timer woken; the usual
    // later one is found when the timer wakes at the old time.
    if (readTimer_->expiry() > readDeadline_) {
      readTimer_->cancel();
    }
    return;
  }
  readTimerArmed_ = true;
  if (!readTimer_) {
    readTimer_ = std::make_unique<asio::steady_timer>(executor());
  }
  readTimer_->expires_at(readDeadline_);
  readTimer_->async_wait([self = shared_from_this()](const ErrorCode&) { self->OnReadTimer(); });
}

void StreamBase::OnReadTimer() {
  readTimerArmed_ = false;
  if (closed_.load(std::memory_order_acquire) ||
      readDeadline_ == Clock::time_point::max()) {
    return;  // the next read with a deadline arms it again
  }
  if (Clock::now() < readDeadline_) {
    ArmReadTimer();
  } else if (reading_) {
    readTimedOut_ = true;
    readCancel_.emit(asio::cancellation_type::terminal);
  }
}

bool StreamBase::Idle() {
  std::lock_guard lock(mu_);
  return !closed_ && !flushing_ && head_ == queue_.size() && flushWaiters_.empty() &&
         roomWaiters_.empty() && !writeTimerArmed_ && !reading_ && !readTimerArmed_ &&
         readDeadline_ == Clock::time_point::max();
}

void StreamBase::DropTimers() {
  // Idle: neither is armed.
  writeTimer_.reset();
  readTimer_.reset();
}

}  // namespace zubrik::net
