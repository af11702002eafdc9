#include "lib/topics/topics.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "lib/topics/memtopics.h"
#include "platform/strconv/quote.h"

namespace zubrik::topics {

namespace {

using providerMap = std::map<std::string, std::shared_ptr<TopicsProvider>, std::less<>>;

// Built on first use, so that registrations from static initialisers in any
// order find it ready.
providerMap& providers() {
  static providerMap registry;
  return registry;
}

// "mem" is registered here, next to NewManager, so every binary that can
// look a provider up also carries the registration.
const bool memRegistered = [] {
  Register("mem", NewMemProvider());
  return true;
}();

}  // namespace

void Register(std::string_view name, std::shared_ptr<TopicsProvider> provider) {
  auto [it, added] = providers().try_emplace(std::string(name), std::move(provider));
  if (!added) {
    std::fprintf(stderr, "topics: Register called twice for provider %.*s\n",
                 static_cast<int>(name.size()), name.data());
    std::exit(EXIT_FAILURE);
  }
}

Result<std::shared_ptr<Manager>> NewManager(std::string_view providerName) {
  auto it = providers().find(providerName);
  if (it == providers().end()) {
    return {nullptr, Error("session: unknown provider " + strconv::Quote(providerName))};
  }
  return {std::make_shared<Manager>(it->second), {}};
}

}  // namespace zubrik::topics
