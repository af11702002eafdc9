// The in-memory session provider: records in a map under a reader-writer
// lock.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "lib/sessions/sessions.h"

namespace zubrik::sessions {

// The lock covers the map alone; a record handed out is used after release, under its own mutex.
class memProvider final : public SessionsProvider {
 public:
  Error Close() override;
  std::int64_t Count() override;
  void Del(std::string_view key) override;
  Result<std::shared_ptr<Session>> Get(std::string_view key) override;
  Result<std::shared_ptr<Session>> New(text::SharedText key) override;
  // Succeeds without touching the map: callers change the shared record itself.
  Error Save(std::string_view key) override;

 private:
  using sessionMap = std::unordered_map<text::SharedText, std::shared_ptr<Session>, text::TextHash,
                                        std::equal_to<>>;

  // Shared ownership: erasing an entry leaves its record alive for connections still holding it.
  sessionMap st;
  std::shared_mutex mu;  // guards st
};

std::shared_ptr<SessionsProvider> NewMemProvider();

}  // namespace zubrik::sessions
