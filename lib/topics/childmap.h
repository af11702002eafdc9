// The children of a tree node by level text. Internal to the topic store.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zubrik::topics {

inline constexpr std::string_view kSingleLevel = "+";
inline constexpr std::string_view kMultiLevel = "#";

// A map from level text to the child node of that level.
//
// Look-ups run on every routed message, so the layout is chosen for the
// cache: literal levels live in one open-addressing table whose slots hold
// the key's hash, the key (short keys inline) and the child, probed
// linearly; a node without literal children allocates no table. The levels
// "+" and "#", which a look-up asks for at every node it passes, have a slot
// each beside the table.
template <class Node>
class childMap {
 public:
  childMap() = default;
  childMap(const childMap&) = delete;
  childMap& operator=(const childMap&) = delete;

  bool empty() const noexcept { return count_ == 0 && !single_ && !multi_; }
  std::size_t size() const noexcept { return count_ + (single_ ? 1 : 0) + (multi_ ? 1 : 0); }

  // The child of that level, or null.
  Node* find(std::string_view level) const {
    if (const auto* slot = wildcardSlot(level)) return slot->get();
    if (count_ == 0) return nullptr;
    const std::size_t hash = hashOf(level);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const entry& e = table_[i];
      if (!e.child) return nullptr;
      if (e.hash == hash && e.level == level) return e.child.get();
    }
  }

  // The child of that level, made when there is none.
  Node& findOrAdd(std::string_view level) {
    if (auto* slot = wildcardSlot(level)) {
      if (!*slot) *slot = std::make_unique<Node>();
      return **slot;
    }
    if (Node* child = find(level)) return *child;
    if ((count_ + 1) * kLoadDenominator > capacity() * kLoadNumerator) grow();
    entry& e = table_[freeSlot(hashOf(level))];
    e.hash = hashOf(level);
    e.level.assign(level);
    e.child = std::make_unique<Node>();
    ++count_;
    return *e.child;
  }

  void erase(std::string_view level) {
    if (auto* slot = wildcardSlot(level)) {
      slot->reset();
      return;
    }
    if (count_ == 0) return;
    const std::size_t hash = hashOf(level);
    std::size_t hole = hash & mask_;
    for (;; hole = (hole + 1) & mask_) {
      const entry& e = table_[hole];
      if (!e.child) return;
      if (e.hash == hash && e.level == level) break;
    }
    // Backward-shift deletion: pull later entries of the probe run into the
    // hole whenever their home slot does not lie between the hole and them.
    for (std::size_t next = (hole + 1) & mask_; table_[next].child; next = (next + 1) & mask_) {
      const std::size_t home = table_[next].hash & mask_;
      if (((next - home) & mask_) >= ((next - hole) & mask_)) {
        table_[hole] = std::move(table_[next]);
        hole = next;
      }
    }
    table_[hole] = entry{};
    if (--count_ == 0) {
      table_.reset();
      mask_ = 0;
    }
  }

  // Calls fn(child) for every child, in no particular order.
  template <class Fn>
  void forEach(Fn&& fn) const {
    if (single_) fn(*single_);
    if (multi_) fn(*multi_);
    for (std::size_t i = 0; count_ > 0 && i < capacity(); ++i) {
      if (table_[i].child) fn(*table_[i].child);
    }
  }

  // Moves every child out into `out`, leaving the map empty.
  void detachAll(std::vector<std::unique_ptr<Node>>& out) {
    if (single_) out.push_back(std::move(single_));
    if (multi_) out.push_back(std::move(multi_));
    for (std::size_t i = 0; count_ > 0 && i < capacity(); ++i) {
      if (table_[i].child) out.push_back(std::move(table_[i].child));
    }
    table_.reset();
    mask_ = 0;
    count_ = 0;
  }

 private:
  // An empty slot has no child.
  struct entry {
    std::size_t hash = 0;
    std::string level;
    std::unique_ptr<Node> child;
  };

  // The table grows by doubling once it would be more than 7/8 full.
  static constexpr std::size_t kLoadNumerator = 7;
  static constexpr std::size_t kLoadDenominator = 8;
  static constexpr std::size_t kFirstCapacity = 2;

  static std::size_t hashOf(std::string_view level) noexcept {
    return std::hash<std::string_view>{}(level);
  }

  std::size_t capacity() const noexcept { return table_ ? mask_ + 1 : 0; }

  std::size_t freeSlot(std::size_t hash) const {
    std::size_t i = hash & mask_;
    while (table_[i].child) i = (i + 1) & mask_;
    return i;
  }

  void grow() {
    const std::size_t oldCapacity = capacity();
    std::unique_ptr<entry[]> old = std::move(table_);
    const std::size_t newCapacity = oldCapacity == 0 ? kFirstCapacity : oldCapacity * 2;
    table_ = std::make_unique<entry[]>(newCapacity);
    mask_ = newCapacity - 1;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].child) table_[freeSlot(old[i].hash)] = std::move(old[i]);
    }
  }

  template <class Self>
  static auto wildcardSlotOf(Self& self, std::string_view level) {
    decltype(&self.single_) slot = nullptr;
    if (level == kSingleLevel) slot = &self.single_;
    if (level == kMultiLevel) slot = &self.multi_;
    return slot;
  }
  std::unique_ptr<Node>* wildcardSlot(std::string_view level) {
    return wildcardSlotOf(*this, level);
  }
  const std::unique_ptr<Node>* wildcardSlot(std::string_view level) const {
    return wildcardSlotOf(*this, level);
  }

  std::unique_ptr<Node> single_;  // the child "+"
  std::unique_ptr<Node> multi_;   // the child "#"
  std::unique_ptr<entry[]> table_;
  std::size_t mask_ = 0;   // capacity - 1; the capacity is a power of two
  std::size_t count_ = 0;  // literal children in the table
};

}  // namespace zubrik::topics
