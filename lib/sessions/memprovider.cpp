#include "lib/sessions/memprovider.h"

#include <mutex>
#include <utility>

namespace zubrik::sessions {

// The old records are released after the lock, so a last holder's
// destructor never runs under it.
Error memProvider::Close() {
  sessionMap old;
  {
    std::unique_lock lock(mu);
    st.swap(old);
  }
  return {};
}

std::int64_t memProvider::Count() {
  std::shared_lock lock(mu);
  return static_cast<std::int64_t>(st.size());
}

// `old` is declared before the lock, so a record whose last holder was the
// map is destroyed after the lock is released.
void memProvider::Del(std::string_view key) {
  std::shared_ptr<Session> old;
  std::unique_lock lock(mu);
  auto it = st.find(key);
  if (it == st.end()) return;
  old = std::move(it->second);
  st.erase(it);
}

Result<std::shared_ptr<Session>> memProvider::Get(std::string_view key) {
  std::shared_lock lock(mu);
  auto it = st.find(key);
  if (it == st.end()) {
    return {nullptr, Error("store/Get: No session found for key " + std::string(key))};
  }
  return {it->second, {}};
}

Result<std::shared_ptr<Session>> memProvider::New(text::SharedText key) {
  auto s = std::make_shared<Session>(key);
  std::shared_ptr<Session> old;  // released after the lock, as in Del
  std::unique_lock lock(mu);
  auto [it, added] = st.try_emplace(std::move(key), s);
  if (!added) old = std::exchange(it->second, s);
  return {std::move(s), {}};
}

Error memProvider::Save(std::string_view) { return {}; }

std::shared_ptr<SessionsProvider> NewMemProvider() { return std::make_shared<memProvider>(); }

}  // namespace zubrik::sessions
