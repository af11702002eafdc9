#include "logger/encoder.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "platform/json/escape.h"

namespace zubrik::logger {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Unsigned, unlike the count of nanoseconds in a second, because these divide or bound the
// unsigned magnitude in AppendDurationText.
constexpr std::uint64_t kNanosPerMicro = 1'000;
constexpr std::uint64_t kNanosPerMilli = 1'000'000;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kMinutesPerHour = 60;
constexpr int kMicroDigits = 3;   // fraction digits of a microsecond count
constexpr int kMilliDigits = 6;   // fraction digits of a millisecond count
constexpr int kSecondDigits = 9;  // fraction digits of a second count
// Enough for any double in fixed notation.
constexpr std::size_t kNumberBuffer = 330;

// A level's name as the production encoder writes it, and in capitals as
// the console encoder does.
struct LevelNames {
  std::string_view lower;
  std::string_view upper;
};

LevelNames levelNames(Level level) {
  switch (level) {
    case Level::Debug:
      return {"debug", "DEBUG"};
    case Level::Info:
      return {"info", "INFO"};
    case Level::Warn:
      return {"warn", "WARN"};
    case Level::Error:
      return {"error", "ERROR"};
    case Level::Fatal:
      return {"fatal", "FATAL"};
  }
  return {"unknown", "UNKNOWN"};
}

template <class T>
void appendNumber(std::string& out, T value) {
  std::array<char, kNumberBuffer> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  // If the conversion fails, nothing is appended.
  if (ec == std::errc()) out.append(buf.data(), end);
}

// Shortest decimal that reads back as the same double, never with an exponent.
void appendFixed(std::string& out, double value) {
  std::array<char, kNumberBuffer> buf;
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec == std::errc()) out.append(buf.data(), end);
}

// The division is done in double, so 1,500,000,000 ns gives 1.5 and 100,000,000 ns gives 0.1.
// Counts beyond 2^53 ns, about 104 days, may be rounded, which includes present-day timestamps.
void appendSeconds(std::string& out, nanoseconds d) {
  appendFixed(out, static_cast<double>(d.count()) / static_cast<double>(kNanosPerSecond));
}

// Seconds since the epoch, always with a fraction: a time on a whole second
// (or within a double's precision of one) gets ".0".
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  const std::size_t start = out.size();
  appendSeconds(out, t.time_since_epoch());
  // The search begins at start because out may already hold a dot from earlier text. Without the
  // suffix, 1700000000 would read as an integer.
  if (out.find('.', start) == std::string::npos) out += ".0";
}

void appendZeroPadded(std::string& out, long value, int width) {
  std::array<char, kNumberBuffer> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) return;
  // Pads on the left up to width, so 7 with width 3 becomes 007; a longer value is written whole,
  // never cut.
  for (auto n = end - buf.data(); n < width; ++n) out += '0';
  out.append(buf.data(), end);
}

// 2006-01-02T15:04:05.000-0700 in local time, Z in place of a zero offset.
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder
  // for the milliseconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t clock = secs.count();
  if (millis < 0) {  // before the epoch: borrow a second
    // For example, 250 ms before the epoch arrives as second 0 and -250 ms, and becomes second -1
    // and 750 ms.
    millis += std::milli::den;
    --clock;
  }
  std::tm tm{};
  // When the time can't be converted, the time column stays empty and the rest of the line is
  // still written.
  if (localtime_r(&clock, &tm) == nullptr) return;
  constexpr int kBaseYear = 1900;
  appendZeroPadded(out, tm.tm_year + kBaseYear, 4);
  out += '-';
  appendZeroPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  appendZeroPadded(out, tm.tm_mday, 2);
  out += 'T';
  appendZeroPadded(out, tm.tm_hour, 2);
  out += ':';
  appendZeroPadded(out, tm.tm_min, 2);
  out += ':';
  appendZeroPadded(out, tm.tm_sec, 2);
  out += '.';
  appendZeroPadded(out, static_cast<long>(millis), 3);
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
    return;
  }
  constexpr long kSecondsPerHour = 3600;
  long offset = tm.tm_gmtoff;
  out += offset < 0 ? '-' : '+';
  // The sign is already out, so the divisions below work on a positive offset: -12600 gives -0330.
  if (offset < 0) offset = -offset;
  appendZeroPadded(out, offset / kSecondsPerHour, 2);
  appendZeroPadded(out, offset % kSecondsPerHour / static_cast<long>(kSecondsPerMinute), 2);
}

void appendQuoted(std::string& out, std::string_view text) {
  json::AppendQuoted(out, text, json::Escape::Minimal);
}

// How a field's duration is written: EncodeJSON asks for Seconds, a bare number, and EncodeConsole
// for Text, a quoted string with units.
enum class DurationForm { Seconds, Text };

void appendFieldValue(std::string& out, const Field& f, DurationForm durations) {
  switch (f.kind()) {
    case Field::Kind::String:
    case Field::Kind::Error:
    case Field::Kind::Stringer:
      appendQuoted(out, f.text());
      return;
    case Field::Kind::Int:
      appendNumber(out, f.integer());
      return;
    case Field::Kind::Bool:
      // A Bool field carries its value in the integer slot, as 1 or 0.
      out += f.integer() != 0 ? "true" : "false";
      return;
    case Field::Kind::Duration:
      if (durations == DurationForm::Seconds) {
        appendSeconds(out, nanoseconds(f.integer()));
      } else {
        // The text holds only digits, units and a dot: nothing to escape.
        out += '"';
        AppendDurationText(out, nanoseconds(f.integer()));
        out += '"';
      }
      return;
  }
}

