#include "broker/copies.h"

#include <algorithm>
#include <utility>

#include "broker/client.h"
#include "broker/comm.h"
#include "broker/subscribe.h"

namespace zubrik::broker {
namespace {

// Subscribers logged in with this user name receive the payload enveloped.
constexpr std::string_view kRootUser = "root";

bool isRoot(const client& c) { return c.info.username == kRootUser; }

}  // namespace

RoutedCopies::RoutedCopies(const mqtt::PublishPacket& packet) noexcept
    : Copies("process message for psub error,  "), packet_(packet) {}

void RoutedCopies::Prepare(std::span<const subscription* const> targets) {
  // Mostly decided by the first target.
  const auto ordinary = [](const subscription* sub) { return !isRoot(*sub->client); };
  if (std::ranges::any_of(targets, ordinary)) unwrapped_ = unWrapPublishPacket(packet_);
}

Result<net::Bytes> RoutedCopies::For(const client& to) const {
  if (isRoot(to)) return wrapPublishPacket(packet_);
  return unwrapped_;
}

BrokerCopies::BrokerCopies(net::Bytes encoded) noexcept
    : Copies("write message error,  "), encoded_(std::move(encoded)) {}

}  // namespace zubrik::broker
