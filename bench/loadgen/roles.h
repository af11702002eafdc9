// The two traffic roles. A publisher writes stamped, numbered messages on one
// topic, never more than its window ahead of its slowest receiver (and, at
// QoS 1, never more than its in-flight limit ahead of its PUBACKs), so the
// tool holds no unbounded backlog and measures what the broker delivers. A
// subscriber keeps, per publisher stream it receives, the count, the order
// and the latency of what arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loadgen/connection.h"
#include "bench/loadgen/run.h"
#include "platform/mqtt/packets.h"

namespace zubrik::loadgen {

// What one subscriber received of one publisher's stream.
struct Receipt {
  // One past the highest sequence number seen; the publisher's window reads it.
  std::atomic<std::uint64_t> next{0};
  Counter received;
  Counter reordered;  // arrivals below a sequence number already seen
};

class Subscriber : public Connection {
 public:
  // Receives the streams [firstStream, firstStream + streams) through `filter`.
  Subscriber(EventLoop& loop, std::string clientId, std::string filter, std::uint32_t firstStream,
             std::uint32_t streams);

  Receipt& receipt(std::uint32_t stream) { return receipts_[stream - first_]; }
  const std::vector<Receipt>& receipts() const { return receipts_; }

 protected:
  std::string_view Filter() const override { return filter_; }
  const sockaddr_in& Address() const override;
  void OnPublish(const mqtt::PublishPacket& packet) override;

 private:
  std::string filter_;
  std::uint32_t first_;
  std::vector<Receipt> receipts_;
};

struct PublisherSettings {
  std::string topic;
  std::uint32_t stream = 0;
  std::size_t payload = 0;
  std::uint8_t qos = 0;
  unsigned window = 0;
  unsigned inflight = 0;           // QoS 1 only
  std::uint64_t intervalNs = 0;    // 0: as fast as the window allows; else one message per interval
  std::uint64_t firstDelayNs = 0;  // paced: offset of the first message, to spread publishers
};

class Publisher : public Connection {
 public:
  Publisher(EventLoop& loop, std::string clientId, PublisherSettings settings,
            std::vector<const Receipt*> receivers);

  struct PumpResult {
    // More may be written at once: nothing else would wake the loop for it,
    // since a socket that stays writable raises no new edge.
    bool again = false;
    bool waitsForReceivers = false;  // the window is full
    std::uint64_t nextDueNs = 0;     // paced: when the next message is due; 0 for none
  };
  // Writes what the window, the in-flight limit and the pace allow, in one send.
  PumpResult Pump(std::uint64_t now);

  // Messages written so far; read by the main thread.
  std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  const std::vector<const Receipt*>& receivers() const { return receivers_; }
  // QoS 1 publishes still waiting for PUBACK; read once the loop is joined.
  unsigned Unacknowledged() const { return unacked_; }

 protected:
  void OnPuback(const mqtt::PubackPacket& packet) override;

 private:
  std::uint64_t SlowestReceiver() const;
  std::uint16_t NextPacketId();

  PublisherSettings settings_;
  std::vector<const Receipt*> receivers_;
  std::string payload_;
  std::uint64_t sequence_ = 0;
  std::uint64_t limit_ = 0;  // sequence numbers below this may be sent
  std::uint64_t nextDueNs_ = 0;
  std::uint16_t packetId_ = 0;
  unsigned unacked_ = 0;
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace zubrik::loadgen
