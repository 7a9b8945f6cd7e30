#pragma once
// Structured logger of the gateway: records with a level, a message and named fields, written in
// the logfmt text form, one line per record:
//
//   time="Tue, 10 Mar 2026 14:05:09 +0100" level=info msg="connected to opc.tcp://plc:4840" node=7
//
// Use:
//   utils::Log.Infof("connected to {}", url);                       // format checked at compile
//   time utils::Log.WithField("node", id).Warnf("read failed: {}", err);  // any printable value
//   utils::Log.WithError(err).Error("write rejected");               // field "error"
//   utils::LogDefault("CaptureProcess").Infof("request received. ServiceId: {}", id);
//
// Levels from most to least severe: panic, fatal, error, warning, info, debug, trace. A record is
// written when its level is at or above the logger's level; the formatting of the message is
// skipped otherwise. Fatal hands the record to the hooks, writes it, then calls the exit function
// with status 1 (the real process ends; a test logger records the status and returns). A written
// fatal record closes the log as Close does: records after it are dropped. After Close, or after
// a first fatal record, fatal calls the halt function instead, which never returns in the process.
// Panic hands the
// record to the hooks, writes it, then throws utils::PanicError.
//
// Field values become their default text form: text as it is, numbers in shortest decimal form,
// bool as true/false, an empty optional or null pointer as <nil>, common::Error as its text, other
// types through fmt::formatter or operator<<. Never pass outside text as a format string: use
// Info(text) or Infof("{}", text).
//
// Records carry outside text (frame data, a peer's error texts) of any length, so the message and
// every field value are cut after kValueCap bytes (see CapValue); the output and the hooks get the
// same cut record.
//
// Tests make their own Logger with LoggerOptions (a string or callback sink, an exit function
// that does not end the process, a fixed clock).
//
// Thread-safety: every method of Logger and Entry may be called from any thread at any time; one
// record is written at a time, so lines never interleave.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"

namespace utils {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The default text form of a value, as fields print it.
template <class T>
std::string ToText(const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_array_v<std::remove_cvref_t<T>>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    return value == nullptr ? std::string("<nil>") : std::string(value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (detail::IsOptional<V>::value) {
    return value ? ToText(*value) : std::string("<nil>");
  } else if constexpr (std::is_pointer_v<V>) {
    return value == nullptr ? std::string("<nil>") : fmt::format("{}", fmt::ptr(value));
  } else if constexpr (fmt::is_formattable<V>::value) {
    return fmt::format("{}", value);
  } else {
    std::ostringstream os;
    os << value;
    return os.str();
  }
}

// The longest message or field value a record carries whole, in bytes.
inline constexpr std::size_t kValueCap = 8192;

// `value` as a record carries it: unchanged up to kValueCap bytes; a longer one keeps its first
// kValueCap bytes (fewer when the cut would split a UTF-8 character) followed by
// "...[cut, <length of the whole value> bytes]".
std::string CapValue(std::string_view value);

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// One record as hooks see it. Fields are in the order they were added; a logger's records carry
// the message and the values cut by CapValue.
struct Record {
  common::SystemClock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// Time stamp layouts: RFC 3339 (2026-03-10T14:05:09+01:00) and RFC 1123 with a numeric zone
// (Tue, 10 Mar 2026 14:05:09 +0100), both in local time.
enum class TimeLayout { Rfc3339, Rfc1123Z };

// Appends the local time stamp of `t` in `layout` to `out`.
void AppendTime(std::string& out, common::SystemClock::time_point t, TimeLayout layout);
// Appends a value: bare when it consists only of letters, digits and - . / @ ^ _ +, otherwise in
// double quotes with escapes.
void AppendValue(std::string& out, std::string_view value);
// Appends `text` with its control characters escaped as quoted values write them (\n, \t, \x1b,
// \u0085 and so on) and each backslash doubled, so the result is one line that reads back
// unambiguously; every other byte as it is.
void AppendEscaped(std::string& out, std::string_view text);
// Appends one record line (time, level, msg, fields sorted by name, line feed) to `out`.
void FormatRecord(const Record& record, TimeLayout layout, std::string& out);

// Where records go. An error is reported as "Failed to write to log, <error>" on the diagnostics.
using Writer = std::function<common::Result<void>(std::string_view)>;
// Where the logger's own failures go (standard error in the process).
using DiagnosticWriter = std::function<void(std::string_view)>;

// Writes to standard error with one write call per record.
common::Result<void> WriteStderr(std::string_view text);

// Ends the process with `status` without running destructors (other threads keep using shared
// objects); standard output is flushed first.
[[noreturn]] void ExitProcess(int status);

// Blocks the calling thread for good: what a fatal record does once the log is closed, since the
// exit already under way ends the process with its own status.
[[noreturn]] void WaitForExit();

// Thrown after a panic record has been written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives records of the levels it fires for, before they are written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Fires(Level level) const = 0;
  virtual common::Result<void> Fire(const Record& record) = 0;
};

struct LoggerOptions {
  Level level = Level::Info;
  TimeLayout layout = TimeLayout::Rfc3339;
  Writer output;                  // default: standard error
  DiagnosticWriter diagnostics;   // default: standard error
  std::function<void(int)> exit;  // default: ExitProcess
  common::WallClock clock;
  // A fatal record after Close; default: WaitForExit. It may be left out of a brace list.
  std::function<void()> halt = nullptr;
};

class Logger;

// The level methods shared by Logger and Entry: Trace, Debug, Info, Warn (alias Warning), Error,
// Fatal, Panic, each with a plain message or an fmt format with its arguments (Infof, ...).
template <class D>
class LevelMethods {
 public:
#define GW_LOG_LEVEL_METHODS(Name, Lvl)                              \
  void Name(std::string_view message) const {                        \
    self().Log(Lvl, message);                                        \
  }                                                                  \
  template <class... A>                                              \
  void Name##f(fmt::format_string<A...> format, A&&... args) const { \
    self().Logf(Lvl, format, std::forward<A>(args)...);              \
  }
  GW_LOG_LEVEL_METHODS(Trace, Level::Trace)
  GW_LOG_LEVEL_METHODS(Debug, Level::Debug)
  GW_LOG_LEVEL_METHODS(Info, Level::Info)
  GW_LOG_LEVEL_METHODS(Warn, Level::Warning)
  GW_LOG_LEVEL_METHODS(Warning, Level::Warning)
  GW_LOG_LEVEL_METHODS(Error, Level::Error)
  GW_LOG_LEVEL_METHODS(Fatal, Level::Fatal)
  GW_LOG_LEVEL_METHODS(Panic, Level::Panic)
#undef GW_LOG_LEVEL_METHODS

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> format, A&&... args) const {
    // Fatal and panic always act, even when their record is not written.
    if (!self().Enabled(level) && level > Level::Fatal) return;
    self().Log(level, fmt::format(format, std::forward<A>(args)...));
  }

