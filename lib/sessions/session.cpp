#include "lib/sessions/session.h"

#include <utility>

namespace zubrik::sessions {

namespace {

constexpr char kAlreadyInitialized[] = "Session already initialized";
constexpr char kNotInitialized[] = "Session not yet initialized";
constexpr char kNoConnect[] = "Session: no CONNECT record given";

}  // namespace

Session::Session(std::string key) : id(std::move(key)) {}

Error Session::Init(std::shared_ptr<mqtt::ConnectPacket> msg) {
  if (!msg) return Error(kNoConnect);
  std::lock_guard lock(mu);
  if (initted) return Error(kAlreadyInitialized);
  cmsg = std::move(msg);
  if (cmsg->willFlag) {
    auto w = std::make_shared<mqtt::PublishPacket>();
    w->header.qos = cmsg->willQos;
    w->header.retain = cmsg->willRetain;
    w->topicName = cmsg->willTopic;
    w->payload = cmsg->willMessage;
    will = std::move(w);
  }
  std::string().swap(id);
  initted = true;
  return {};
}

Error Session::Update(std::shared_ptr<mqtt::ConnectPacket> msg) {
  if (!msg) return Error(kNoConnect);
  std::lock_guard lock(mu);
  cmsg = std::move(msg);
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

std::string Session::ID() const {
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
