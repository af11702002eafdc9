#include "lib/topics/memtopics.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/topics/tree.h"
#include "platform/utf8/utf8.h"

namespace zubrik::topics {

namespace {

// States of nextTopicLevel's scan.
enum levelState { stateCHR = 0, stateMWC = 1, stateSWC = 2 };

constexpr char kMultiLevelNotLast[] =
    "Multi-level wildcard found in topic and it's not at the last level";
constexpr char kMultiLevelPartial[] = "Wildcard character '#' must occupy entire topic level";
constexpr char kSingleLevelPartial[] = "Wildcard character '+' must occupy entire topic level";
constexpr char kWildcardPartial[] =
    "Wildcard characters '#' and '+' must occupy entire topic level";
constexpr char kInvalidText[] = "Topic level must be valid UTF-8 without the character U+0000";

// ASCII other than NUL: a whole character that a topic may hold, and nearly
// every byte of every topic.
constexpr bool plainByte(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b != 0 && b < 0x80;
}

// The length of the character at the start of `s` when a topic may hold it
// (valid UTF-8 other than U+0000), else 0. `s` is not empty.
std::size_t topicCharLength(std::string_view s) noexcept {
  if (plainByte(s[0])) return 1;
  return s[0] == '\0' ? 0 : utf8::ValidLength(s);
}

// The length of the run of ASCII bytes other than NUL that `s` starts with.
// Eight bytes are taken at a time while they all qualify: a word holds such
// bytes only when none is 0 (subtracting 1 borrows) or has its top bit set.
std::size_t plainPrefix(std::string_view s) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  std::size_t i = 0;
  for (std::uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if (((word - kOnes) | word) & kTops) break;
  }
  while (i < s.size() && plainByte(s[i])) ++i;
  return i;
}

Error invalidQos(std::uint8_t qos) { return Error("Invalid QoS " + std::to_string(qos)); }

}  // namespace

Result<TopicLevel> nextTopicLevel(std::string_view topic) {
  levelState state = stateCHR;
  for (std::size_t i = 0; i < topic.size(); ++i) {
    switch (topic[i]) {
      case '/':
        if (state == stateMWC) return {{}, Error(kMultiLevelNotLast)};
        if (i == 0) return {{kSingleLevel, topic.substr(1)}, {}};
        return {{topic.substr(0, i), topic.substr(i + 1)}, {}};
      case '#':
        if (i > 0) return {{}, Error(kMultiLevelPartial)};
        state = stateMWC;
        break;
      case '+':
        if (i > 0) return {{}, Error(kSingleLevelPartial)};
        state = stateSWC;
        break;
      default: {
        if (state != stateCHR) return {{}, Error(kWildcardPartial)};
        if (!plainByte(topic[i])) {
          const std::size_t n = topicCharLength(topic.substr(i));
          if (n == 0) return {{}, Error(kInvalidText)};
          i += n - 1;
        }
        break;
      }
    }
  }
  return {{topic, {}}, {}};
}

Error checkTopicText(std::string_view text) {
  for (std::size_t i = plainPrefix(text); i < text.size(); i += plainPrefix(text.substr(i))) {
    const std::size_t n = topicCharLength(text.substr(i));
    if (n == 0) return Error(kInvalidText);
    i += n;
  }
  return {};
}

memTopics::memTopics() : sroot(std::make_unique<snode>()), rroot(std::make_unique<rnode>()) {}

// Nothing else may run during Close; its locks only make a careless caller
// safe. The old trees are destroyed after the locks are released.
Error memTopics::Close() {
  auto oldSubs = std::make_unique<snode>();
  auto oldRetained = std::make_unique<rnode>();
  {
    std::unique_lock lock(smu);
    sroot.swap(oldSubs);
  }
  {
    std::unique_lock lock(rmu);
    rroot.swap(oldRetained);
  }
  return {};
}

Result<std::uint8_t> memTopics::Subscribe(std::string_view topic, std::uint8_t qos,
                                          Subscriber sub) {
  if (!ValidQos(qos)) return {QosFailure, invalidQos(qos)};
  if (!sub) return {QosFailure, Error("Subscriber cannot be nil")};
  std::unique_lock lock(smu);
  if (Error err = sinsert(*sroot, topic, qos, std::move(sub))) return {QosFailure, err};
  return {qos, {}};
}

Error memTopics::Unsubscribe(std::string_view topic, const Subscriber& sub) {
  std::unique_lock lock(smu);
  return sremove(*sroot, topic, sub);
}

Error memTopics::Subscribers(std::string_view topic, std::uint8_t qos,
                             std::vector<Subscriber>& subs, std::vector<std::uint8_t>& qoss) {
  if (!ValidQos(qos)) return invalidQos(qos);
  std::shared_lock lock(smu);
  subs.clear();
  qoss.clear();
  return smatch(*sroot, topic, qos, subs, qoss);
}

Error memTopics::Retain(mqtt::PublishPtr msg) {
  if (!msg) return Error("Retained message cannot be nil");
  std::unique_lock lock(rmu);
  if (msg->payload.empty()) return rremove(*rroot, msg->topicName);
  const std::string_view topic = msg->topicName;
  return rinsert(*rroot, topic, std::move(msg));
}

Error memTopics::Retained(std::string_view topic, std::vector<mqtt::PublishPtr>& msgs) {
  std::shared_lock lock(rmu);
  return rmatch(*rroot, topic, msgs);
}

std::shared_ptr<TopicsProvider> NewMemProvider() { return std::make_shared<memTopics>(); }

}  // namespace zubrik::topics
