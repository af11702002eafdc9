// The session store: one Session record per client, filed under its client
// identifier, reached through a Manager over a provider taken by name from a
// registry. The in-memory provider is registered as "mem" before main runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/sessions/session.h"
#include "platform/error/error.h"
#include "platform/text/shared_text.h"

namespace zubrik::sessions {

// Exported for callers that compare against them; no operation of the store
// returns either.
extern const Error ErrSessionsProviderNotFound;
extern const Error ErrKeyNotAvailable;

// The store interface. Implementations are safe for concurrent use. Records
// are handed out themselves, never copied.
class SessionsProvider {
 public:
  virtual ~SessionsProvider() = default;

  // Forgets every record; records handed out before stay valid.
  virtual Error Close() = 0;
  virtual std::int64_t Count() = 0;
  virtual void Del(std::string_view key) = 0;
  // The record filed under the key, or the error
  // "store/Get: No session found for key <key>".
  virtual Result<std::shared_ptr<Session>> Get(std::string_view key) = 0;
  // Files a fresh record under the key in place of any record there; the
  // store and the record share the key's text.
  virtual Result<std::shared_ptr<Session>> New(text::SharedText key) = 0;
  virtual Error Save(std::string_view key) = 0;
};

// A thin handle over a provider. New files a record with an empty key under
// a fresh sessionId instead.
class Manager {
 public:
  explicit Manager(std::shared_ptr<SessionsProvider> p) : p_(std::move(p)) {}

  Error Close() { return p_->Close(); }
  std::int64_t Count() { return p_->Count(); }
  void Del(std::string_view key) { p_->Del(key); }
  Result<std::shared_ptr<Session>> Get(std::string_view key) { return p_->Get(key); }
  Result<std::shared_ptr<Session>> New(text::SharedText key);
  Error Save(std::string_view key) { return p_->Save(key); }

 private:
  std::shared_ptr<SessionsProvider> p_;
};

// Files a provider under a name. Meant for program start-up only: the
// registry has no lock. A name registered twice stops the program with a
// line on stderr and exit status 1.
void Register(std::string_view name, std::shared_ptr<SessionsProvider> provider);

// A Manager over the provider registered under the name, or the error
// "session: unknown provider \"name\"" when there is none.
Result<std::shared_ptr<Manager>> NewManager(std::string_view providerName);

// A fresh key: 15 strong random bytes in URL-safe base64, 20 characters.
// Empty when the random source fails.
std::string sessionId();

}  // namespace zubrik::sessions
