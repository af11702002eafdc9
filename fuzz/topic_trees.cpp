// The subscription and retained trees against a plain reference: a random
// sequence of subscribes, unsubscribes, retains and look-ups, each checked
// for its error and, where the text is well formed, for exactly the
// reference's answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/topic_reference.h"
#include "lib/topics/memtopics.h"

using namespace zubrik;
using fuzz::Levels;

namespace {

constexpr std::size_t kSubscribers = 4;  // one index more means "no subscriber"
constexpr std::size_t kMaxTopic = 16;
constexpr std::uint8_t kMaxQos = 3;  // one past the valid ones
// Bytes of a topic: mostly the ones that matter to the parser.
constexpr std::string_view kAlphabet = "ab//+#$";

enum class Op { Subscribe, Unsubscribe, Subscribers, Retain, Retained, Count };

std::string topicFrom(FuzzedDataProvider& in) {
  std::string raw = in.ConsumeRandomLengthString(kMaxTopic);
  for (char& c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte % (kAlphabet.size() + 1) < kAlphabet.size()) {
      c = kAlphabet[byte % (kAlphabet.size() + 1)];
    }
  }
  return raw;
}

// Whether `levels` names a node of a tree whose non-empty nodes are `keys`:
// the root, or a prefix of one of them.
template <class Map>
bool hasNode(const Map& keys, const Levels& levels) {
  return std::any_of(keys.begin(), keys.end(), [&](const auto& entry) {
    const Levels& k = entry.first;
    return k.size() >= levels.size() && std::equal(levels.begin(), levels.end(), k.begin());
  });
}

struct Model {
  std::array<topics::Subscriber, kSubscribers> subscribers;
  std::map<Levels, std::vector<std::pair<std::size_t, std::uint8_t>>> subs;  // filter -> (who, qos)
  std::map<Levels, mqtt::PublishPtr> retained;

  Model() {
    for (std::size_t i = 0; i < kSubscribers; ++i) {
      subscribers[i] = std::make_shared<std::size_t>(i);
    }
  }
  std::size_t indexOf(const topics::Subscriber& s) const {
    const auto it = std::find(subscribers.begin(), subscribers.end(), s);
    FUZZ_CHECK(it != subscribers.end());
    return static_cast<std::size_t>(it - subscribers.begin());
  }
};

void subscribe(topics::memTopics& store, Model& m, const std::string& filter, std::uint8_t qos,
               std::size_t who) {
  const topics::Subscriber sub = who < kSubscribers ? m.subscribers[who] : nullptr;
  const auto [granted, err] = store.Subscribe(filter, qos, sub);
  const auto levels = fuzz::ParseLevels(filter);
  const bool refused = !topics::ValidQos(qos) || !sub || !levels;
  FUZZ_CHECK(static_cast<bool>(err) == refused);
  if (refused) {
    FUZZ_CHECK(granted == topics::QosFailure);
    return;
  }
  FUZZ_CHECK(granted == qos);
  auto& list = m.subs[*levels];
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == who; });
  if (it != list.end()) {
    it->second = qos;
  } else {
    list.emplace_back(who, qos);
  }
}

void unsubscribe(topics::memTopics& store, Model& m, const std::string& filter, std::size_t who) {
  const topics::Subscriber sub = who < kSubscribers ? m.subscribers[who] : nullptr;
  const Error err = store.Unsubscribe(filter, sub);
  const auto levels = fuzz::ParseLevels(filter);
  if (!levels || (!levels->empty() && !hasNode(m.subs, *levels))) {
    FUZZ_CHECK(err);
    return;
  }
  const auto node = m.subs.find(*levels);
  if (!sub) {
    FUZZ_CHECK(!err);
    if (node != m.subs.end()) m.subs.erase(node);
    return;
  }
  if (node == m.subs.end()) {
    FUZZ_CHECK(err);
    return;
  }
  auto& list = node->second;
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == who; });
  FUZZ_CHECK(static_cast<bool>(err) == (it == list.end()));
  if (it == list.end()) return;
  list.erase(it);
  if (list.empty()) m.subs.erase(node);
}

void subscribers(topics::memTopics& store, const Model& m, const std::string& topic,
                 std::uint8_t qos) {
  std::vector<topics::Subscriber> got{m.subscribers[0]};  // must be emptied, or kept on a bad QoS
  std::vector<std::uint8_t> qoss{kMaxQos};
  const Error err = store.Subscribers(topic, qos, got, qoss);
  if (!topics::ValidQos(qos)) {
    FUZZ_CHECK(err && got.size() == 1 && qoss.size() == 1);
    return;
  }
  FUZZ_CHECK(got.size() == qoss.size());
  const auto levels = fuzz::ParseLevels(topic);
  if (!levels) return;  // refused, or not, as far as the walk gets
  FUZZ_CHECK(!err);
  std::vector<std::size_t> expected;
  for (const auto& [filter, list] : m.subs) {
    if (!fuzz::Matches(filter, *levels)) continue;
    for (const auto& [who, granted] : list) expected.push_back(who);
  }
  std::vector<std::size_t> actual;
  for (const auto& s : got) actual.push_back(m.indexOf(s));
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  FUZZ_CHECK(actual == expected);
  FUZZ_CHECK(std::all_of(qoss.begin(), qoss.end(), [&](std::uint8_t q) { return q == qos; }));
}

void retain(topics::memTopics& store, Model& m, const std::string& topic, bool clear) {
  auto msg = std::make_shared<mqtt::PublishPacket>();
  msg->topicName = topic;
  if (!clear) msg->payload = "p";
  const Error err = store.Retain(msg);
  const auto levels = fuzz::ParseLevels(topic);
  if (!levels) {
    FUZZ_CHECK(err);
    return;
  }
  if (!clear) {
    FUZZ_CHECK(!err);
    m.retained[*levels] = std::move(msg);
    return;
  }
  const bool found = levels->empty() || hasNode(m.retained, *levels);
  FUZZ_CHECK(static_cast<bool>(err) == !found);
  m.retained.erase(*levels);
}

void retained(topics::memTopics& store, const Model& m, const std::string& filter) {
  std::vector<mqtt::PublishPtr> got;
  const Error err = store.Retained(filter, got);
  const auto levels = fuzz::ParseLevels(filter);
  if (!levels) return;
  FUZZ_CHECK(!err);
  std::vector<const mqtt::PublishPacket*> expected;
  for (const auto& [topic, msg] : m.retained) {
    if (fuzz::Matches(*levels, topic)) expected.push_back(msg.get());
  }
  std::vector<const mqtt::PublishPacket*> actual;
  for (const auto& msg : got) actual.push_back(msg.get());
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  FUZZ_CHECK(actual == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  topics::memTopics store;
  Model model;
  while (in.remaining_bytes() > 0) {
    const auto op =
        static_cast<Op>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Op::Count) - 1));
    const auto qos = in.ConsumeIntegralInRange<std::uint8_t>(0, kMaxQos);
    const auto who = in.ConsumeIntegralInRange<std::size_t>(0, kSubscribers);
    const std::string text = topicFrom(in);
    switch (op) {
      case Op::Subscribe:
        subscribe(store, model, text, qos, who);
        break;
      case Op::Unsubscribe:
        unsubscribe(store, model, text, who);
        break;
      case Op::Subscribers:
        subscribers(store, model, text, qos);
        break;
      case Op::Retain:
        retain(store, model, text, qos == 0);
        break;
      case Op::Retained:
        retained(store, model, text);
        break;
      case Op::Count:
        break;
    }
  }
  return 0;
}
