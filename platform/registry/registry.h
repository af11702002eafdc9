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

#include "platform/error/error.h"
#include "platform/strconv/quote.h"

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

  // A new manager of type Manager over the provider filed under the name, or
  // the error that both stores give for an unknown name.
  template <class Manager>
  Result<std::shared_ptr<Manager>> NewManager(std::string_view name) const {
    auto provider = Find(name);
    if (!provider) return {nullptr, Error("session: unknown provider " + strconv::Quote(name))};
    return {std::make_shared<Manager>(std::move(provider)), {}};
  }

 private:
  const char* owner_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
};

}  // namespace zubrik::registry
