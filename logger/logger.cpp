#include "logger/logger.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "logger/encoder.h"
#include "logger/sampler.h"

namespace zubrik::logger {

enum class Preset { Production, Development };

struct Core {
  Preset preset;
  Level lowest;
  std::optional<Level> stackFrom;    // none: no stack traces
  std::unique_ptr<Sampler> sampler;  // none: every record is written
  int fd;
  Options::Clock clock;
};

namespace {

constexpr int kFatalExitStatus = 1;
// A thread's record buffer keeps up to this much room between records; an
// outsized record's room is given back.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
constexpr int kOff = static_cast<int>(Level::Fatal) + 1;  // above every level
constexpr std::string_view kRootName = "zubrik";
// The logger's own frames at the top of a stack end with the last frame of
// a Logger method.
constexpr std::string_view kLoggerFrame = "zubrik::logger::Logger::";

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

// One lock for every log output: all of them are standard error in the
// program, and one record must never be split by another's bytes.
std::mutex& outputLock() {
  static std::mutex mu;
  return mu;
}

// Writes the record with as few write(2) calls as the kernel allows (one, but
// for partial writes). A failure is reported on standard error, as there is
// nowhere else to report it.
void writeOut(int fd, std::string_view data) {
  std::lock_guard lock(outputLock());
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string report = "log write error: ";
      report += std::strerror(errno);
      report += '\n';
      // Standard error is the last resort: if this fails as well there is
      // nothing left to tell.
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The call stack below the logger's own frames, one frame per line.
void appendStack(std::string& out) {
  const boost::stacktrace::stacktrace trace;
  std::vector<std::string> names;
  std::size_t first = 0;
  for (const auto& frame : trace) {
    names.push_back(frame.name());
    if (names.back().find(kLoggerFrame) != std::string::npos) {
      first = names.size();
    } else if (first > 0) {
      break;
    }
  }
  for (std::size_t i = first; i < trace.size(); ++i) {
    const auto& frame = trace[i];
    const std::string name = i < names.size() ? names[i] : frame.name();
    out += name.empty() ? "??" : name;
    out += "\n\t";
    const std::string file = frame.source_file();
    if (file.empty()) {
      out += "??";
    } else {
      out += file;
      out += ':';
      out += std::to_string(frame.source_line());
    }
    out += '\n';
  }
}

std::optional<Logger>& instance() {
  static std::optional<Logger> root;
  return root;
}

}  // namespace

Field String(std::string_view key, std::string_view value) {
  Field f(Field::Kind::String, key);
  f.text_ = value;
  return f;
}

Field Int(std::string_view key, std::int64_t value) {
  Field f(Field::Kind::Int, key);
  f.integer_ = value;
  return f;
}

Field Bool(std::string_view key, bool value) {
  Field f(Field::Kind::Bool, key);
  f.integer_ = value ? 1 : 0;
  return f;
}

Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f(Field::Kind::Duration, key);
  f.integer_ = value.count();
  return f;
}

Field Err(const zubrik::Error& err) { return NamedErr("error", err); }

Field NamedErr(std::string_view key, const zubrik::Error& err) {
  Field f(Field::Kind::Error, key);
  f.text_ = err.text();
  return f;
}

Field Stringer(std::string_view key, std::string text) {
  Field f(Field::Kind::Stringer, key);
  f.owned_ = std::move(text);
  return f;
}

Logger::Logger() : lowest_(kOff) {}

Logger::Logger(std::shared_ptr<const Core> core, std::string name)
    : core_(std::move(core)), name_(std::move(name)), lowest_(static_cast<int>(core_->lowest)) {}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (!child.name_.empty()) child.name_ += '.';
  child.name_ += name;
  return child;
}

void Logger::write(Level level, std::string_view msg, Fields fields, const Location& loc) const {
  const auto now = core_->clock();
  if (core_->sampler && !core_->sampler->Sample(level, msg, now)) return;
  // Records are encoded into a buffer of the calling thread that keeps its
  // capacity, so a steady stream of records allocates nothing.
  thread_local std::string buf;
  buf.clear();
  const Record record{level, now, name_, msg, fields, loc};
  if (core_->preset == Preset::Production) {
    EncodeJSON(buf, record);
  } else {
    EncodeConsole(buf, record);
  }
  if (core_->stackFrom && level >= *core_->stackFrom) appendStack(buf);
  writeOut(core_->fd, buf);
  if (buf.capacity() > kKeptBufferCapacity) std::string().swap(buf);
}

void Logger::Fatal(std::string_view msg, Fields fields, Location loc) const {
  if (Enabled(Level::Fatal)) write(Level::Fatal, msg, fields, loc);
  // Like the other records, the fatal one is already out: nothing is buffered.
  std::_Exit(kFatalExitStatus);
}

Logger NewDevLogger(const Options& options) {
  auto core = std::make_shared<Core>(Core{Preset::Development, Level::Debug, Level::Warn, nullptr,
                                          options.fd, options.clock ? options.clock : systemNow});
  return Logger(std::move(core), "");
}

Logger NewProdLogger(const Options& options) {
  auto core = std::make_shared<Core>(Core{Preset::Production, Level::Info, std::nullopt,
                                          std::make_unique<Sampler>(), options.fd,
                                          options.clock ? options.clock : systemNow});
  return Logger(std::move(core), "");
}

void InitLogger(bool debug) {
  const Logger logger = debug ? NewDevLogger() : NewProdLogger();
  logger.Debug("Logger initialization succeeded");
  instance() = logger.Named(kRootName);
}

Logger Get() {
  if (instance()) return *instance();
  return NewProdLogger();
}

}  // namespace zubrik::logger
