#include "platform/net/signals.h"

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zubrik::net {

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    throw std::runtime_error(std::string("ignoring SIGPIPE: ") + std::strerror(errno));
  }
}

}  // namespace zubrik::net
