// A task for the worker pool: a move-only callable that returns the coroutine
// the worker awaits. Callables up to kTaskInlineSize bytes (two shared_ptrs
// and a little more) live inside the Task, so a packet's hand-off allocates
// nothing; larger ones go to the heap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace zubrik::pool {

namespace asio = boost::asio;

inline constexpr std::size_t kTaskInlineSize = 6 * sizeof(void*);

class Task {
 public:
  Task() noexcept = default;
  Task(std::nullptr_t) noexcept {}  // NOLINT: an absent task

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Task> &&
                                     std::is_invocable_r_v<asio::awaitable<void>, D&>>>
  Task(F&& f) {  // NOLINT: implicit, like std::function
    if constexpr (kInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  Task(Task&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) {
      ops_->move(other.storage_, storage_);
      other.ops_ = nullptr;
    }
  }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) {
        ops_->move(other.storage_, storage_);
        other.ops_ = nullptr;
      }
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Starts the callable; the Task must outlive the returned coroutine.
  asio::awaitable<void> operator()() { return ops_->invoke(storage_); }

 private:
  struct Ops {
    asio::awaitable<void> (*invoke)(void* storage);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* storage) noexcept;
  };

  template <class D>
  static constexpr bool kInline =
      sizeof(D) <= kTaskInlineSize &&
      alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static constexpr Ops kInlineOps{
      [](void* s) { return (*std::launder(static_cast<D*>(s)))(); },
      [](void* from, void* to) noexcept {
        D* f = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*f));
        f->~D();
      },
      [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
  };

  template <class D>
  static constexpr Ops kHeapOps{
      [](void* s) { return (**static_cast<D**>(s))(); },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* s) noexcept { delete *static_cast<D**>(s); },
  };

  void reset() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  alignas(std::max_align_t) unsigned char storage_[kTaskInlineSize];
  const Ops* ops_ = nullptr;
};

}  // namespace zubrik::pool
