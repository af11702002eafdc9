// The in-memory topic provider: a subscription tree and a retained-message
// tree, each a tree of topic levels guarded by its own reader-writer lock.
//
// Every walk is a loop (an explicit stack where it branches), never one call
// per level, so a topic of 65 535 "/" survives any thread or coroutine
// stack; a level is parsed only when the walk reaches its node.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/topics/childmap.h"
#include "lib/topics/topics.h"

namespace zubrik::topics {

// One level split off a topic name or filter by nextTopicLevel.
struct TopicLevel {
  std::string_view level;
  std::string_view rest;  // empty when nothing follows
};

// Splits the first level off topic; an empty topic comes back whole as the
// level. An empty level is
// the level "+", a trailing "/" is dropped, and "+" or "#" are accepted only
// as a whole level, "#" only as the last one. A level must be valid UTF-8
// without U+0000, as MQTT requires of every topic: clients drop their
// connection over anything else.
Result<TopicLevel> nextTopicLevel(std::string_view topic);

// The text check of nextTopicLevel over the whole of `text`, for levels that
// a walk passes over without parsing them.
Error checkTopicText(std::string_view text);

// A node of the subscription tree: the filter spelled by the keys on its path
// from the root, its subscribers in the order they came with the QoS each
// asked for, and its children by level text. A key "+" or "#" is that
// wildcard in a filter and that literal level in a topic name.
struct snode {
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qos;  // parallel to subs
  childMap<snode> snodes;

  snode() = default;
  snode(const snode&) = delete;
  snode& operator=(const snode&) = delete;
  ~snode();  // tears the subtree down without recursion
};

// A node of the retained tree: the retained message of the topic name spelled
// by the keys on its path, if any, and its children by level text.
struct rnode {
  mqtt::PublishPtr msg;
  childMap<rnode> rnodes;

  rnode() = default;
  rnode(const rnode&) = delete;
  rnode& operator=(const rnode&) = delete;
  ~rnode();
};

// Subscription tree operations; the caller holds the tree's lock.
Error sinsert(snode& root, std::string_view topic, std::uint8_t qos, Subscriber sub);
Error sremove(snode& root, std::string_view topic, const Subscriber& sub);
Error smatch(const snode& root, std::string_view topic, std::uint8_t qos,
             std::vector<Subscriber>& subs, std::vector<std::uint8_t>& qoss);

// Retained tree operations; the caller holds the tree's lock.
Error rinsert(rnode& root, std::string_view topic, mqtt::PublishPtr msg);
Error rremove(rnode& root, std::string_view topic);
Error rmatch(const rnode& root, std::string_view topic, std::vector<mqtt::PublishPtr>& msgs);
// Appends the message of node and of every node below it, each parent's
// before its descendants'.
void allRetained(const rnode& node, std::vector<mqtt::PublishPtr>& msgs);

class memTopics final : public TopicsProvider {
 public:
  memTopics();

  Error Close() override;
  Error Retain(mqtt::PublishPtr msg) override;
  Error Retained(std::string_view topic, std::vector<mqtt::PublishPtr>& msgs) override;
  Result<std::uint8_t> Subscribe(std::string_view topic, std::uint8_t qos, Subscriber sub) override;
  Error Subscribers(std::string_view topic, std::uint8_t qos, std::vector<Subscriber>& subs,
                    std::vector<std::uint8_t>& qoss) override;
  Error Unsubscribe(std::string_view topic, const Subscriber& sub) override;

 private:
  std::shared_mutex smu;  // guards the whole subscription tree
  std::unique_ptr<snode> sroot;
  std::shared_mutex rmu;  // guards the whole retained tree
  std::unique_ptr<rnode> rroot;
};

std::shared_ptr<TopicsProvider> NewMemProvider();

}  // namespace zubrik::topics