// Appends the last `digits` decimal digits of `value` as a fraction without
// trailing zeros (nothing when they are all zero); returns the digits above.
std::uint64_t appendFraction(std::string& out, std::uint64_t value, int digits) {
  // Holds nine digits, so digits must not exceed kSecondDigits. It is filled from the right, since
  // the lowest digit comes off first.
  std::array<char, kSecondDigits> buf{};
  for (int i = digits - 1; i >= 0; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  // Drops trailing zeros: 1500 with three digits fills the buffer with 500, appends ".5" and
  // returns 1.
  auto used = static_cast<std::size_t>(digits);
  while (used > 0 && buf[used - 1] == '0') --used;
  if (used > 0) {
    out += '.';
    out.append(buf.data(), used);
  }
  return value;
}

}  // namespace

void AppendDurationText(std::string& out, nanoseconds d) {
  if (d.count() == 0) {
    out += "0s";
    return;
  }
  // The magnitude as unsigned, so that the most negative count has one too.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (d.count() < 0) {
    out += '-';
    // Two's complement negation in unsigned arithmetic, which is defined even for the lowest
    // count, whose magnitude of 2^63 doesn't fit in the signed type.
    u = ~u + 1;
  }
  const auto withFraction = [&](std::uint64_t value, int fractionDigits) {
    // The fraction is split off first but must follow the whole part, so it waits in its own
    // string. 1,500,000 ns with six digits gives 1.5 and then "ms".
    std::string fraction;
    const std::uint64_t whole = appendFraction(fraction, value, fractionDigits);
    appendNumber(out, whole);
    out += fraction;
  };
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    if (u < kNanosPerMicro) {
      appendNumber(out, u);
      out += "ns";
    } else if (u < kNanosPerMilli) {
      withFraction(u, kMicroDigits);
      out += "\u00b5s";
    } else {
      withFraction(u, kMilliDigits);
      out += "ms";
    }
    return;
  }
  const std::uint64_t nanos = u % static_cast<std::uint64_t>(kNanosPerSecond);
  std::uint64_t seconds = u / static_cast<std::uint64_t>(kNanosPerSecond);
  const std::uint64_t minutes = seconds / kSecondsPerMinute;
  seconds %= kSecondsPerMinute;
  if (minutes > 0) {
    const std::uint64_t hours = minutes / kMinutesPerHour;
    if (hours > 0) {
      appendNumber(out, hours);
      out += 'h';
    }
    // Written even when zero once there are hours: 3600.5 s is 60 minutes, hence 1 hour and 0
    // minutes, and comes out as 1h0m0.5s.
    appendNumber(out, minutes % kMinutesPerHour);
    out += 'm';
  }
  appendNumber(out, seconds);
  // The returned whole part is ignored because nanos is below one second and so has no more than
  // nine digits.
  appendFraction(out, nanos, kSecondDigits);
  out += 's';
}

void AppendCaller(std::string& out, const std::source_location& loc) {
  const std::string_view file = loc.file_name();
  std::size_t start = 0;
  // The test last > 0 keeps last - 1 from wrapping round when the only slash is the first
  // character; such a path is written whole.
  if (const auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    const auto previous = file.rfind('/', last - 1);
    start = previous == std::string_view::npos ? 0 : previous + 1;
  }
  out.append(file.substr(start));
  out += ':';
  appendNumber(out, loc.line());
}

void EncodeJSON(std::string& out, const Record& r) {
  out += "{\"level\":\"";
  out += levelNames(r.level).lower;
  out += "\",\"ts\":";
  appendTimestamp(out, r.time);
  if (!r.name.empty()) {
    out += ",\"logger\":";
    appendQuoted(out, r.name);
  }
  // Source file names of this program need no escaping.
  out += ",\"caller\":\"";
  AppendCaller(out, r.loc);
  out += '"';
  out += ",\"msg\":";
  appendQuoted(out, r.msg);
  for (const Field& f : r.fields) {
    out += ',';
    appendQuoted(out, f.key());
    out += ':';
    appendFieldValue(out, f, DurationForm::Seconds);
  }
  out += "}\n";
}

void EncodeConsole(std::string& out, const Record& r) {
  appendLocalTime(out, r.time);
  out += '\t';
  out += levelNames(r.level).upper;
  if (!r.name.empty()) {
    out += '\t';
    out += r.name;
  }
  out += '\t';
  AppendCaller(out, r.loc);
  out += '\t';
  out += r.msg;
  if (r.fields.size() > 0) {
    out += "\t{";
    bool first = true;
    for (const Field& f : r.fields) {
      if (!first) out += ", ";
      first = false;
      appendQuoted(out, f.key());
      out += ": ";
      appendFieldValue(out, f, DurationForm::Text);
    }
    out += '}';
  }
  out += '\n';
}

}  // namespace zubrik::logger
