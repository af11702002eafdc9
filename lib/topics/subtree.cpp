// The subscription tree: one node per filter, holding that filter's
// subscribers.
#include <algorithm>

#include "lib/topics/memtopics.h"
#include "lib/topics/tree.h"

namespace zubrik::topics {

namespace {

constexpr char kNoTopicForSubscriber[] = "No topic found for subscriber";

void matchQos(const snode& node, std::uint8_t qos, std::vector<Subscriber>& subs,
              std::vector<std::uint8_t>& qoss) {
  subs.insert(subs.end(), node.subs.begin(), node.subs.end());
  qoss.insert(qoss.end(), node.subs.size(), qos);
}

}  // namespace

snode::~snode() { dropChildren<snode, &snode::snodes>(*this); }

Error sinsert(snode& root, std::string_view topic, std::uint8_t qos, Subscriber sub) {
  auto [node, err] = descendCreating<snode, &snode::snodes>(root, topic);
  if (err) return err;
  auto it = std::find(node->subs.begin(), node->subs.end(), sub);
  if (it != node->subs.end()) {
    node->qos[it - node->subs.begin()] = qos;
  } else {
    node->subs.push_back(std::move(sub));
    node->qos.push_back(qos);
  }
  return {};
}

Error sremove(snode& root, std::string_view topic, const Subscriber& sub) {
  auto removeSub = [&sub](snode& node) -> Error {
    if (!sub) {
      node.subs.clear();
      node.qos.clear();
      return {};
    }
    auto it = std::find(node.subs.begin(), node.subs.end(), sub);
    if (it == node.subs.end()) return Error(kNoTopicForSubscriber);
    node.qos.erase(node.qos.begin() + (it - node.subs.begin()));
    node.subs.erase(it);
    return {};
  };
  auto isEmpty = [](const snode& node) { return node.subs.empty() && node.snodes.empty(); };
  return removeAndPrune<snode, &snode::snodes>(root, topic, removeSub, isEmpty);
}

// Descends only into the "+" child and the child of the level itself, and
// takes a "#" child's subscribers without descending. A topic level spelled
// "+" or "#" is literal: it reaches the child of that name once, by the
// wildcard's own rule. A "#" child takes levels that the walk does not parse,
// so before the first one does, the text of the whole topic is checked as
// the parser checks a level's: a topic that no level may hold matches no
// "#" either.
Error smatch(const snode& root, std::string_view topic, std::uint8_t qos,
             std::vector<Subscriber>& subs, std::vector<std::uint8_t>& qoss) {
  struct frame {
    const snode* node;
    std::string_view rest;
  };
  bool textChecked = false;
  walkStack<frame> pending;
  pending.push({&root, topic});
  while (!pending.empty()) {
    const frame f = pending.pop();
    const auto& children = f.node->snodes;
    if (f.rest.empty()) {
      matchQos(*f.node, qos, subs, qoss);
      if (const snode* all = children.find(kMultiLevel)) matchQos(*all, qos, subs, qoss);
      continue;
    }
    auto [lv, err] = nextTopicLevel(f.rest);
    if (err) return err;
    if (children.empty()) continue;
    if (const snode* all = children.find(kMultiLevel)) {
      if (!lv.rest.empty() && !textChecked) {
        if (Error bad = checkTopicText(topic)) return bad;
        textChecked = true;
      }
      matchQos(*all, qos, subs, qoss);
    }
    if (const snode* one = children.find(kSingleLevel)) pending.push({one, lv.rest});
    if (lv.level != kSingleLevel && lv.level != kMultiLevel) {
      if (const snode* exact = children.find(lv.level)) pending.push({exact, lv.rest});
    }
  }
  return {};
}

}  // namespace zubrik::topics
