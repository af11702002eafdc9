// The registries of connections: concurrent maps from an identifier to a
// connection, with an awaitable lock per identifier for admission.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/shared_text.h"

namespace zubrik::broker {

namespace asio = boost::asio;

using text::TextHash;

// An awaitable lock per key. Holders of one key run one after the other, in
// the order in which they asked; different keys never wait for each other.
// Unlike a std::mutex it may be held across co_await, and a waiter suspends
// instead of blocking its thread. A key costs memory only while it is held or
// awaited.
class KeyedLock {
  // One item fits in the channel: a send completes at once while the key is
  // free and waits while someone holds it; releasing receives the item, which
  // lets the oldest waiting send in.
  using Token = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Entry {
    explicit Entry(const asio::any_io_executor& executor) : token(executor, 1) {}
    Token token;
    std::size_t users = 0;  // holders and waiters; guarded by KeyedLock::mu_
  };

 public:
  // Holds one key until it is destroyed or released.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          key_(std::move(other.key_)),
          entry_(std::move(other.entry_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = std::move(other.key_);
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return owner_ != nullptr; }

    void unlock() {
      if (owner_ != nullptr) {
        std::exchange(owner_, nullptr)->release(key_, entry_);
        entry_.reset();
      }
    }

   private:
    friend class KeyedLock;
    Guard(KeyedLock* owner, text::SharedText key, std::shared_ptr<Entry> entry)
        : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}

    KeyedLock* owner_ = nullptr;
    text::SharedText key_;
    std::shared_ptr<Entry> entry_;
  };

  // Waits until `key` is free and takes it. The wait is never cancelled by
  // this program; were it cancelled, the guard comes back without the key.
  asio::awaitable<Guard> Lock(text::SharedText key) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_shared<Entry>(executor);
      ++slot->users;
      entry = slot;
    }
    auto [error] = co_await entry->token.async_send(boost::system::error_code{},
                                                    asio::as_tuple(asio::use_awaitable));
    if (error) {
      leave(key, entry);
      co_return Guard{};
    }
    co_return Guard(this, std::move(key), std::move(entry));
  }

 private:
  void release(const text::SharedText& key, const std::shared_ptr<Entry>& entry) {
    entry->token.try_receive([](boost::system::error_code) {});
    leave(key, entry);
  }

  void leave(const text::SharedText& key, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    if (--entry->users == 0) entries_.erase(key);
  }

  std::mutex mu_;
  std::unordered_map<text::SharedText, std::shared_ptr<Entry>, TextHash, std::equal_to<>> entries_;
};

// A concurrent map from identifier to connection. Each operation is safe on
// its own; a sequence of them that must not interleave with another one of
// the same key (look up, close the older entry, store) runs under LockKey.
template <class T>
class Registry {
 public:
  using Ptr = std::shared_ptr<T>;

  Ptr Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }

  // Stores `value` under `key`, replacing any earlier entry. A new entry
  // shares the key's text with the connection's record; a replaced one keeps
  // the text it was made with (the same identifier).
  void Store(const text::SharedText& key, Ptr value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  // Deletes the entry under `key` only while it is still `value`, so that a
  // closing connection never takes out the entry of a newer one.
  bool DeleteIf(std::string_view key, const T* value) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second.get() != value) return false;
    map_.erase(it);
    return true;
  }

  // The entries at this moment, for a walk that may suspend while other
  // tasks store and delete.
  std::vector<Ptr> Snapshot() const {
    std::shared_lock lock(mu_);
    std::vector<Ptr> entries;
    entries.reserve(map_.size());
    for (const auto& [key, value] : map_) entries.push_back(value);
    return entries;
  }

  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

  asio::awaitable<KeyedLock::Guard> LockKey(text::SharedText key) {
    co_return co_await keys_.Lock(std::move(key));
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<text::SharedText, Ptr, TextHash, std::equal_to<>> map_;
  KeyedLock keys_;
};

}  // namespace zubrik::broker
