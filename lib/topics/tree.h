// Walks shared by the subscription and the retained tree. Internal to the
// topic store.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {

inline constexpr std::string_view kSingleLevel = "+";
inline constexpr std::string_view kMultiLevel = "#";
inline constexpr char kNoTopicFound[] = "No topic found";

// A LIFO of pending nodes for the branching walks. The first frames live in
// the object itself, so the common look-up allocates nothing; deeper walks
// spill into the heap.
template <class Frame>
class walkStack {
 public:
  bool empty() const noexcept { return size_ == 0 && spill_.empty(); }

  void push(const Frame& f) {
    if (size_ < inline_.size()) {
      inline_[size_++] = f;
    } else {
      spill_.push_back(f);  // the inline frames are all taken
    }
  }

  Frame pop() {
    if (!spill_.empty()) {
      Frame f = spill_.back();
      spill_.pop_back();
      return f;
    }
    return inline_[--size_];
  }

 private:
  static constexpr std::size_t kInlineFrames = 32;
  std::array<Frame, kInlineFrames> inline_;
  std::size_t size_ = 0;
  std::vector<Frame> spill_;
};

template <class Node>
const Node* findChild(const childMap<Node>& children, std::string_view level) {
  auto it = children.find(level);
  return it == children.end() ? nullptr : it->second.get();
}

// Destroys every node below `node` one at a time, so that a subtree of any
// depth needs no deeper stack than one node's destructor.
template <class Node, childMap<Node> Node::*Children>
void dropChildren(Node& node) {
  if ((node.*Children).empty()) return;
  std::vector<std::unique_ptr<Node>> pending;
  auto detach = [&pending](Node& n) {
    for (auto& [level, child] : n.*Children) pending.push_back(std::move(child));
    (n.*Children).clear();
  };
  detach(node);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    detach(*n);
  }  // n is destroyed childless
}

// The node for `topic` below root, made with every missing node on its way.
// The topic is checked whole first, so a malformed one leaves no empty nodes.
template <class Node, childMap<Node> Node::*Children>
Result<Node*> descendCreating(Node& root, std::string_view topic) {
  for (std::string_view rest = topic; !rest.empty();) {
    auto [lv, err] = nextTopicLevel(rest);
    if (err) return {nullptr, std::move(err)};
    rest = lv.rest;
  }
  Node* node = &root;
  while (!topic.empty()) {
    const TopicLevel lv = nextTopicLevel(topic).value;
    auto& children = node->*Children;
    auto it = children.find(lv.level);
    if (it == children.end()) {
      it = children.emplace(std::string(lv.level), std::make_unique<Node>()).first;
    }
    node = it->second.get();
    topic = lv.rest;
  }
  return {node, {}};
}

// Finds the node for `topic` below root, applies `atEnd` to it and, when that
// succeeds, deletes from the bottom up every node of the path that `isEmpty`
// now holds for. The root is never deleted. Fails with "No topic found" when
// a level has no node; nothing is changed then.
template <class Node, childMap<Node> Node::*Children, class AtEnd, class IsEmpty>
Error removeAndPrune(Node& root, std::string_view topic, AtEnd atEnd, IsEmpty isEmpty) {
  using step = std::pair<Node*, typename childMap<Node>::iterator>;
  std::vector<step> path;  // each parent and its entry for the child walked into
  Node* node = &root;
  while (!topic.empty()) {
    auto [lv, err] = nextTopicLevel(topic);
    if (err) return err;
    auto& children = node->*Children;
    auto it = children.find(lv.level);
    if (it == children.end()) return Error(kNoTopicFound);
    path.emplace_back(node, it);
    node = it->second.get();
    topic = lv.rest;
  }
  if (Error err = atEnd(*node)) return err;
  for (auto s = path.rbegin(); s != path.rend(); ++s) {
    if (!isEmpty(*s->second->second)) break;  // its ancestors keep a child
    (s->first->*Children).erase(s->second);
  }
  return {};
}

}  // namespace zubrik::topics
