// A mutex whose lock spins for a short while before it sleeps in the
// kernel, for state that many threads touch for a few instructions each.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace zubrik::net {

// Lockable like std::mutex. Where many threads queue for one lock that is
// held only briefly, a plain mutex puts every waiter to sleep and has the
// holder wake it: two futex calls and a thread switch per contended lock.
// Waiters on this one first spin while the holder runs on another core,
// which is almost always enough.
class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  // Neither destroying an unlocked mutex nor unlocking one this thread holds
  // can fail; anything else is a bug of the caller, as with std::mutex.
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }

  void lock() {
    if (const int error = pthread_mutex_lock(&mu_)) {
      throw std::system_error(error, std::generic_category(), "mutex lock");
    }
  }
  bool try_lock() {
    const int error = pthread_mutex_trylock(&mu_);
    if (error != 0 && error != EBUSY) {
      throw std::system_error(error, std::generic_category(), "mutex try lock");
    }
    return error == 0;
  }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace zubrik::net
