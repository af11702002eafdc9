#include "bench/loadgen/connection.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "bench/loadgen/loop.h"
#include "platform/mqtt/codec.h"

namespace zubrik::loadgen {

const sockaddr_in& Connection::Address() const { return loop_.run().broker; }
namespace {

constexpr std::string_view kProtocolName = "MQTT";
constexpr std::uint8_t kProtocolLevel = 4;  // MQTT 3.1.1
constexpr std::uint16_t kSubscribeId = 1;
constexpr std::uint8_t kSubackFailure = 0x80;
// Any key will do for a broker on loopback: the load generator checks
// nothing of the answer but its status.
constexpr std::string_view kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kSwitching = "HTTP/1.1 101 ";

std::string SystemError(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

Connection::Connection(EventLoop& loop, std::string clientId)
    : loop_(loop), clientId_(std::move(clientId)) {}

Connection::~Connection() { Close(); }

bool Connection::Begin() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    Fail(SystemError("socket", errno));
    return false;
  }
  // The client gathers its packets itself; Nagle would only delay them.
  const int one = 1;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    Fail(SystemError("TCP_NODELAY", errno));
    return false;
  }
  const sockaddr_in& addr = Address();
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    Fail(SystemError("connect", errno));
    return false;
  }
  state_ = State::Connecting;
  if (const Error err = loop_.Watch(fd_, this)) {
    Fail(err.text());
    return false;
  }
  return true;
}

void Connection::OnEvents(std::uint32_t events) {
  if (state_ == State::Closed) return;
  if (state_ == State::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      Fail(SystemError("connect", err));
      return;
    }
    if (!(events & EPOLLOUT) || !Established()) return;
  }
  if (state_ == State::TlsHandshake) {
    if (!ContinueHandshake() || state_ == State::TlsHandshake) return;
  } else if (tls_) {
    // A TLS write may wait for the socket to become readable, so any event
    // may let it go on.
    writable_ = true;
    if (!Flush()) return;
  }
  if (events & EPOLLOUT) {
    writable_ = true;
    if (!Flush()) return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read();
}

bool Connection::Established() {
  if (!loop_.run().tls) return Connected();
  tls_ = std::make_unique<TlsSession>(*loop_.run().tls, fd_);
  if (!tls_->error().empty()) {
    Fail(tls_->error());
    return false;
  }
  state_ = State::TlsHandshake;
  return ContinueHandshake();
}

bool Connection::ContinueHandshake() {
  switch (tls_->Handshake()) {
    case TlsStatus::Done:
      return Connected();
    case TlsStatus::Wait:
      return true;
    case TlsStatus::Failed:
      break;
  }
  Fail(tls_->error());
  return false;
}

ssize_t Connection::TlsMoved(TlsStatus status, std::size_t moved) {
  switch (status) {
    case TlsStatus::Done:
      return static_cast<ssize_t>(moved);
    case TlsStatus::Wait:
      return 0;
    case TlsStatus::Failed:
      break;
  }
  Fail(tls_->error());
  return -1;
}

ssize_t Connection::SendSome(const char* data, std::size_t size) {
  if (tls_) {
    std::size_t written = 0;
    const TlsStatus status = tls_->Write(data, size, written);
    return TlsMoved(status, written);
  }
  for (;;) {
    const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) {
      Fail(SystemError("send", errno));
      return -1;
    }
  }
}

ssize_t Connection::ReceiveSome(char* data, std::size_t size) {
  if (tls_) {
    std::size_t read = 0;
    const TlsStatus status = tls_->Read(data, size, read);
    return TlsMoved(status, read);
  }
  for (;;) {
    const ssize_t n = recv(fd_, data, size, 0);
    if (n > 0) return n;
    if (n == 0) {
      Fail("connection closed by the broker");
      return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) {
      Fail(SystemError("recv", errno));
      return -1;
    }
  }
}

