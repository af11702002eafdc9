// The topic store: which subscribers hold which topic filters, which of them
// match a topic name, and the retained message of each topic name.
//
// Topic names and filters are byte strings whose levels are separated by
// "/"; "+" matches one level and a final "#" any number of levels, none
// included. The store is reached through a Manager over a provider taken by
// name from a registry; the in-memory provider is registered as "mem" before
// main runs. Every failure is reported as an Error value; the store logs
// nothing and calls nothing else while it holds its locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/mqtt/packets.h"

namespace zubrik::topics {

inline constexpr std::uint8_t QosAtMostOnce = 0;
inline constexpr std::uint8_t QosAtLeastOnce = 1;
inline constexpr std::uint8_t QosExactlyOnce = 2;
// Granted by Subscribe when it refuses a filter.
inline constexpr std::uint8_t QosFailure = 0x80;

constexpr bool ValidQos(std::uint8_t qos) noexcept { return qos <= QosExactlyOnce; }

// A subscriber is an opaque shared pointer of the caller's choosing; the store
// tells subscribers apart by the address they point to, keeps them alive
// while subscribed, never changes what they point to, and hands back the very
// pointers it was given. A null pointer is no subscriber. Callers pass their
// own std::shared_ptr<T> and get it back with std::static_pointer_cast<const T>.
using Subscriber = std::shared_ptr<const void>;

// The store interface. Implementations are safe for concurrent use.
class TopicsProvider {
 public:
  virtual ~TopicsProvider() = default;

  // Drops every subscription and retained message.
  virtual Error Close() = 0;
  // Stores msg as the retained message of its topic name, replacing the one
  // there; a msg with an empty payload clears it instead. A null msg is
  // refused.
  virtual Error Retain(mqtt::PublishPtr msg) = 0;
  // Appends the retained messages whose topic names match the filter. msgs
  // is not emptied first; on error it keeps what was appended before.
  virtual Error Retained(std::string_view topic, std::vector<mqtt::PublishPtr>& msgs) = 0;
  // Adds sub to the filter, or sets its QoS when it holds the filter already.
  // The granted QoS is the requested one, or QosFailure with the error.
  virtual Result<std::uint8_t> Subscribe(std::string_view topic, std::uint8_t qos,
                                         Subscriber sub) = 0;
  // Replaces the contents of subs with every subscriber whose filter matches
  // the topic name (once per matching filter) and qoss with qos at the same
  // positions. Both vectors keep their capacity, so a look-up allocates
  // nothing once they have room. On an invalid qos both are left untouched;
  // on a malformed topic they hold what was gathered before the error.
  virtual Error Subscribers(std::string_view topic, std::uint8_t qos, std::vector<Subscriber>& subs,
                            std::vector<std::uint8_t>& qoss) = 0;
  // Removes sub from the filter; a null sub removes every subscriber of it.
  virtual Error Unsubscribe(std::string_view topic, const Subscriber& sub) = 0;
};

// A thin handle over a provider: every Manager made for one name reaches the
// same store.
class Manager {
 public:
  explicit Manager(std::shared_ptr<TopicsProvider> p) : p_(std::move(p)) {}

  Result<std::uint8_t> Subscribe(std::string_view topic, std::uint8_t qos, Subscriber sub) {
    return p_->Subscribe(topic, qos, std::move(sub));
  }
  Error Unsubscribe(std::string_view topic, const Subscriber& sub) {
    return p_->Unsubscribe(topic, sub);
  }
  Error Subscribers(std::string_view topic, std::uint8_t qos, std::vector<Subscriber>& subs,
                    std::vector<std::uint8_t>& qoss) {
    return p_->Subscribers(topic, qos, subs, qoss);
  }
  Error Retain(mqtt::PublishPtr msg) { return p_->Retain(std::move(msg)); }
  Error Retained(std::string_view topic, std::vector<mqtt::PublishPtr>& msgs) {
    return p_->Retained(topic, msgs);
  }
  Error Close() { return p_->Close(); }

 private:
  std::shared_ptr<TopicsProvider> p_;
};

// Files a provider under a name. Meant for program start-up only: the
// registry has no lock. A name registered twice stops the program with a
// line on stderr and exit status 1.
void Register(std::string_view name, std::shared_ptr<TopicsProvider> provider);

// A Manager over the provider registered under the name, or the error
// "session: unknown provider \"name\"" when there is none.
Result<std::shared_ptr<Manager>> NewManager(std::string_view providerName);

}  // namespace zubrik::topics
