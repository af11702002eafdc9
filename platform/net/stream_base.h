// What every transport's stream shares: the bounded write queue with a single
// flusher, and the read deadline (ReadDeadline). A transport supplies "send
// now without waiting", "send (or wait to send) asynchronously" and "close",
// and runs its reads under ReadCancelSlot().
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/net/adaptive_mutex.h"
#include "platform/net/read_deadline.h"
#include "platform/net/stream.h"

namespace zubrik::net {

// Bytes a connection may have queued before its own writers wait for room;
// a packet from another connection's writer that would pass it fails the
// stream instead. The bound is there so that a peer that has stopped reading
// cannot make us hold unbounded memory, not to close a live one that is one
// burst behind: 100 publishers with 256 messages of 93 bytes in flight each
// land about 2.4 MB on one subscriber at once, which closed it at 1 MiB in
// most fan-in runs once the writers stopped queueing for the lock one at a
// time. 8 MiB holds three such bursts and is a fixed bound per connection,
// the same as the soft limit a widely used key-value server sets for its
// pub/sub clients.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
// A writer that waits this long for room, or a flush that makes no progress
// for this long, fails with a time-out: the peer has stopped reading.
inline constexpr Clock::duration kWriteTimeout = std::chrono::seconds(30);

struct WriteLimits {
  std::size_t maxQueuedBytes = kMaxQueuedBytes;
  Clock::duration timeout = kWriteTimeout;
};

// Executor rule: executor() must be an io_context run by one thread (not a
// strand over several: the turn's flush and its count of busy readers are
// the thread's own); reads, timers, flushes and the final close all happen
// there.
class StreamBase : public Stream, public std::enable_shared_from_this<StreamBase> {
 public:
  asio::awaitable<ErrorCode> Write(Bytes packet) final;
  ErrorCode Queue(Bytes packet) final;
  void OnWriteFailure(std::weak_ptr<WriteFailureListener> listener) final;
  void Close() final;
  ErrorCode SetReadDeadline(Clock::time_point deadline) final;
  void ClearReadDeadline() final;

  // Makes the calling thread, which runs `loop`, coalesce the sends of the
  // packets queued on it for idle streams: they leave in one flush per
  // stream once the handlers ready on the loop have run. A thread never
  // bound sends such packets at once.
  static void BindTurnFlush(asio::any_io_executor loop);

 protected:
  explicit StreamBase(WriteLimits limits);

  // Hands as much of `buffers` to the transport as it takes without waiting
  // and returns the count of bytes taken (0, without an error, when it would
  // have to wait or declines to send from this thread). Called from any
  // thread by the one owner of the send, without the write lock, so that
  // writers who come meanwhile queue behind it; at close also under the lock
  // while an AsyncSend is in flight, which a transport whose AsyncSend itself
  // writes must decline.
  virtual std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode& error) = 0;

  // Called on executor(): sends some of `buffers`, or only waits until the
  // transport can take bytes again, then calls SendDone on executor() with the
  // count sent (which may be 0). `buffers` stay valid until then. The send ends
  // with operation_aborted when `cancel` is emitted.
  virtual void AsyncSend(std::span<const asio::const_buffer> buffers,
                         asio::cancellation_slot cancel) = 0;
  void SendDone(const ErrorCode& error, std::size_t sent);

  // Called once on executor() by Close, after the last attempt to send.
  virtual void CloseTransport() = 0;

  // Read side, for the transport's reads, on executor(). ReadAllowed returns
  // an error when no read may take bytes (closed, or the deadline passed);
  // BeginRead checks the same before a read that waits, and EndRead turns
  // the cancellation of that wait by the deadline into timed_out.
  ErrorCode ReadAllowed() const;
  ErrorCode BeginRead();
  ErrorCode EndRead(const ErrorCode& error);
  // Passes on the result of a read that takes bytes without waiting. While
  // the last one brought bytes, the reader is still working through them and
  // most likely queues more packets in this turn, so the turn's flush waits
  // for it; BeginRead, a read that finds nothing and a failure end that.
  ReadResult Took(ReadResult result);
  // The slot through which the deadline cancels a waiting read.
  asio::cancellation_slot ReadCancelSlot() { return read_.Slot(); }

  // True while nothing is pending (see Stream::MoveTo); on executor().
  bool Idle();
  // For MoveTo, on the old executor: drops the timers (they are made again
  // on the new executor when needed) and what this thread knows of the reader.
  void LeaveThread();

 private:
  struct Waker {
    using Handler = asio::any_completion_handler<void(ErrorCode)>;
    Waker(asio::any_io_executor writers, Handler resume)
        : executor(std::move(writers)), handler(std::move(resume)) {}
    Waker(Waker&&) noexcept = default;
    // The handler's own move assignment wraps the source in a new handler
    // that refers to itself, and recurses (Boost 1.81); vectors of wakers
    // shift by assignment, so it is done by swapping.
    Waker& operator=(Waker&& other) noexcept {
      executor = std::move(other.executor);
      handler = nullptr;
      handler.swap(other.handler);
      return *this;
    }

