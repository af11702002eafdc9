// One client's session record: the CONNECT it last connected with, the will
// built from it, a retained PUBLISH and the filters it subscribed to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/mqtt/packets.h"
#include "platform/text/shared_text.h"

namespace zubrik::sessions {

// The recorded filters and, at the same positions, their QoS.
struct TopicList {
  std::vector<std::string> topics;
  std::vector<std::uint8_t> qoss;
};

// A record is shared by the store and every connection bound to it; each
// operation holds the record's own lock for its whole run, so it is safe for
// concurrent use.
class Session {
 public:
  // A filed record under `id`, not yet initialised.
  explicit Session(text::SharedText id);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Binds the record to the CONNECT: stores it, builds the will when its
  // will flag is set, starts an empty filter map and takes its client
  // identifier as the record's id. Fails on a record initialised already.
  Error Init(const mqtt::ConnectPacket& msg);
  // Stores a newer CONNECT; the will and the filters stay.
  Error Update(const mqtt::ConnectPacket& msg);
  Error RetainMessage(mqtt::PublishPtr msg);

  // Record, forget and list filters; they fail before Init.
  Error AddTopic(std::string_view topic, std::uint8_t qos);
  Error RemoveTopic(std::string_view topic);
  Result<TopicList> Topics() const;

  // Facts of the stored CONNECT. Before any CONNECT is stored, ID gives the
  // key the record was filed under, the flags are false and SetWillFlag
  // does nothing.
  text::SharedText ID() const;
  bool WillFlag() const;
  void SetWillFlag(bool flag);
  bool CleanSession() const;

  // The will built by Init and the PUBLISH last given to RetainMessage, or
  // null.
  mqtt::PublishPtr Will() const;
  mqtt::PublishPtr Retained() const;

 private:
  using TopicMap = std::map<std::string, std::uint8_t, std::less<>>;

  // What the record keeps of the CONNECT given to Init or to the latest
  // Update: the facts that its operations read back. The rest of the packet
  // serves admission alone, and a record lives as long as the process.
  struct StoredConnect {
    bool stored = false;  // a CONNECT was given
    bool willFlag = false;
    bool cleanSession = false;
  };
  // What only some clients need, made with the first of it: the will of a
  // client that registers one, the retained slot, the filters of a client
  // that subscribes.
  struct Extra {
    mqtt::PublishPtr will;
    mqtt::PublishPtr retained;
    TopicMap topics;
  };
  Extra& makeExtra();  // under mu

  mutable std::mutex mu;  // guards every other field
  // The key the record was filed under until a CONNECT is stored, from then
  // on that CONNECT's client identifier; it shares its text with the
  // store's key and the connection's record.
  text::SharedText id;
  std::unique_ptr<Extra> extra;
  StoredConnect cmsg;
  bool initted = false;
};

}  // namespace zubrik::sessions
