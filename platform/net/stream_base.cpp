#include "platform/net/stream_base.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace zubrik::net {

namespace {

// How long a writer whose packet waits behind a send under way looks for it
// to leave, giving its thread to other work in between, before it suspends:
// a busy owner sends again within microseconds, while resuming a suspended
// writer costs a wake-up of its thread; a packet still queued after this
// most likely waits for the peer to read. Measured with 16 QoS 1
// publishers, 16 unacknowledged each: without the look, and with awaited
// writes to idle streams left to the turn's flush as well, the broker spent
// twice the CPU per acknowledgement (18.8 against 9.1 us) at half the rate;
// without the look alone it made no difference.
constexpr Clock::duration kYieldWait = std::chrono::microseconds(1000);

using AwaitTuple = decltype(asio::as_tuple(asio::use_awaitable));
constexpr AwaitTuple kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// How many times a turn's flush may step behind handlers that queued more
// packets since its last look, or behind a reader of the thread that still
// works through the bytes of its last read, before it flushes anyway: a
// burst that one read brought in is handed to the worker one packet at a
// time, a few handlers each, so the flush waits for them while they keep
// queuing, and the bound keeps a steady stream from holding its bytes back.
// With nothing queued since the flush was posted and no such reader it goes
// at once, one turn after the packet. Measured with pairs of 16 publishers
// and subscribers, 64-byte payloads: one send per delivery without waiting,
// one per 17-20 deliveries with this bound; at 10 000 msg/s over 10 pairs
// going at once saves one turn (an epoll_wait) per delivery.
constexpr int kMaxFlushDelays = 16;
// Nor does it wait once the turn has queued this much: a send of 64 KiB costs
// no more per byte than a larger one, and big packets must not pile up in a
// consumer's queue towards kMaxQueuedBytes while the flush waits.
constexpr std::size_t kMaxDeferredBytes = 64 * 1024;

// The streams whose packets this thread queued in its current turn, flushed
// by one handler posted to the thread's own loop behind the ready ones.
struct TurnFlushList {
  asio::any_io_executor loop;  // empty: the thread sends at once
  std::vector<std::shared_ptr<StreamBase>> streams;
  std::uint64_t queued = 0;  // packets Queue took on this thread since the flush last looked
  std::size_t bytes = 0;     // bytes of all packets it took in this turn
  int delays = 0;            // times the pending flush stepped behind them
  int busyReaders = 0;       // streams of this thread whose reader works through bytes read

  void Took(std::size_t size) {
    ++queued;
    bytes += size;
  }
};
thread_local TurnFlushList turnFlush;

}  // namespace

// Resumes a waiting writer on its own executor, never inline: the caller may
// hold the write lock.
void StreamBase::Wake(Waker waker, const ErrorCode& error) {
  auto executor = waker.executor;
  asio::post(executor,
             [handler = std::move(waker.handler), error]() mutable { std::move(handler)(error); });
}

void StreamBase::WakeAll(std::vector<Waker>& ready) {
  for (Waker& waker : ready) Wake(std::move(waker), ErrorCode{});
  ready.clear();
}

StreamBase::StreamBase(WriteLimits limits) : limits_(limits) {}

// ---- write side -------------------------------------------------------------