 private:
  const D& self() const {
    return static_cast<const D&>(*this);
  }
};

// A record builder: the logger plus named fields. Cheap to copy; keep it for a sequence of
// records with the same fields.
class Entry : public LevelMethods<Entry> {
 public:
  Entry(const Logger& logger, Fields fields) : logger_(&logger), fields_(std::move(fields)) {}

  // Adds or replaces the field `key`.
  template <class T>
  Entry WithField(std::string key, const T& value) const& {
    Entry e(*this);
    e.set(std::move(key), ToText(value));
    return e;
  }
  template <class T>
  Entry WithField(std::string key, const T& value) && {
    set(std::move(key), ToText(value));
    return std::move(*this);
  }
  Entry WithFields(const Fields& fields) const;
  // Field "error" with the error's text.
  Entry WithError(const common::Error& error) const { return WithField("error", error.Text()); }

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message) const;
  const Fields& GetFields() const { return fields_; }

 private:
  void set(std::string key, std::string value);
  const Logger* logger_;
  Fields fields_;
};

class Logger : public LevelMethods<Logger> {
 public:
  // Standard error, info level, RFC 3339 time stamps, ExitProcess on fatal.
  Logger();
  explicit Logger(LoggerOptions options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level);
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= GetLevel(); }
  void SetLayout(TimeLayout layout);
  void SetOutput(Writer output) GW_EXCLUDES(mu_);
  void AddHook(std::shared_ptr<Hook> hook) GW_EXCLUDES(mu_);

  template <class T>
  Entry WithField(std::string key, const T& value) const {
    return Entry(*this, {}).WithField(std::move(key), value);
  }
  Entry WithFields(const Fields& fields) const { return Entry(*this, {}).WithFields(fields); }
  Entry WithError(const common::Error& error) const { return Entry(*this, {}).WithError(error); }

  void Log(Level level, std::string_view message) const { write(level, message, {}); }
  // Writes the process's last record: every record after it is dropped, so a shutdown's record
  // stays the last line however many tasks are still logging. A fatal record after it never
  // returns to its caller (the halt function blocks until the closing exit ends the process), so
  // no task can go on as if its fatal failure had ended the process.
  void Close(Level level, std::string_view message) const;

 private:
  friend class Entry;
  void write(Level level, std::string_view message, const Fields& fields, bool last = false) const
      GW_EXCLUDES(mu_);

  std::atomic<Level> level_;
  std::atomic<TimeLayout> layout_;
  std::function<void(int)> exit_;
  std::function<void()> halt_;
  common::WallClock clock_;
  DiagnosticWriter diagnostics_;
  // Makes records atomic.
  mutable common::concurrency::Mutex mu_;
  Writer output_ GW_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Hook>> hooks_ GW_GUARDED_BY(mu_);
  mutable bool closed_ GW_GUARDED_BY(mu_) = false;
};

// The process logger: standard error, info level, until SetupLogger configures it in place.
extern Logger Log;

// A record builder of Log with the field "message" set to `name`.
Entry LogDefault(std::string_view name);

// The plain line logger: "2026/03/10 14:05:09 <text>" lines in local time.
std::string PlainLine(std::string_view text, common::SystemClock::time_point t);
// Writes PlainLine(text, now) to standard error.
void PrintLine(std::string_view text);

}  // namespace utils
