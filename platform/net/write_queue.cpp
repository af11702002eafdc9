// The bookkeeping of StreamBase's write queue, all with the write lock held:
// the write state that exists only while bytes are queued, the queue's front
// as sends take bytes, the writers waiting for their packet or for room, the
// failure that ends the stream's writes and the timer that finds a flush
// without progress. Who sends, and when, is in stream_base.cpp.
#include "platform/net/stream_base.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <climits>
#include <utility>

namespace zubrik::net {

namespace {

// The most buffers one gathered send takes (the kernel's limit for writev).
constexpr std::size_t kMaxGather = IOV_MAX;

// Frees a vector's storage, so that an idle connection holds none.
template <class T>
void Release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

bool StreamBase::QueueEmpty() const { return !write_ || write_->head == write_->queue.size(); }

bool StreamBase::RoomWaited() const { return write_ && !write_->roomWaiters.empty(); }

StreamBase::WriteState& StreamBase::State() {
  if (!write_) write_ = std::make_unique<WriteState>();
  return *write_;
}

// Starts the queue afresh when nothing of it is left unsent.
StreamBase::WriteState& StreamBase::QueueState() {
  WriteState& w = State();
  if (w.head == w.queue.size()) {
    w.queue.clear();
    w.head = 0;
    w.headSent = 0;
    w.lastProgress = Clock::now();
  }
  return w;
}

std::uint64_t StreamBase::Enqueue(Bytes packet) {
  WriteState& w = QueueState();
  queued_ += packet->size();
  w.queue.push_back(std::move(packet));
  return queued_;
}

// The rest of the packet whose first `sent` bytes the idle writer's own send
// took (its bytes are counted in queued_ already): it leaves before every
// packet queued behind it meanwhile.
void StreamBase::Requeue(Bytes packet, std::size_t sent) {
  WriteState& w = QueueState();
  w.queue.insert(w.queue.begin() + static_cast<std::ptrdiff_t>(w.head), std::move(packet));
  w.headSent = sent;
}

void StreamBase::GatherQueue(std::vector<asio::const_buffer>& into) const {
  const WriteState& w = *write_;
  into.clear();
  const std::size_t count = std::min(w.queue.size() - w.head, kMaxGather);
  into.reserve(count);
  std::size_t offset = w.headSent;
  for (std::size_t i = w.head; i < w.head + count; ++i) {
    into.emplace_back(w.queue[i]->data() + offset, w.queue[i]->size() - offset);
    offset = 0;
  }
}

// `sent` bytes of the queue's front went out.
void StreamBase::Advance(std::size_t sent, std::vector<Waker>& ready) {
  for (std::size_t left = sent; left > 0;) {
    WriteState& w = *write_;
    const std::size_t rest = w.queue[w.head]->size() - w.headSent;
    if (left < rest) {
      w.headSent += left;
      break;
    }
    left -= rest;
    w.queue[w.head].reset();
    ++w.head;
    w.headSent = 0;
  }
  Progress(sent, ready);
}

// `sent` more bytes of the stream went out: the writers whose packets they
// end are ready, and the room they free admits waiting writers in arrival
// order.
void StreamBase::Progress(std::size_t sent, std::vector<Waker>& ready) {
  if (sent == 0) return;
  sent_ += sent;
  if (!write_) {
    return;  // nothing queued, nobody waits
  }
  WriteState& w = *write_;
  if (w.head < w.queue.size()) {
    w.lastProgress = Clock::now();  // an empty queue starts its own count
  }
  std::erase_if(w.flushWaiters, [this, &ready](FlushWaiter& waiter) {
    if (waiter.end > sent_) return false;
    ready.push_back(std::move(waiter.waker));
    return true;
  });
  std::size_t admitted = 0;
  while (!closed_ && admitted < w.roomWaiters.size() &&
         HasRoom(w.roomWaiters[admitted].packet->size())) {
    RoomWaiter& waiter = w.roomWaiters[admitted++];
    const std::uint64_t end = Enqueue(std::move(waiter.packet));
    w.flushWaiters.push_back({end, std::move(waiter.waker)});
  }
  w.roomWaiters.erase(w.roomWaiters.begin(),
                      w.roomWaiters.begin() + static_cast<std::ptrdiff_t>(admitted));
}

// The queue itself is freed by the owner of the send, which may be using it.
void StreamBase::Fail(const ErrorCode& error) {
  failed_ = error;
  FailWaiters(error);
  if (sending_) write_->sendCancel.emit(asio::cancellation_type::terminal);
  if (!closed_ && !onWriteFailure_.expired()) {
    // Posted: the caller holds the lock, and the owner may close the stream.
    asio::post(executor(), [listener = std::exchange(onWriteFailure_, {}), error] {
      if (const auto told = listener.lock()) told->WriteFailed(error);
    });
  }
}

void StreamBase::FailWaiters(const ErrorCode& error) {
  if (!write_) return;
  for (auto& waiter : write_->flushWaiters) Wake(std::move(waiter.waker), error);
  for (auto& waiter : write_->roomWaiters) Wake(std::move(waiter.waker), error);
  Release(write_->flushWaiters);
  Release(write_->roomWaiters);
}

// Nothing stays allocated for an idle connection: the write state goes once
// no one needs it. A closing stream keeps its queue for Close's last
// hand-over.
void StreamBase::ReleaseState() {
  if (!write_ || flushing_ || (!QueueEmpty() && !failed_ && !transportClosed_)) return;
  WriteState& w = *write_;
  if (w.flushWaiters.empty() && w.roomWaiters.empty()) {
    if (!writeTimerArmed_) {
      write_.reset();
      return;
    }
    // Nothing left for the timer to watch: its handler, which still needs
    // the state, comes at once and drops it.
    w.timer->cancel();
  }
  // The timer's handler or a waiter still needs the state, not the queue.
  Release(w.queue);
  Release(w.gather);
  w.head = 0;
  w.headSent = 0;
}

void StreamBase::ArmWriteTimer() {
  if (writeTimerArmed_) return;
  WriteState& w = *write_;
  Clock::time_point expiry = w.lastProgress + limits_.timeout;
  if (!w.roomWaiters.empty()) expiry = std::min(expiry, w.roomWaiters.front().deadline);
  if (!w.timer) w.timer = std::make_unique<asio::steady_timer>(executor());
  writeTimerArmed_ = true;
  w.timer->expires_at(expiry);
  w.timer->async_wait([self = shared_from_this()](const ErrorCode&) {
    std::lock_guard lock(self->mu_);
    self->OnWriteTimer();
  });
}

// Wakes at the earliest write deadline it knew of; progress since then only
// moves the deadlines on, so it re-arms rather than being re-armed per write.
void StreamBase::OnWriteTimer() {
  writeTimerArmed_ = false;
  if (transportClosed_ || failed_) {
    ReleaseState();
    return;
  }
  WriteState& w = *write_;
  const auto now = Clock::now();
  const bool queued = w.head < w.queue.size();
  // A send under way is progress, however long its bytes were queued.
  if (queued && !inSend_ && now - w.lastProgress >= limits_.timeout) {
    Fail(asio::error::timed_out);
    ReleaseState();
    return;
  }
  std::size_t expired = 0;
  while (expired < w.roomWaiters.size() && w.roomWaiters[expired].deadline <= now) {
    Wake(std::move(w.roomWaiters[expired++].waker), asio::error::timed_out);
  }
  w.roomWaiters.erase(w.roomWaiters.begin(),
                      w.roomWaiters.begin() + static_cast<std::ptrdiff_t>(expired));
  if (queued) {
    ArmWriteTimer();
  } else {
    ReleaseState();
  }
}

}  // namespace zubrik::net
