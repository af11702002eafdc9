// The stream over an upgraded WebSocket connection.
//
// Writes: the write queue hands over packet bytes; each packet leaves as one
// unmasked binary frame, headers and payloads in one gathered send. What the
// kernel took is counted back in packet bytes, so a frame header that left
// only in part is finished first by the next send. Pongs and close frames
// wait for the end of the frame under way and then go first.
//
// Reads: the client's frames are decoded in place in the reader's buffer,
// so the payload of data frames passes through without a copy of its own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/net/websocket.h"
#include "platform/net/ws_frame.h"

namespace zubrik::net::ws {

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// Packets one send frames: each takes a header and a payload piece, and a
// control frame may come first, within the kernel's limit of pieces.
constexpr std::size_t kMaxFramesPerSend = (IOV_MAX - 3) / 2;
// Control frames owed to the client, at most; a client that pings faster
// than it reads the pongs loses pongs (only the latest one is owed).
constexpr std::size_t kMaxControlBacklog = 4 * (kMaxServerHeader + kMaxControlPayload);

enum class Piece { Header, Payload, Control };

// What one send gathers. Per thread: senders come from any thread, and the
// hot path allocates nothing once these have grown.
struct Gathered {
  std::vector<asio::const_buffer> pieces;
  std::vector<Piece> kinds;
  std::vector<std::array<char, kMaxServerHeader>> headers;