bool Connection::Connected() {
  writable_ = true;
  const std::string& path = loop_.run().wsPath;
  if (path.empty()) return SendConnect();
  frames_ = std::make_unique<net::ws::FrameDecoder>(false);
  state_ = State::AwaitUpgrade;
  out_ += "GET " + path +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: " +
          std::string(kWsKey) +
          "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1\r\n"
          "Sec-WebSocket-Protocol: mqtt\r\n\r\n";
  framed_ = out_.size();  // the request goes as it is
  return Flush();
}

std::string_view Connection::TakeUpgradeAnswer(std::string_view data) {
  in_.append(data);
  const std::size_t end = in_.find(kHeadEnd);
  if (end == std::string::npos) return {};
  if (!in_.starts_with(kSwitching)) {
    Fail("upgrade refused: " + in_.substr(0, in_.find("\r\n")));
    return {};
  }
  // The head ended in this read: what follows it is the tail of `data`.
  const std::size_t behind = in_.size() - end - kHeadEnd.size();
  in_.clear();
  if (!SendConnect()) return {};
  return data.substr(data.size() - behind);
}

void Connection::FrameOutput() {
  if (framed_ == out_.size()) return;
  std::array<char, net::ws::kMaxHeader> header;
  const std::size_t size = net::ws::EncodeClientHeader(out_.size() - framed_, header);
  out_.insert(framed_, header.data(), size);
  framed_ = out_.size();
}

bool Connection::SendConnect() {
  state_ = State::AwaitConnack;
  mqtt::ConnectPacket connect;
  connect.protocolName = kProtocolName;
  connect.protocolVersion = kProtocolLevel;
  connect.cleanSession = true;
  connect.keepalive = 0;  // runs are short and bounded: no pings needed
  connect.clientIdentifier = clientId_;
  return Queue(connect);
}

bool Connection::Queue(const mqtt::ControlPacket& packet) {
  if (const Error err = mqtt::Encode(packet, out_)) {
    Fail("cannot encode " + std::string(mqtt::TypeName(packet.type())) + ": " + err.text());
    return false;
  }
  return Flush();
}

bool Connection::Flush() {
  if (state_ == State::Closed) return false;
  if (frames_) FrameOutput();
  while (writable_ && sent_ < out_.size()) {
    const ssize_t n = SendSome(out_.data() + sent_, out_.size() - sent_);
    if (n < 0) return false;
    if (n == 0) writable_ = false;
    sent_ += static_cast<std::size_t>(n);
  }
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
    framed_ = 0;
  }
  return true;
}

void Connection::Read() {
  char* buf = loop_.scratch();
  for (;;) {
    const ssize_t n = ReceiveSome(buf, EventLoop::kScratchSize);
    if (n <= 0) return;
    if (frames_) {
      TakeFrames(buf, static_cast<std::size_t>(n));
    } else {
      Consume(buf, static_cast<std::size_t>(n));
    }
    if (state_ == State::Closed) return;
    // A short read emptied the socket, and new bytes raise a new edge; TLS
    // reads one record at a time, so it reads until the socket is empty.
    if (!tls_ && static_cast<std::size_t>(n) < EventLoop::kScratchSize) return;
  }
}

void Connection::TakeFrames(char* data, std::size_t size) {
  std::string_view bytes(data, size);
  if (state_ == State::AwaitUpgrade) {
    bytes = TakeUpgradeAnswer(bytes);
    if (state_ == State::Closed || bytes.empty()) return;
  }
  char* at = data + (bytes.data() - data);
  const std::size_t payload = frames_->Decode(std::span<char>(at, bytes.size()));
  if (frames_->state() != net::ws::FrameDecoder::State::Open) {
    Fail("websocket: the broker ended the stream or sent a bad frame");
    return;
  }
  Consume(at, payload);
}

void Connection::Consume(const char* data, std::size_t size) {
  const bool carried = !in_.empty();
  if (carried) in_.append(data, size);
  const std::string_view input = carried ? std::string_view(in_) : std::string_view(data, size);
  std::size_t pos = 0;
  while (pos < input.size()) {
    const mqtt::ParseResult r = mqtt::Parse(input.substr(pos));
    if (r.status == mqtt::ParseStatus::NeedMore) break;
    if (r.status == mqtt::ParseStatus::Malformed) {
      Fail("malformed packet from the broker: " + r.error.text());
      return;
    }
    pos += r.consumed;
    Dispatch(*r.packet);
    if (state_ == State::Closed) return;
  }
  if (carried) {
    in_.erase(0, pos);
  } else {
    in_.assign(input.substr(pos));
  }
}

