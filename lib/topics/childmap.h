// The children of a tree node by level text. Internal to the topic store.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zubrik::topics {

inline constexpr std::string_view kSingleLevel = "+";
inline constexpr std::string_view kMultiLevel = "#";

// A map from level text to the child node of that level. The levels "+" and
// "#" have a slot each beside the hash table: a look-up asks for both at
// every node it passes, and a slot costs no hashing and no probe of a bucket
// that is mostly not in the cache.
template <class Node>
class childMap {
 public:
  bool empty() const noexcept { return literal_.empty() && !single_ && !multi_; }
  std::size_t size() const noexcept {
    return literal_.size() + (single_ ? 1 : 0) + (multi_ ? 1 : 0);
  }

  // The child of that level, or null.
  Node* find(std::string_view level) const {
    if (const auto* slot = wildcardSlot(level)) return slot->get();
    auto it = literal_.find(level);
    return it == literal_.end() ? nullptr : it->second.get();
  }

  // The child of that level, made when there is none.
  Node& findOrAdd(std::string_view level) {
    std::unique_ptr<Node>* slot = wildcardSlot(level);
    if (!slot) {
      auto it = literal_.find(level);
      if (it == literal_.end()) it = literal_.emplace(std::string(level), nullptr).first;
      slot = &it->second;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    return **slot;
  }

  void erase(std::string_view level) {
    if (auto* slot = wildcardSlot(level)) {
      slot->reset();
    } else if (auto it = literal_.find(level); it != literal_.end()) {
      literal_.erase(it);
    }
  }

  // Calls fn(child) for every child, in no particular order.
  template <class Fn>
  void forEach(Fn&& fn) const {
    if (single_) fn(*single_);
    if (multi_) fn(*multi_);
    for (const auto& [level, child] : literal_) fn(*child);
  }

  // Moves every child out into `out`, leaving the map empty.
  void detachAll(std::vector<std::unique_ptr<Node>>& out) {
    if (single_) out.push_back(std::move(single_));
    if (multi_) out.push_back(std::move(multi_));
    for (auto& [level, child] : literal_) out.push_back(std::move(child));
    literal_.clear();
  }

 private:
  // Not noexcept on purpose: libstdc++ then keeps each key's hash in its
  // table node, as it does for std::hash<std::string>, and a bucket walk
  // compares stored hashes instead of hashing every key it passes.
  struct levelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view level) const {
      return std::hash<std::string_view>{}(level);
    }
  };

  template <class Self>
  static auto wildcardSlotOf(Self& self, std::string_view level) {
    decltype(&self.single_) slot = nullptr;
    if (level == kSingleLevel) slot = &self.single_;
    if (level == kMultiLevel) slot = &self.multi_;
    return slot;
  }
  std::unique_ptr<Node>* wildcardSlot(std::string_view level) { return wildcardSlotOf(*this, level); }
  const std::unique_ptr<Node>* wildcardSlot(std::string_view level) const {
    return wildcardSlotOf(*this, level);
  }

  std::unique_ptr<Node> single_;  // the child "+"
  std::unique_ptr<Node> multi_;   // the child "#"
  std::unordered_map<std::string, std::unique_ptr<Node>, levelHash, std::equal_to<>> literal_;
};

}  // namespace zubrik::topics
