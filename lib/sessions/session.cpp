#include "lib/sessions/session.h"

#include <utility>

namespace zubrik::sessions {

namespace {

constexpr char kAlreadyInitialized[] = "Session already initialized";
constexpr char kNotInitialized[] = "Session not yet initialized";

}  // namespace

Session::Session(text::SharedText key) : id(std::move(key)) {}

Error Session::Init(const mqtt::ConnectPacket& msg) {
  std::lock_guard lock(mu);
  if (initted) return Error(kAlreadyInitialized);
  cmsg = StoredConnect{msg.clientIdentifier, msg.willFlag, msg.cleanSession};
  if (msg.willFlag) {
    auto w = std::make_shared<mqtt::PublishPacket>();
    w->header.qos = msg.willQos;
    w->header.retain = msg.willRetain;
    w->topicName = msg.willTopic;
    w->payload = msg.willMessage;
    will = std::move(w);
  }
  id = msg.clientIdentifier;
  initted = true;
  return {};
}

Error Session::Update(const mqtt::ConnectPacket& msg) {
  std::lock_guard lock(mu);
  cmsg = StoredConnect{msg.clientIdentifier, msg.willFlag, msg.cleanSession};
  return {};
}

Error Session::RetainMessage(mqtt::PublishPtr msg) {
  std::lock_guard lock(mu);
  retained = std::move(msg);
  return {};
}

Error Session::AddTopic(std::string_view topic, std::uint8_t qos) {
  std::lock_guard lock(mu);
  if (!initted) return Error(kNotInitialized);
  if (!topics) topics = std::make_unique<TopicMap>();
  auto it = topics->find(topic);
  if (it != topics->end()) {
    it->second = qos;
  } else {
    topics->emplace(std::string(topic), qos);
  }
  return {};
}

Error Session::RemoveTopic(std::string_view topic) {
  std::lock_guard lock(mu);
  if (!initted) return Error(kNotInitialized);
  if (!topics) return {};
  auto it = topics->find(topic);
  if (it != topics->end()) topics->erase(it);
  return {};
}

Result<TopicList> Session::Topics() const {
  std::lock_guard lock(mu);
  if (!initted) return {{}, Error(kNotInitialized)};
  TopicList list;
  if (!topics) return {std::move(list), {}};
  list.topics.reserve(topics->size());
  list.qoss.reserve(topics->size());
  for (const auto& [topic, qos] : *topics) {
    list.topics.push_back(topic);
    list.qoss.push_back(qos);
  }
  return {std::move(list), {}};
}

text::SharedText Session::ID() const {
  std::lock_guard lock(mu);
  return cmsg ? cmsg->clientIdentifier : id;
}

bool Session::WillFlag() const {
  std::lock_guard lock(mu);
  return cmsg && cmsg->willFlag;
}

void Session::SetWillFlag(bool flag) {
  std::lock_guard lock(mu);
  if (cmsg) cmsg->willFlag = flag;
}

bool Session::CleanSession() const {
  std::lock_guard lock(mu);
  return cmsg && cmsg->cleanSession;
}

mqtt::PublishPtr Session::Will() const {
  std::lock_guard lock(mu);
  return will;
}

mqtt::PublishPtr Session::Retained() const {
  std::lock_guard lock(mu);
  return retained;
}

}  // namespace zubrik::sessions