    asio::any_io_executor executor;  // the writer's own
    Handler handler;
  };
  static void Wake(Waker waker, const ErrorCode& error);
  static void WakeAll(std::vector<Waker>& ready);
  struct FlushWaiter {
    std::uint64_t end;  // the packet is sent once sent_ reaches this
    Waker waker;
  };
  struct RoomWaiter {
    Bytes packet;
    Clock::time_point deadline;
    Waker waker;
  };
  // What a stream holds only while it has bytes queued, a writer waiting,
  // a send in flight or the write timer armed; an idle stream keeps none.
  struct WriteState {
    // queue[head..] is unsent, in order; headSent bytes of queue[head] have
    // left.
    std::vector<Bytes> queue;
    std::size_t head = 0;
    std::size_t headSent = 0;
    Clock::time_point lastProgress;
    std::vector<asio::const_buffer> gather;  // the owner's, for its sends
    std::vector<FlushWaiter> flushWaiters;
    std::vector<RoomWaiter> roomWaiters;
    std::unique_ptr<asio::steady_timer> timer;  // made on the first stalled flush
    asio::cancellation_signal sendCancel;       // ends an AsyncSend in flight
  };

  // All below with mu_ held. Writers that Progress finds sent go to `ready`,
  // to be woken once the lock is down.
  // Why no packet is taken any more (closed, or failed), or nothing.
  ErrorCode Refusal() const;
  bool HasRoom(std::size_t bytes) const;
  bool QueueEmpty() const;  // nothing unsent
  bool RoomWaited() const;  // a writer waits for room
  WriteState& State();
  WriteState& QueueState();
  void ReleaseState();
  ErrorCode SendThrough(std::unique_lock<AdaptiveMutex>& lock, Bytes packet, bool& whole);
  std::uint64_t Enqueue(Bytes packet);
  void Requeue(Bytes packet, std::size_t sent);
  void Wait(std::uint64_t end, Waker waker);
  void WaitForRoom(Bytes packet, Waker waker);
  void StartFlush();
  // Takes the send for a packet that Queue finds the stream idle for, to
  // flush at the end of this thread's turn; false when the thread is not bound.
  bool DeferFlush(Bytes& packet);
  // Flushes every stream deferred on this thread.
  static void FlushTurn();
  std::size_t SendUnlocked(std::unique_lock<AdaptiveMutex>& lock,
                           std::span<const asio::const_buffer> buffers, std::vector<Waker>& ready,
                           ErrorCode& error);
  void Drain(std::unique_lock<AdaptiveMutex>& lock, std::vector<Waker>& ready);
  void WaitWritable();
  void LetGo();
  void Advance(std::size_t sent, std::vector<Waker>& ready);
  void Progress(std::size_t sent, std::vector<Waker>& ready);
  void Fail(const ErrorCode& error);
  void FailWaiters(const ErrorCode& error);
  void GatherQueue(std::vector<asio::const_buffer>& into) const;
  void ArmWriteTimer();
  void OnWriteTimer();
  void FinishClose();

  void SetReaderBusy(bool busy);

  const WriteLimits limits_;

  // Many threads queue copies for one subscriber at once (fan-in), each
  // holding the lock for a few instructions. Measured with 100 publishers on
  // every io thread and one subscriber, on a loaded machine: a plain mutex
  // made 1.16 futex calls per delivery, one that spins first 0.57.
  AdaptiveMutex mu_;
  std::atomic<bool> closed_{false};  // set under mu_; read without it by the reader
  bool transportClosed_ = false;     // the final flush is done
  // The write queue, all under mu_:
  // - sent_ + (bytes unsent) == queued_; unsent bytes live in write_.
  // - flushing_ is true exactly while one owner holds the send: a writer in
  //   SendThrough, a Drain (posted, on a turn flush of the writer's thread, or
  //   after SendDone) or an AsyncSend in flight (sending_). Only the owner
  //   takes bytes off the queue's front; everyone else appends.
  // - Queued bytes always have an owner (flushing_) unless the stream failed
  //   or closed; the owner lets go (LetGo) only with the queue empty, or the
  //   stream failed or closed.
  // - inSend_ (the owner is in TrySend without the lock) implies flushing_;
  //   Close then only sets closeDeferred_, and the owner finishes it.
  // - write_ exists while bytes are queued, a writer waits, the send is owned
  //   or the write timer is armed (ReleaseState drops it after each of these
  //   ends); it is dropped only while nobody owns the send.
  bool flushing_ = false;       // someone owns the send (and the queue's front)
  bool inSend_ = false;         // the owner is in TrySend, without the lock
  bool closeDeferred_ = false;  // Close waits for that send to return
  bool sending_ = false;        // an AsyncSend is in flight
  bool writeTimerArmed_ = false;
  ErrorCode failed_;          // sticky: once set every write fails with it
  std::uint64_t queued_ = 0;  // bytes ever accepted
  // Bytes ever handed to the transport; changed under mu_, read without it
  // by writers who look for their packet to leave.
  std::atomic<std::uint64_t> sent_{0};
  std::unique_ptr<WriteState> write_;
  std::weak_ptr<WriteFailureListener> onWriteFailure_;  // told by the first Fail while open

  // Read side: executor() only.
  ReadDeadline read_{closed_};
  bool readerBusy_ = false;  // counted in this thread's turn flush (see Took)
};

}  // namespace zubrik::net
