#include "lib/sessions/sessions.h"

#include <array>

#include "lib/sessions/memprovider.h"
#include "platform/random/random.h"
#include "platform/registry/registry.h"

namespace zubrik::sessions {

const Error ErrSessionsProviderNotFound("Session: Session provider not found");
const Error ErrKeyNotAvailable("Session: not item found for key.");

namespace {

// 15 bytes fill 20 base64 characters exactly, with no padding.
constexpr std::size_t kSessionIdBytes = 15;

// Built on first use, so that registrations from static initialisers in any
// order find it ready.
registry::Registry<SessionsProvider>& providers() {
  static registry::Registry<SessionsProvider> instance("session");
  return instance;
}

// "mem" is registered here, next to NewManager, so every binary that can
// look a provider up also carries the registration.
const bool memRegistered = [] {
  Register("mem", NewMemProvider());
  return true;
}();

}  // namespace

void Register(std::string_view name, std::shared_ptr<SessionsProvider> provider) {
  providers().Register(name, std::move(provider));
}

Result<std::shared_ptr<Manager>> NewManager(std::string_view providerName) {
  return providers().NewManager<Manager>(providerName);
}

std::string sessionId() {
  std::array<std::uint8_t, kSessionIdBytes> b;
  if (random::Fill(b)) return {};
  return random::EncodeBase64URL(b);
}

Result<std::shared_ptr<Session>> Manager::New(text::SharedText key) {
  if (!key.empty()) return p_->New(std::move(key));
  return p_->New(sessionId());
}

}  // namespace zubrik::sessions
