// Walks shared by the subscription and the retained tree. Internal to the
// topic store.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {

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

// Destroys every node below `node` one at a time, so that a subtree of any
// depth needs no deeper stack than one node's destructor.
template <class Node, childMap<Node> Node::*Children>
void dropChildren(Node& node) {
  if ((node.*Children).empty()) return;
  std::vector<std::unique_ptr<Node>> pending;
  (node.*Children).detachAll(pending);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    ((*n).*Children).detachAll(pending);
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
    node = &(node->*Children).findOrAdd(lv.level);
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
  struct step {
    Node* parent;
    std::string_view level;  // of the child walked into
    Node* child;
  };
  std::vector<step> path;
  Node* node = &root;
  while (!topic.empty()) {
    auto [lv, err] = nextTopicLevel(topic);
    if (err) return err;
    Node* child = (node->*Children).find(lv.level);
    if (!child) return Error(kNoTopicFound);
    path.push_back({node, lv.level, child});
    node = child;
    topic = lv.rest;
  }
  if (Error err = atEnd(*node)) return err;
  for (auto s = path.rbegin(); s != path.rend(); ++s) {
    if (!isEmpty(*s->child)) break;  // its ancestors keep a child
    (s->parent->*Children).erase(s->level);
  }
  return {};
}

}  // namespace zubrik::topics
