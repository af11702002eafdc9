// The in-memory session provider: records in a map under a reader-writer
// lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "lib/sessions/sessions.h"

namespace zubrik::sessions {

class memProvider final : public SessionsProvider {
 public:
  Error Close() override;
  std::int64_t Count() override;
  void Del(std::string_view key) override;
  Result<std::shared_ptr<Session>> Get(std::string_view key) override;
  Result<std::shared_ptr<Session>> New(std::string_view key) override;
  Error Save(std::string_view key) override;

 private:
  using sessionMap = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

  sessionMap st;
  std::shared_mutex mu;  // guards st
};

std::shared_ptr<SessionsProvider> NewMemProvider();

}  // namespace zubrik::sessions