void Connection::Dispatch(const mqtt::ControlPacket& packet) {
  using mqtt::PacketType;
  switch (state_) {
    case State::AwaitConnack: {
      if (packet.type() != PacketType::CONNACK) return Fail("expected CONNACK");
      const auto code = static_cast<const mqtt::ConnackPacket&>(packet).returnCode;
      if (code != 0) return Fail("CONNACK return code " + std::to_string(code));
      if (Filter().empty()) return BecomeReady();
      mqtt::SubscribePacket subscribe;
      subscribe.header.qos = 1;  // required for SUBSCRIBE
      subscribe.messageID = kSubscribeId;
      subscribe.topics.push_back(Filter());
      subscribe.qoss.push_back(0);
      state_ = State::AwaitSuback;
      // Nothing follows here whether or not it is sent: a failure has closed the connection.
      static_cast<void>(Queue(subscribe));
      return;
    }
    case State::AwaitSuback: {
      if (packet.type() != PacketType::SUBACK) return Fail("expected SUBACK");
      const auto& codes = static_cast<const mqtt::SubackPacket&>(packet).returnCodes;
      if (codes.size() != 1 || codes[0] == kSubackFailure) return Fail("subscription refused");
      return BecomeReady();
    }
    case State::Ready:
      if (packet.type() == PacketType::PUBLISH) {
        return OnPublish(static_cast<const mqtt::PublishPacket&>(packet));
      }
      if (packet.type() == PacketType::PUBACK) {
        return OnPuback(static_cast<const mqtt::PubackPacket&>(packet));
      }
      return Unexpected();
    case State::Idle:
    case State::Connecting:
    case State::TlsHandshake:
    case State::AwaitUpgrade:
    case State::Disconnecting:
    case State::Closed:
      return;
  }
}

void Connection::OnPublish(const mqtt::PublishPacket&) { Unexpected(); }
void Connection::OnPuback(const mqtt::PubackPacket&) { Unexpected(); }
void Connection::Unexpected() { loop_.counters().unexpected.Add(); }

void Connection::BecomeReady() {
  state_ = State::Ready;
  loop_.counters().ready.Add();
  loop_.counters().lastReadyNs.store(NowNs(), std::memory_order_relaxed);
  loop_.HandshakeDone();
}

bool Connection::Handshaking() const {
  return state_ == State::Connecting || state_ == State::TlsHandshake ||
         state_ == State::AwaitUpgrade || state_ == State::AwaitConnack ||
         state_ == State::AwaitSuback;
}

void Connection::Fail(const std::string& why) {
  if (state_ == State::Closed) return;
  const bool wasReady = state_ == State::Ready;
  const bool wasHandshaking = Handshaking();
  const bool saidGoodbye = state_ == State::Disconnecting;
  Close();
  if (saidGoodbye) return loop_.GoodbyeDone();  // the broker closed, as asked
  // Once the run stops, ends of connections are expected.
  if (loop_.run().phase.load(std::memory_order_relaxed) == Phase::Stop) return;
  loop_.RecordError(clientId_ + ": " + why);
  (wasReady ? loop_.counters().dropped : loop_.counters().failed).Add();
  if (wasHandshaking) loop_.HandshakeDone();
}

bool Connection::Finish() {
  if (state_ == State::Ready && !HasPendingOutput() && Queue(mqtt::DisconnectPacket()) &&
      !HasPendingOutput()) {
    state_ = State::Disconnecting;
    return true;
  }
  Close();
  return false;
}

void Connection::Close() {
  state_ = State::Closed;
  if (fd_ < 0) return;
  // Closing the only descriptor of the socket also takes it out of the epoll set.
  if (close(std::exchange(fd_, -1)) != 0) {
    loop_.RecordError(clientId_ + ": " + SystemError("close", errno));
  }
}

}  // namespace zubrik::loadgen
