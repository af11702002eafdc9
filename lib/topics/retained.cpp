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

namespace {

// A node still to visit: `all` takes the node and everything below it,
// otherwise `rest` of the filter remains to be matched from the node.
struct rframe {
  const rnode* node;
  std::string_view rest;
  bool all;
};

// Appends the node's message and queues its children, so that a parent's
// message always comes before its descendants'.
void takeAll(const rnode& node, walkStack<rframe>& pending, std::vector<mqtt::PublishPtr>& msgs) {
  if (node.msg) msgs.push_back(node.msg);
  node.rnodes.forEach([&pending](const rnode& child) { pending.push({&child, {}, true}); });
}

}  // namespace

void allRetained(const rnode& node, std::vector<mqtt::PublishPtr>& msgs) {
  walkStack<rframe> pending;
  pending.push({&node, {}, true});
  while (!pending.empty()) takeAll(*pending.pop().node, pending, msgs);
}

Error rmatch(const rnode& root, std::string_view topic, std::vector<mqtt::PublishPtr>& msgs) {
  walkStack<rframe> pending;
  pending.push({&root, topic, false});
  while (!pending.empty()) {
    const rframe f = pending.pop();
    if (f.all) {
      takeAll(*f.node, pending, msgs);
      continue;
    }
    if (f.rest.empty()) {
      if (f.node->msg) msgs.push_back(f.node->msg);
      continue;
    }
    auto [lv, err] = nextTopicLevel(f.rest);
    if (err) return err;
    if (lv.level == kMultiLevel) {
      pending.push({f.node, {}, true});  // the parser allows nothing after "#"
    } else if (lv.level == kSingleLevel) {
      f.node->rnodes.forEach(
          [&](const rnode& child) { pending.push({&child, lv.rest, false}); });
    } else if (const rnode* exact = f.node->rnodes.find(lv.level)) {
      pending.push({exact, lv.rest, false});
    }
  }
  return {};
}

}  // namespace zubrik::topics
