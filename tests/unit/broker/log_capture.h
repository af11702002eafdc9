// The broker's log records, captured for a test.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "broker/log.h"
#include "logger/logger.h"

namespace zubrik::broker {

// The broker's records while it lives, in an in-memory file.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)), saved_(log) {
    log = logger::NewProdLogger({.fd = fd_});
  }
  ~LogCapture() {
    log = saved_;
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The number of records whose message is `msg`.
  std::size_t Count(std::string_view msg) const {
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const std::string key = R"("msg":")" + std::string(msg) + '"';
    std::size_t n = 0;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    return n;
  }

 private:
  int fd_;
  logger::Logger saved_;
};

}  // namespace zubrik::broker
