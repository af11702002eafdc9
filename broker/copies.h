// What the subscribers of one message receive: the bytes of each copy that
// a Delivery hands over, apart from the fan-out itself.
#pragma once

#include <span>
#include <string_view>

#include "platform/error/error.h"
#include "platform/mqtt/packets.h"
#include "platform/net/stream.h"

namespace zubrik::broker {

struct client;
struct subscription;

// The copies of one message. A Delivery calls Prepare once, on the routing
// task, with every subscription that receives a copy, and then asks For each
// of them, from the io threads of their connections at once: For only reads.
class Copies {
 public:
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  // Makes what the copies of `targets` share, before the first is asked for.
  virtual void Prepare(std::span<const subscription* const> targets) = 0;
  // The bytes of the copy for a subscription of `to`, or why there are none.
  [[nodiscard]] virtual Result<net::Bytes> For(const client& to) const = 0;

  // The error record of a copy that cannot be made or that its connection
  // refuses.
  std::string_view refused() const noexcept { return refused_; }

 protected:
  explicit Copies(std::string_view refused) noexcept : refused_(refused) {}
  ~Copies() = default;

 private:
  std::string_view refused_;
};

// The copies of a PUBLISH that a connection sent: each subscriber logged in
// as "root" gets an envelope of its own (wrapPublishPacket); every other one
// the same unwrapped bytes (unWrapPublishPacket), made once and shared, and
// only when such a subscriber is among the targets. A refused copy is logged
// as "process message for psub error,  ".
class RoutedCopies final : public Copies {
 public:
  // `packet` must outlive the delivery.
  explicit RoutedCopies(const mqtt::PublishPacket& packet) noexcept;

  void Prepare(std::span<const subscription* const> targets) override;
  [[nodiscard]] Result<net::Bytes> For(const client& to) const override;

 private:
  const mqtt::PublishPacket& packet_;
  Result<net::Bytes> unwrapped_;
};

// The copies of a message that the broker publishes itself: every
// subscriber, "root" or not, receives the very same bytes. A refused copy is
// logged as "write message error,  ".
class BrokerCopies final : public Copies {
 public:
  explicit BrokerCopies(net::Bytes encoded) noexcept;

  void Prepare(std::span<const subscription* const>) override {}
  [[nodiscard]] Result<net::Bytes> For(const client&) const override { return {encoded_, {}}; }

 private:
  net::Bytes encoded_;
};

}  // namespace zubrik::broker
