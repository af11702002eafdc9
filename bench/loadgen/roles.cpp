#include "bench/loadgen/roles.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bench/loadgen/loop.h"
#include "bench/loadgen/payload.h"
#include "platform/mqtt/codec.h"

namespace zubrik::loadgen {

const sockaddr_in& Subscriber::Address() const { return loop_.run().subscribers; }
namespace {

// Messages gathered into one send at most.
constexpr std::uint64_t kMaxBatch = 64;

}  // namespace

Subscriber::Subscriber(EventLoop& loop, std::string clientId, std::string filter,
                       std::uint32_t firstStream, std::uint32_t streams)
    : Connection(loop, std::move(clientId)),
      filter_(std::move(filter)),
      first_(firstStream),
      receipts_(streams) {}

void Subscriber::OnPublish(const mqtt::PublishPacket& packet) {
  const auto stamp = ReadPayload(packet.payload);
  if (!stamp || stamp->stream < first_ || stamp->stream - first_ >= receipts_.size()) {
    loop_.counters().foreign.Add();
    return;
  }
  Receipt& r = receipts_[stamp->stream - first_];
  r.received.Add();
  if (stamp->sequence >= r.next.load(std::memory_order_relaxed)) {
    r.next.store(stamp->sequence + 1, std::memory_order_release);
  } else {
    r.reordered.Add();
  }
  loop_.counters().delivered.Add();
  loop_.RecordLatency(NowNs() - stamp->sentNs);
}

Publisher::Publisher(EventLoop& loop, std::string clientId, PublisherSettings settings,
                     std::vector<const Receipt*> receivers)
    : Connection(loop, std::move(clientId)),
      settings_(std::move(settings)),
      receivers_(std::move(receivers)) {
  FormatPayload(payload_, settings_.payload, settings_.stream);
}

std::uint64_t Publisher::SlowestReceiver() const {
  std::uint64_t slowest = std::numeric_limits<std::uint64_t>::max();
  for (const Receipt* r : receivers_) {
    slowest = std::min(slowest, r->next.load(std::memory_order_acquire));
  }
  return receivers_.empty() ? sequence_ : slowest;
}

std::uint16_t Publisher::NextPacketId() {
  // Identifiers run 1..65535; 0 is not a valid packet identifier.
  packetId_ = packetId_ == std::numeric_limits<std::uint16_t>::max() ? 1 : packetId_ + 1;
  return packetId_;
}

Publisher::PumpResult Publisher::Pump(std::uint64_t now) {
  PumpResult result;
  if (!Ready() || HasPendingOutput()) return result;  // wait for the socket, not the buffer

  std::uint64_t budget = kMaxBatch;
  if (settings_.intervalNs != 0) {
    if (nextDueNs_ == 0) nextDueNs_ = now + settings_.firstDelayNs;
    const std::uint64_t due = now < nextDueNs_ ? 0 : 1 + (now - nextDueNs_) / settings_.intervalNs;
    budget = std::min(budget, due);
    result.nextDueNs = nextDueNs_;
    if (budget == 0) return result;
  }
  if (sequence_ >= limit_) {
    limit_ = SlowestReceiver() + settings_.window;
    if (sequence_ >= limit_) {
      result.waitsForReceivers = true;
      return result;
    }
  }
  budget = std::min(budget, limit_ - sequence_);
  if (settings_.qos > 0) budget = std::min<std::uint64_t>(budget, settings_.inflight - unacked_);
  if (budget == 0) return result;  // a PUBACK on this connection will wake the loop

  mqtt::PublishView publish;
  publish.topicName = settings_.topic;
  publish.payload = payload_;
  publish.qos = settings_.qos;
  for (std::uint64_t i = 0; i < budget; ++i) {
    StampPayload(payload_, sequence_++, now);
    if (settings_.qos > 0) publish.messageID = NextPacketId();
    if (const Error err = mqtt::Encode(publish, output())) {
      Fail("cannot encode PUBLISH: " + err.text());
      return result;
    }
  }
  if (settings_.qos > 0) unacked_ += static_cast<unsigned>(budget);
  if (settings_.intervalNs != 0) {
    nextDueNs_ += budget * settings_.intervalNs;
    result.nextDueNs = nextDueNs_;
  }
  sent_.store(sequence_, std::memory_order_relaxed);
  loop_.counters().published.Add(budget);
  if (!Flush()) return result;
  // A full socket raises EPOLLOUT, and a PUBACK arrives on this connection:
  // either wakes the loop. Anything else is ours to try again.
  const bool inflightRoom = settings_.qos == 0 || unacked_ < settings_.inflight;
  const bool due = settings_.intervalNs == 0 || nextDueNs_ <= now;
  result.again = !HasPendingOutput() && inflightRoom && due;
  return result;
}

void Publisher::OnPuback(const mqtt::PubackPacket&) {
  if (unacked_ == 0) return Unexpected();
  --unacked_;
  loop_.counters().acks.Add();
}

}  // namespace zubrik::loadgen
