// A registry of named store providers, filled while the program starts and
// only read afterwards, so it needs no lock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zubrik::registry {

template <class Provider>
class Registry {
 public:
  // `owner` opens the line that a second registration of a name writes.
  explicit Registry(const char* owner) : owner_(owner) {}

  // Files a provider under a name; a name filed already stops the program
  // with a line on stderr and exit status 1.
  void Register(std::string_view name, std::shared_ptr<Provider> provider) {
    auto [it, added] = providers_.try_emplace(std::string(name), std::move(provider));
    if (!added) {
      std::fprintf(stderr, "%s: Register called twice for provider %.*s\n", owner_,
                   static_cast<int>(name.size()), name.data());
      std::exit(EXIT_FAILURE);
    }
  }

  // The provider filed under the name, or null.
  std::shared_ptr<Provider> Find(std::string_view name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
  }

 private:
  const char* owner_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
};

}  // namespace zubrik::registry
