// The retained tree: one node per topic name level, holding the retained
// message of the topic name it spells.
#include "lib/topics/memtopics.h"
#include "lib/topics/tree.h"

namespace zubrik::topics {

rnode::~rnode() { dropChildren<rnode, &rnode::rnodes>(*this); }

Error rinsert(rnode& root, std::string_view topic, mqtt::PublishPtr msg) {
  auto [node, err] = descendCreating<rnode, &rnode::rnodes>(root, topic);
  if (err) return err;
  node->msg = std::move(msg);
  return {};
}

Error rremove(rnode& root, std::string_view topic) {
  auto clear = [](rnode& node) -> Error {
    node.msg.reset();
    return {};
  };
  auto isEmpty = [](const rnode& node) { return !node.msg && node.rnodes.empty(); };
  return removeAndPrune<rnode, &rnode::rnodes>(root, topic, clear, isEmpty);
}

void allRetained(const rnode& node, std::vector<mqtt::PublishPtr>& msgs) {
  walkStack<const rnode*> pending;
  pending.push(&node);
  while (!pending.empty()) {
    const rnode* n = pending.pop();
    if (n->msg) msgs.push_back(n->msg);  // before anything below it is queued
    n->rnodes.forEach([&pending](const rnode& child) { pending.push(&child); });
  }
}

Error rmatch(const rnode& root, std::string_view topic, std::vector<mqtt::PublishPtr>& msgs) {
  struct frame {
    const rnode* node;
    std::string_view rest;  // of the filter, still to match from the node
  };
  walkStack<frame> pending;
  pending.push({&root, topic});
  while (!pending.empty()) {
    const frame f = pending.pop();
    if (f.rest.empty()) {
      if (f.node->msg) msgs.push_back(f.node->msg);
      continue;
    }
    auto [lv, err] = nextTopicLevel(f.rest);
    if (err) return err;
    if (lv.level == kMultiLevel) {
      allRetained(*f.node, msgs);  // the parser allows nothing after "#"
    } else if (lv.level == kSingleLevel) {
      // A named copy: clang 14 cannot capture a structured binding.
      f.node->rnodes.forEach([&pending, rest = lv.rest](const rnode& child) {
        pending.push({&child, rest});
      });
    } else if (const rnode* exact = f.node->rnodes.find(lv.level)) {
      pending.push({exact, lv.rest});
    }
  }
  return {};
}

}  // namespace zubrik::topics
