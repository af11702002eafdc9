#include "lib/topics/topics.h"

#include <string>

#include "lib/topics/memtopics.h"
#include "platform/registry/registry.h"

namespace zubrik::topics {

namespace {

// Built on first use, so that registrations from static initialisers in any
// order find it ready.
registry::Registry<TopicsProvider>& providers() {
  static registry::Registry<TopicsProvider> instance("topics");
  return instance;
}

// "mem" is registered here, next to NewManager, so every binary that can
// look a provider up also carries the registration.
const bool memRegistered = [] {
  Register("mem", NewMemProvider());
  return true;
}();

}  // namespace

void Register(std::string_view name, std::shared_ptr<TopicsProvider> provider) {
  providers().Register(name, std::move(provider));
}

Result<std::shared_ptr<Manager>> NewManager(std::string_view providerName) {
  return providers().NewManager<Manager>(providerName);
}

}  // namespace zubrik::topics