asio::awaitable<ErrorCode> StreamBase::Write(Bytes packet) {
  if (!packet || packet->empty()) co_return ErrorCode{};
  // Writers may outlive their caller's reference (Close clears it).
  auto self = shared_from_this();
  // Where the packet ends in the byte sequence of the stream; 0 while it
  // still waits for room (every queued packet ends after byte 0).
  std::uint64_t end = 0;
  bool behindSend = false;  // queued while the owner of the send is in the kernel
  {
    std::unique_lock lock(mu_);
    if (const ErrorCode refused = Refusal()) co_return refused;
    if (!flushing_ && QueueEmpty()) {
      end = queued_ + packet->size();
      bool whole = false;
      const ErrorCode error = SendThrough(lock, std::move(packet), whole);
      if (error || whole) co_return error;
    } else if (!RoomWaited() && HasRoom(packet->size())) {
      end = Enqueue(std::move(packet));
      behindSend = inSend_;
    }
  }
  if (behindSend) {
    // The owner's next send is likely to carry the packet: look for it to
    // leave between other work on this thread rather than be woken later.
    const auto deadline = Clock::now() + kYieldWait;
    const auto executor = co_await asio::this_coro::executor;
    do {
      co_await asio::post(executor, asio::use_awaitable);
      if (sent_.load(std::memory_order_acquire) >= end) co_return ErrorCode{};
    } while (Clock::now() < deadline);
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

ErrorCode StreamBase::Queue(Bytes packet) {
  if (!packet || packet->empty()) return {};
  std::unique_lock lock(mu_);
  if (const ErrorCode refused = Refusal()) return refused;
  if (!flushing_ && QueueEmpty()) {
    if (DeferFlush(packet)) return {};
    bool whole = false;
    return SendThrough(lock, std::move(packet), whole);
  }
  // Writers waiting for room mean a full queue; the packet may not pass them.
  if (RoomWaited() || !HasRoom(packet->size())) {
    Fail(asio::error::no_buffer_space);
    return failed_;
  }
  // Idle is handled above: a stream that is open, has not failed and holds
  // queued bytes has an owner of the send, who sends this packet too.
  turnFlush.Took(packet->size());
  Enqueue(std::move(packet));
  return {};
}

void StreamBase::OnWriteFailure(std::weak_ptr<WriteFailureListener> listener) {
  std::lock_guard lock(mu_);
  onWriteFailure_ = std::move(listener);
}

// For a writer that finds the stream idle: it takes the send and hands its
// packet to the kernel on its own thread; writers who come meanwhile queue
// behind it, and it sends what they queued before it lets go. Returns with
// `lock` released; `whole` tells whether the packet left whole, else the
// rest is queued (unless the send failed).
ErrorCode StreamBase::SendThrough(std::unique_lock<AdaptiveMutex>& lock, Bytes packet,
                                  bool& whole) {
  flushing_ = true;
  queued_ += packet->size();
  const asio::const_buffer buffer(packet->data(), packet->size());
  std::vector<Waker> ready;
  ErrorCode error;
  const std::size_t taken = SendUnlocked(lock, {&buffer, 1}, ready, error);
  whole = !error && taken == packet->size();
  if (error) {
    Fail(error);
  } else {
    Progress(taken, ready);
    if (!whole) Requeue(std::move(packet), taken);
  }
  Drain(lock, ready);
  return error;
}

ErrorCode StreamBase::Refusal() const {
  return closed_ ? ErrorCode(asio::error::operation_aborted) : failed_;
}

bool StreamBase::HasRoom(std::size_t bytes) const {
  const std::uint64_t pending = queued_ - sent_;
  // A packet larger than the whole limit still goes out, alone.
  return pending == 0 || pending + bytes <= limits_.maxQueuedBytes;
}

void StreamBase::Wait(std::uint64_t end, Waker waker) {
  if (sent_ >= end) {
    Wake(std::move(waker), ErrorCode{});
  } else if (failed_) {
    Wake(std::move(waker), failed_);
  } else if (transportClosed_) {
    Wake(std::move(waker), asio::error::operation_aborted);
  } else {
    State().flushWaiters.push_back({end, std::move(waker)});
  }
}

void StreamBase::WaitForRoom(Bytes packet, Waker waker) {
  if (failed_) {
    Wake(std::move(waker), failed_);
  } else if (closed_) {
    Wake(std::move(waker), asio::error::operation_aborted);
  } else if (!RoomWaited() && HasRoom(packet->size())) {
    const std::uint64_t end = Enqueue(std::move(packet));
    if (!flushing_) StartFlush();
    Wait(end, std::move(waker));
  } else {
    State().roomWaiters.push_back(
        {std::move(packet), Clock::now() + limits_.timeout, std::move(waker)});
  }
}

void StreamBase::BindTurnFlush(asio::any_io_executor loop) { turnFlush.loop = std::move(loop); }

bool StreamBase::DeferFlush(Bytes& packet) {
  if (!turnFlush.loop) return false;
  flushing_ = true;
  turnFlush.Took(packet->size());
  Enqueue(std::move(packet));
  if (turnFlush.streams.empty()) {
    // Only packets queued after this one make the flush step back.
    turnFlush.queued = 0;
    asio::post(turnFlush.loop, [] { FlushTurn(); });
  }
  turnFlush.streams.push_back(shared_from_this());
  return true;
}

void StreamBase::FlushTurn() {
  // Nothing queued since the last look and no reader with bytes to go: the
  // thread has nothing else to do for these streams, so the flush goes now.
  const bool more = std::exchange(turnFlush.queued, 0) > 0 || turnFlush.busyReaders > 0;
  if (more && turnFlush.delays < kMaxFlushDelays && turnFlush.bytes < kMaxDeferredBytes) {
    ++turnFlush.delays;
    asio::post(turnFlush.loop, [] { FlushTurn(); });
    return;
  }
  turnFlush.delays = 0;
  turnFlush.bytes = 0;
  // Swapped out: a flush may queue for other streams, which start the next turn.
  std::vector<std::shared_ptr<StreamBase>> streams;
  streams.swap(turnFlush.streams);
  std::vector<Waker> ready;
  for (const auto& stream : streams) {
    std::unique_lock lock(stream->mu_);
    stream->Drain(lock, ready);
  }
}

// Takes the send for a packet admitted while nobody held it.
void StreamBase::StartFlush() {
  flushing_ = true;
  // Posted even from executor(): the caller holds the lock.
  asio::post(executor(), [self = shared_from_this()] {
    std::unique_lock lock(self->mu_);
    std::vector<Waker> ready;
    self->Drain(lock, ready);
  });
}

// The owner's send, made with the lock down; wakes the writers that earlier
// sends completed meanwhile.
std::size_t StreamBase::SendUnlocked(std::unique_lock<AdaptiveMutex>& lock,
                                     std::span<const asio::const_buffer> buffers,
                                     std::vector<Waker>& ready, ErrorCode& error) {
  inSend_ = true;
  lock.unlock();
  WakeAll(ready);
  const std::size_t taken = TrySend(buffers, error);
  lock.lock();
  inSend_ = false;
  return taken;
}

// The owner of the send hands everything queued to the kernel, one gathered
// send at a time, until the queue is empty, the stream fails or closes (then
// it lets go), or the kernel is full (then the send waits on executor()).
// Returns with `lock` released and the writers in `ready` woken.
void StreamBase::Drain(std::unique_lock<AdaptiveMutex>& lock, std::vector<Waker>& ready) {
  for (;;) {
    if (failed_ || closed_ || QueueEmpty()) {
      LetGo();
      break;
    }
    // The owner alone changes the queue's front and gather, so both stay
    // put while the lock is down.
    std::vector<asio::const_buffer>& gather = write_->gather;
    GatherQueue(gather);
    const std::size_t offered = asio::buffer_size(gather);
    ErrorCode error;
    const std::size_t taken = SendUnlocked(lock, gather, ready, error);
    if (error) {
      Fail(error);
      continue;
    }
    Advance(taken, ready);
    if (taken < offered && !closed_) {
      asio::post(executor(), [self = shared_from_this()] {
        std::lock_guard relock(self->mu_);
        self->WaitWritable();
      });
      break;
    }
  }
  lock.unlock();
  WakeAll(ready);
}

// On executor(), for the owner of the send: waits until the transport takes
// bytes again (SendDone).
void StreamBase::WaitWritable() {
  if (failed_ || closed_ || QueueEmpty()) {
    LetGo();
    return;
  }
  GatherQueue(write_->gather);
  ArmWriteTimer();
  sending_ = true;
  AsyncSend(write_->gather, write_->sendCancel.slot());
}

void StreamBase::LetGo() {
  flushing_ = false;
  ReleaseState();
  if (closeDeferred_) {
    closeDeferred_ = false;
    asio::post(executor(), [self = shared_from_this()] { self->FinishClose(); });
  }
}

void StreamBase::SendDone(const ErrorCode& error, std::size_t sent) {
  std::unique_lock lock(mu_);
  sending_ = false;
  std::vector<Waker> ready;
  if (!transportClosed_ && !failed_) {
    if (error) {
      Fail(error);
    } else {
      Advance(sent, ready);
    }
  }
  Drain(lock, ready);
}

void StreamBase::Close() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  asio::dispatch(executor(), [self = std::move(self)] { self->FinishClose(); });
}

void StreamBase::FinishClose() {
  std::vector<Waker> ready;
  {
    std::lock_guard lock(mu_);
    if (inSend_) {
      // The owner of the send is in the kernel right now; once back it finds
      // the stream closing, lets go and runs this again.
      closeDeferred_ = true;
      return;
    }
    // One last non-blocking hand-over of what is queued: a final answer such
    // as a refusal must reach the peer. Gathered apart from the state's gather,
    // which an AsyncSend in flight may still be reading.
    if (!failed_ && !QueueEmpty()) {
      std::vector<asio::const_buffer> last;
      GatherQueue(last);
      ErrorCode error;
      const std::size_t taken = TrySend(last, error);
      if (!error) Advance(taken, ready);
    }
    transportClosed_ = true;
    FailWaiters(asio::error::operation_aborted);
    onWriteFailure_.reset();
    if (sending_) write_->sendCancel.emit(asio::cancellation_type::terminal);
    // Under the lock: the owner of the send may drop the state as it lets go.
    if (writeTimerArmed_) write_->timer->cancel();
    ReleaseState();
  }
  WakeAll(ready);
  SetReaderBusy(false);  // on executor(): a reader that stops here reads no more
  read_.Stop();
  CloseTransport();
}

// ---- read side --------------------------------------------------------------

ErrorCode StreamBase::SetReadDeadline(Clock::time_point deadline) {
  if (closed_.load(std::memory_order_acquire)) return asio::error::bad_descriptor;
  read_.Set(deadline);
  return {};
}

void StreamBase::ClearReadDeadline() { read_.Clear(); }

ErrorCode StreamBase::ReadAllowed() const { return read_.Allowed(); }

ErrorCode StreamBase::BeginRead() {
  SetReaderBusy(false);
  return read_.Begin(executor(), shared_from_this());
}

ErrorCode StreamBase::EndRead(const ErrorCode& error) { return read_.End(error); }

ReadResult StreamBase::Took(ReadResult result) {
  SetReaderBusy(result.bytes > 0);
  return result;
}

// Counted on the thread that runs executor(), which is where the reader runs.
void StreamBase::SetReaderBusy(bool busy) {
  if (busy != readerBusy_) {
    readerBusy_ = busy;
    turnFlush.busyReaders += busy ? 1 : -1;
  }
}

bool StreamBase::Idle() {
  std::lock_guard lock(mu_);
  // The write state goes as the stream turns idle, and its timer with it.
  return !closed_ && !flushing_ && !write_ && read_.Idle();
}

void StreamBase::LeaveThread() {
  // Idle: the read timer is not armed, and there is no write timer.
  read_.DropTimer();
  SetReaderBusy(false);
}

}  // namespace zubrik::net