  void add(asio::const_buffer piece, Piece kind) {
    pieces.push_back(piece);
    kinds.push_back(kind);
  }
};
thread_local Gathered gathered;

ErrorCode protocolError() {
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

class WsStream final : public StreamBase {
 public:
  WsStream(std::shared_ptr<Wire> wire, std::string behind, std::string local, std::string remote,
           WriteLimits limits)
      : StreamBase(limits),
        wire_(std::move(wire)),
        behind_(std::move(behind)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  asio::any_io_executor executor() const override { return wire_->executor(); }
  const std::string& LocalAddr() const override { return local_; }
  const std::string& RemoteAddr() const override { return remote_; }

  asio::awaitable<ReadResult> ReadSome(std::span<char> buffer) override {
    auto self = shared_from_this();
    for (;;) {
      const ReadResult got = TryRead(buffer);
      if (got.error || got.bytes > 0) co_return got;
      if (const ErrorCode error = BeginRead()) co_return ReadResult{error, 0};
      auto [waited] =
          co_await wire_->WaitReadable(asio::bind_cancellation_slot(ReadCancelSlot(), kAwaitTuple));
      if (const ErrorCode error = EndRead(waited)) co_return ReadResult{error, 0};
    }
  }

  ReadResult TryRead(std::span<char> buffer) override { return Took(TakeData(buffer)); }

  void AsyncRead(std::span<char> buffer, ReadListenerPtr reader) override {
    ReadResult ready{BeginRead(), 0};
    // Bytes held already (behind the upgrade request, or in the TLS layer)
    // would wait for the socket in vain.
    if (!ready.error && (behindAt_ < behind_.size() || wire_->Buffered())) ready = TryRead(buffer);
    if (ready.error || ready.bytes > 0) {
      ready.error = EndRead(ready.error);
      asio::post(executor(), [ready, reader = std::move(reader)] { reader->ReadDone(ready); });
      return;
    }
    wire_->WaitReadable(asio::bind_cancellation_slot(
        ReadCancelSlot(),
        [self = Self(), buffer, reader = std::move(reader)](const ErrorCode& error) mutable {
          ReadResult result{self->EndRead(error), 0};
          if (!result.error) {
            result = self->TryRead(buffer);
            if (!result.error && result.bytes == 0) {
              self->AsyncRead(buffer, std::move(reader));  // woken for nothing: wait again
              return;
            }
          }
          reader->ReadDone(result);
        }));
  }

  // The connection moves like a TCP one: the descriptor goes to a socket on
  // the new thread, and the TLS state, bound to the descriptor, with it.
  ErrorCode MoveTo(const asio::any_io_executor& target) override {
    const TcpExecutor* to = target.target<TcpExecutor>();
    if (to == nullptr) return asio::error::invalid_argument;
    if (!Idle()) return asio::error::in_progress;
    std::lock_guard lock(sendMu_);
    if (controlWaiting_ || !control_.empty() || !controlNext_.empty()) {
      return asio::error::in_progress;
    }
    if (const ErrorCode error = wire_->MoveTo(*to)) {
      Close();
      return error;
    }
    LeaveThread();
    return {};
  }

 private:
  // The payload bytes of the frames that have arrived, without waiting.
  ReadResult TakeData(std::span<char> buffer) {
    if (const ErrorCode error = ReadAllowed()) return {error, 0};
    if (buffer.empty()) return {};
    for (;;) {
      switch (decoder_.state()) {
        case FrameDecoder::State::Open:
          break;
        case FrameDecoder::State::Closed:
          return {asio::error::eof, 0};
        case FrameDecoder::State::Failed:
          return {protocolError(), 0};
      }
      std::size_t got = 0;
      if (!behind_.empty()) {
        got = std::min(buffer.size(), behind_.size() - behindAt_);
        std::memcpy(buffer.data(), behind_.data() + behindAt_, got);
        behindAt_ += got;
        if (behindAt_ == behind_.size()) std::string().swap(behind_);
      } else {
        const ReadResult received = wire_->Receive(buffer);
        if (received.error || received.bytes == 0) return received;
        got = received.bytes;
      }
      const std::size_t data = decoder_.Decode(buffer.first(got));
      AnswerControl();
      if (data > 0) return {{}, data};
    }
  }

  std::shared_ptr<WsStream> Self() {
    return std::static_pointer_cast<WsStream>(shared_from_this());
  }

  bool AtBoundary() const { return !midPayload_ && headerSent_ == 0; }

  // After a decode: a pong for a ping, and the answer to a close frame or
  // a fault.
  void AnswerControl() {
    if (decoder_.pongDue()) {
      const std::string pong = ControlFrame(kPong, decoder_.PongPayload());
      decoder_.TakePong();
      QueueControl(pong, false);
    }
    if (decoder_.state() == FrameDecoder::State::Closed) {
      QueueControl(CloseFrame(decoder_.closeCode()), true);
    } else if (decoder_.state() == FrameDecoder::State::Failed) {
      QueueControl(CloseFrame(kCloseProtocolError), true);
    }
  }

  void QueueControl(const std::string& frame, bool close) {
    std::lock_guard lock(sendMu_);
    if (closeQueued_ || transportClosed_) return;
    if (!close && control_.size() + controlNext_.size() + frame.size() > kMaxControlBacklog) return;
    closeQueued_ = close;
    controlNext_ += frame;
    FlushControl();
  }

  // Sends owed control frames when the data frames are at a boundary (with
  // sendMu_ held); what the kernel does not take waits for writability.
  void FlushControl() {
    // Inside a frame, or behind a data send that must be repeated, the
    // owner of the data send sends them.
    if (!AtBoundary()) return;
    if (wire_->SendPending() && !pendingByControl_) return;
    if (!wire_->SendPending()) {
      control_ += controlNext_;
      controlNext_.clear();
    }
    if (control_.size() > controlSent_) {
      const asio::const_buffer rest(control_.data() + controlSent_, control_.size() - controlSent_);
      ErrorCode error;
      const std::size_t sent = wire_->Send({&rest, 1}, error);
      pendingByControl_ = wire_->SendPending();
      if (error) {
        control_.clear();
        controlSent_ = 0;
        return;
      }
      ControlSent(sent);
    }
    if (!control_.empty() && !controlWaiting_ && !transportClosed_) {
      controlWaiting_ = true;
      asio::post(executor(), [self = Self()] {
        self->wire_->WaitWritable([self](const ErrorCode& error) {
          std::lock_guard lock(self->sendMu_);
          self->controlWaiting_ = false;
          if (!error && !self->transportClosed_) self->FlushControl();
        });
      });
    }
  }

  void ControlSent(std::size_t sent) {
    controlSent_ += sent;
    if (controlSent_ == control_.size()) {
      std::string().swap(control_);
      controlSent_ = 0;
    }
  }

  std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode& error) override {
    std::lock_guard lock(sendMu_);
    if (transportClosed_) return 0;
    Gathered& g = gathered;
    g.pieces.clear();
    g.kinds.clear();
    std::size_t next = 0;  // the first buffer that needs a header of its own
    if (midPayload_ && !buffers.empty()) {
      g.add(buffers[0], Piece::Payload);
      next = 1;
    } else if (headerSent_ > 0 && !buffers.empty()) {
      g.add(asio::const_buffer(header_.data() + headerSent_, headerSize_ - headerSent_),
            Piece::Header);
      g.add(buffers[0], Piece::Payload);
      next = 1;
    }
    if (!wire_->SendPending()) {
      control_ += controlNext_;
      controlNext_.clear();
    }
    if (control_.size() > controlSent_) {
      g.add(asio::const_buffer(control_.data() + controlSent_, control_.size() - controlSent_),
            Piece::Control);
    }
    const bool refused = closeQueued_ && next < buffers.size();
    if (!closeQueued_) {
      const std::size_t count = std::min(buffers.size() - next, kMaxFramesPerSend);
      g.headers.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const asio::const_buffer& payload = buffers[next + i];
        auto& header = g.headers[i];
        g.add(asio::const_buffer(header.data(), EncodeHeader(kBinary, payload.size(), header)),
              Piece::Header);
        g.add(payload, Piece::Payload);
      }
    }
    // A control send that has to be repeated is the front of this one.
    const std::size_t taken = g.pieces.empty() ? 0 : wire_->Send(g.pieces, error);
    pendingByControl_ = false;
    if (error) return 0;
    const std::size_t payload = Account(g, taken);
    FlushControl();
    // After a close frame no data frame may follow: the writers learn it.
    if (refused) error = asio::error::shut_down;
    return payload;
  }

  // Walks the pieces that the kernel took `taken` bytes of and returns the
  // packet bytes among them; keeps where the frame under way stands.
  std::size_t Account(const Gathered& g, std::size_t taken) {
    std::size_t payload = 0;
    for (std::size_t i = 0; i < g.pieces.size() && taken > 0; ++i) {
      const std::size_t size = g.pieces[i].size();
      const std::size_t take = std::min(taken, size);
      taken -= take;
      switch (g.kinds[i]) {
        case Piece::Control:
          ControlSent(take);
          break;
        case Piece::Header: {
          if (headerSent_ == 0) {  // a new frame's header, not the rest of one
            std::memcpy(header_.data(), g.pieces[i].data(), size);
            headerSize_ = size;
          }
          headerSent_ += take;
          if (headerSent_ == headerSize_) {
            headerSent_ = 0;
            midPayload_ = true;  // the payload is under way, if only by 0 bytes
          }
          break;
        }
        case Piece::Payload:
          payload += take;
          midPayload_ = take < size;
          break;
      }
    }
    return payload;
  }

  void AsyncSend(std::span<const asio::const_buffer>, asio::cancellation_slot cancel) override {
    wire_->WaitWritable(asio::bind_cancellation_slot(
        cancel, [self = Self()](const ErrorCode& error) { self->SendDone(error, 0); }));
  }

  void CloseTransport() override {
    {
      std::lock_guard lock(sendMu_);
      // A parting close frame when the server ends the connection itself.
      if (!closeQueued_ && AtBoundary()) {
        closeQueued_ = true;
        controlNext_ += CloseFrame(kCloseNormal);
      }
      FlushControl();
      transportClosed_ = true;
    }
    wire_->Close();
  }

  const std::shared_ptr<Wire> wire_;
  std::string behind_;  // bytes that came behind the upgrade request
  std::size_t behindAt_ = 0;
  const std::string local_;
  const std::string remote_;
  FrameDecoder decoder_;  // reader only

  // Send side, under sendMu_.
  std::mutex sendMu_;
  std::array<char, kMaxServerHeader> header_{};  // the header of the frame under way
  std::size_t headerSize_ = 0;
  std::size_t headerSent_ = 0;  // > 0 while that header left only in part
  bool midPayload_ = false;     // its header is out, its payload not all
  std::string control_;         // control frames in the send, from controlSent_ on
  std::size_t controlSent_ = 0;
  std::string controlNext_;  // owed, not yet in any send
  bool closeQueued_ = false;
  bool controlWaiting_ = false;
  bool pendingByControl_ = false;  // the send to repeat carried control frames only
  bool transportClosed_ = false;
};

}  // namespace

StreamPtr MakeStream(std::shared_ptr<Wire> wire, std::string behind, std::string local,
                     std::string remote, WriteLimits limits) {
  return std::make_shared<WsStream>(std::move(wire), std::move(behind), std::move(local),
                                    std::move(remote), limits);
}

}  // namespace zubrik::net::ws
