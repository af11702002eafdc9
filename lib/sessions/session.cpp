#include "lib/sessions/session.h"

#include <utility>

namespace zubrik::sessions {

namespace {

constexpr char kAlreadyInitialized[] = "Session already initialized";
constexpr char kNotInitialized[] = "Session not yet initialized";

}  // namespace

Session::Session(text::SharedText key) : id(std::move(key)) {}

Session::Extra& Session::makeExtra() {
  if (!extra) extra = std::make_unique<Extra>();
  return *extra;
}

Error Session::Init(const mqtt::ConnectPacket& msg) {
  std::lock_guard lock(mu);
  if (initted) return Error(kAlreadyInitialized);
  cmsg = StoredConnect{true, msg.willFlag, msg.cleanSession};
  id = msg.clientIdentifier;
  if (msg.willFlag) {
    auto w = std::make_shared<mqtt::PublishPacket>();
    w->header.qos = msg.willQos;
    w->header.retain = msg.willRetain;
    w->topicName = msg.willTopic;
    w->payload = msg.willMessage;
    makeExtra().will = std::move(w);
  }
  initted = true;
  return {};
}

Error Session::Update(const mqtt::ConnectPacket& msg) {
  std::lock_guard lock(mu);
  cmsg = StoredConnect{true, msg.willFlag, msg.cleanSession};
  id = msg.clientIdentifier;
  return {};
}

Error Session::RetainMessage(mqtt::PublishPtr msg) {
  std::lock_guard lock(mu);
  makeExtra().retained = std::move(msg);
  return {};
}

Error Session::AddTopic(std::string_view topic, std::uint8_t qos) {
  std::lock_guard lock(mu);
  if (!initted) return Error(kNotInitialized);
  TopicMap& topics = makeExtra().topics;
  auto it = topics.find(topic);
  if (it != topics.end()) {
    it->second = qos;
  } else {
    topics.emplace(std::string(topic), qos);
  }
  return {};
}

Error Session::RemoveTopic(std::string_view topic) {
  std::lock_guard lock(mu);
  if (!initted) return Error(kNotInitialized);
  if (!extra) return {};
  auto it = extra->topics.find(topic);
  if (it != extra->topics.end()) extra->topics.erase(it);
  return {};
}

Result<TopicList> Session::Topics() const {
  std::lock_guard lock(mu);
  if (!initted) return {{}, Error(kNotInitialized)};
  TopicList list;
  if (!extra) return {std::move(list), {}};
  list.topics.reserve(extra->topics.size());
  list.qoss.reserve(extra->topics.size());
  for (const auto& [topic, qos] : extra->topics) {
    list.topics.push_back(topic);
    list.qoss.push_back(qos);
  }
  return {std::move(list), {}};
}

text::SharedText Session::ID() const {
  std::lock_guard lock(mu);
  return id;
}

bool Session::WillFlag() const {
  std::lock_guard lock(mu);
  return cmsg.willFlag;
}

void Session::SetWillFlag(bool flag) {
  std::lock_guard lock(mu);
  if (cmsg.stored) cmsg.willFlag = flag;
}

bool Session::CleanSession() const {
  std::lock_guard lock(mu);
  return cmsg.cleanSession;
}

mqtt::PublishPtr Session::Will() const {
  std::lock_guard lock(mu);
  return extra ? extra->will : nullptr;
}

mqtt::PublishPtr Session::Retained() const {
  std::lock_guard lock(mu);
  return extra ? extra->retained : nullptr;
}

}  // namespace zubrik::sessions
