#include "plugins/settings.h"

#include <string>

namespace zubrik::plugins {

void LoadSettings(const logger::Logger& log, std::string_view filename,
                  std::span<const json::Member> members) {
  auto [text, readErr] = json::ReadSettingsFile(std::string(filename));
  if (readErr) log.Fatal("Read config file error: ", {logger::Err(readErr)});
  if (Error err = json::DecodeSettings(text, members)) {
    log.Fatal("Unmarshal config file error: ", {logger::Err(err)});
  }
}

}  // namespace zubrik::plugins
