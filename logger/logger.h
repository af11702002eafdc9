// Structured loggers: levels, named child loggers and typed fields, in two
// presets. Production writes one JSON object per line from info up and
// samples repeated messages; development writes tab-separated console lines
// from debug up, with a stack trace after every record from warn up. Every
// record goes to standard error in one write.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace zubrik::logger {

enum class Level { Debug, Info, Warn, Error, Fatal };

// A typed key/value of a record. Keys and texts are views: a Field lives only
// for the logging call that it is built for.
class Field {
 public:
  enum class Kind { String, Int, Bool, Duration, Error, Stringer };

  Kind kind() const noexcept { return kind_; }
  std::string_view key() const noexcept { return key_; }
  // String, Error and Stringer fields.
  std::string_view text() const noexcept { return kind_ == Kind::Stringer ? owned_ : text_; }
  // Int and Bool fields, and Duration fields in nanoseconds.
  std::int64_t integer() const noexcept { return integer_; }

 private:
  friend Field String(std::string_view key, std::string_view value);
  friend Field Int(std::string_view key, std::int64_t value);
  friend Field Bool(std::string_view key, bool value);
  friend Field Duration(std::string_view key, std::chrono::nanoseconds value);
  friend Field NamedErr(std::string_view key, const zubrik::Error& err);
  friend Field Stringer(std::string_view key, std::string text);

  Field(Kind kind, std::string_view key) : kind_(kind), key_(key) {}

  Kind kind_;
  std::string_view key_;
  std::string_view text_;
  std::string owned_;
  std::int64_t integer_ = 0;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, std::int64_t value);
Field Bool(std::string_view key, bool value);
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// The error's text under the key "error".
Field Err(const zubrik::Error& err);
Field NamedErr(std::string_view key, const zubrik::Error& err);
// A value with a text form of its own, written as that text.
Field Stringer(std::string_view key, std::string text);

// Where records go and what time they carry; the defaults are standard error
// and the system clock. Tests point them elsewhere.
struct Options {
  using Clock = std::chrono::system_clock::time_point (*)();
  int fd = 2;
  Clock clock = nullptr;  // none: the system clock
};

struct Core;  // a preset's shared state: encoder, level, sampler, output

// A cheap handle: copies and children share their preset's state, including
// the sampler's counts. A default-constructed Logger writes nothing (Fatal
// still ends the process).
class Logger {
 public:
  using Fields = std::initializer_list<Field>;
  using Location = std::source_location;

  Logger();

  void Debug(std::string_view msg, Fields fields = {}, Location loc = Location::current()) const {
    if (Enabled(Level::Debug)) write(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {}, Location loc = Location::current()) const {
    if (Enabled(Level::Info)) write(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Location loc = Location::current()) const {
    if (Enabled(Level::Warn)) write(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Location loc = Location::current()) const {
    if (Enabled(Level::Error)) write(Level::Error, msg, fields, loc);
  }
  // Writes the record whole, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          Location loc = Location::current()) const;

  // True when records of `level` are written (before sampling). Callers on a
  // hot path test this before they build costly fields.
  bool Enabled(Level level) const noexcept { return static_cast<int>(level) >= lowest_; }

  // A child: "parent.name", or "name" for an unnamed parent.
  Logger Named(std::string_view name) const;

  const std::string& name() const noexcept { return name_; }

 private:
  Logger(std::shared_ptr<const Core> core, std::string name);
  friend Logger NewDevLogger(const Options& options);
  friend Logger NewProdLogger(const Options& options);

  void write(Level level, std::string_view msg, Fields fields, const Location& loc) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
  int lowest_;  // the preset's lowest level written, kept here for Enabled
};

// The development preset: console lines from debug up, stack traces from warn up.
Logger NewDevLogger(const Options& options = {});
// The production preset: sampled JSON lines from info up, no stack traces.
Logger NewProdLogger(const Options& options = {});

// Builds the root logger "zubrik" from the debug switch; called once at start-up.
void InitLogger(bool debug);
// The root logger once InitLogger has run; before that a new unnamed
// production logger at every call.
Logger Get();

}  // namespace zubrik::logger
