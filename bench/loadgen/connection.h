// One MQTT client connection of the load generator: a non-blocking socket,
// the CONNECT/CONNACK handshake (and SUBSCRIBE/SUBACK for a subscriber), a
// write buffer flushed in one send, and packets parsed straight out of the
// loop's receive buffer. Roles (publisher, subscriber) build on it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bench/loadgen/tls.h"
#include "platform/mqtt/packets.h"
#include "platform/net/ws_frame.h"

namespace zubrik::loadgen {

class EventLoop;

class Connection {
 public:
  Connection(EventLoop& loop, std::string clientId);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the socket and starts connecting; false when that fails at once.
  bool Begin();
  void OnEvents(std::uint32_t events);
  // Says DISCONNECT and returns true when the broker is to close the
  // connection (so that the broker's end, not ours, waits out TIME_WAIT and
  // later runs find free ports); otherwise closes at once and returns false.
  bool Finish();
  // Closes whatever state the connection is in.
  void Close();

  bool Ready() const { return state_ == State::Ready; }

 protected:
  // A subscriber's filter, subscribed at QoS 0 after CONNACK; empty for none.
  virtual std::string_view Filter() const { return {}; }
  // The broker this connection dials.
  virtual const sockaddr_in& Address() const;
  virtual void OnPublish(const mqtt::PublishPacket& packet);
  virtual void OnPuback(const mqtt::PubackPacket& packet);

  // Encodes the packet into the write buffer and flushes; false when the
  // connection failed.
  bool Queue(const mqtt::ControlPacket& packet);
  // Appends to the write buffer without flushing (Encode writes here).
  std::string& output() { return out_; }
  // Sends what is buffered, as far as the socket takes it; false when the
  // connection failed.
  bool Flush();
  bool HasPendingOutput() const { return sent_ < out_.size(); }
  // Counts a packet the client has no use for.
  void Unexpected();
  // Closes the connection and reports why.
  void Fail(const std::string& why);

  EventLoop& loop_;

 private:
  enum class State {
    Idle,
    Connecting,
    TlsHandshake,
    AwaitUpgrade,
    AwaitConnack,
    AwaitSuback,
    Ready,
    Disconnecting,
    Closed
  };

  // Starts TLS over the connected socket when the run asks for it, then
  // goes on as Connected does; false when the connection failed.
  bool Established();
  // Takes the TLS handshake a step further; false when the connection failed.
  bool ContinueHandshake();
  // Over WebSocket sends the upgrade request, otherwise CONNECT; false when
  // the connection failed.
  bool Connected();
  // One send or receive on the socket, through TLS when there is a session:
  // the bytes moved, 0 when the socket would block, -1 when the connection
  // failed (it is closed then).
  ssize_t SendSome(const char* data, std::size_t size);
  ssize_t ReceiveSome(char* data, std::size_t size);
  // SendSome's and ReceiveSome's answer for a TLS call that moved `moved` bytes.
  ssize_t TlsMoved(TlsStatus status, std::size_t moved);
  // Sends CONNECT; false when the connection failed.
  bool SendConnect();
  // Reads the answer to the upgrade request out of `data`; returns the
  // bytes behind it, or fails the connection.
  std::string_view TakeUpgradeAnswer(std::string_view data);
  // Wraps what was queued since the last frame into one binary frame.
  void FrameOutput();
  void Read();
  // Over WebSocket: takes the upgrade answer, then the broker's frames,
  // decoded in place, and consumes their payload.
  void TakeFrames(char* data, std::size_t size);
  void Consume(const char* data, std::size_t size);
  void Dispatch(const mqtt::ControlPacket& packet);
  void BecomeReady();
  bool Handshaking() const;

  std::string clientId_;
  State state_ = State::Idle;
  int fd_ = -1;
  bool writable_ = false;
  std::string in_;  // the incomplete packet left over from the last read
  std::string out_;
  std::size_t sent_ = 0;
  // Over WebSocket: the bytes of out_ already in frames, and the decoder of
  // the broker's frames.
  std::size_t framed_ = 0;
  std::unique_ptr<net::ws::FrameDecoder> frames_;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace zubrik::loadgen
