/*
 * Turns leveled log calls into single logfmt lines and hands them to hooks and an output writer.
 * An Entry only gathers fields; its records and the Logger's own all meet in Logger::write, which
 * caps the values, formats the line, then takes the mutex that orders output and guards the closed
 * state. The text helpers below build that line by appending to one caller-owned string. Fatal and
 * panic act even if their record is filtered out or dropped, so control flow never depends on the
 * configured level.
 */
#include "utils/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "common/clock.hpp"
#include "common/sys_error.hpp"
#include "common/utf8.hpp"

namespace utils {

// Built by a constructor at program start, so initialisers of globals in other source files can't
// count on it being ready.
Logger Log;

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

namespace {

// Formatting local time costs a time zone lookup; records of the same second share the text.
struct TimeCache {
  std::time_t second = -1;
  TimeLayout layout = TimeLayout::Rfc3339;
  char text[64] = {};
  std::size_t length = 0;
};

// Returns the length of the text, which is all the caller keeps: the Z overwrites the terminator
// strftime left.
std::size_t formatTime(char* buf, std::size_t size, std::time_t sec, TimeLayout layout) {
  std::tm tm{};
  localtime_r(&sec, &tm);
  if (layout == TimeLayout::Rfc1123Z) {
    return std::strftime(buf, size, "%a, %d %b %Y %H:%M:%S %z", &tm);
  }
  std::size_t n = std::strftime(buf, size, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
    return n;
  }
  // The sign is taken off first, since dividing a negative offset would put a minus into both
  // parts. An offset of 19800 seconds gives 19800 / 3600 = 5 and 330 % 60 = 30, so +05:30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  int w = std::snprintf(buf + n, size - n, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return n + static_cast<std::size_t>(w);
}

// Blanks, quotes, = and every byte from 0x80 up are not bare, so a value holding one gets quoted.
bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Escapes control characters and backslashes, and double quotes when `Quotes`.
template <bool Quotes>
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    // The run of printable ASCII up to the next byte that needs a look, appended at once.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x7f || c == '\\' || (Quotes && c == '"')) break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = common::DecodeUtf8(s.substr(i), cp);
      // C1 controls (NEL among them) and the line and paragraph separators end a line for some
      // readers: escaped, so one record stays one line everywhere.
      if (n > 0 && ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)) {
        out.append(fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp)));
        i += n;
        continue;
      }
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      // Reached only with Quotes set; otherwise the scan above has already taken the quote as
      // plain text.
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        // High half first, then low half: byte 0x1b becomes \x1b.
        out.append("\\x");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    ++i;
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped<true>(out, s);
  out.push_back('"');
}

// Where CapValue cuts `s`: at the cap, or before the UTF-8 character the cap would split. Bytes
// that start no well-formed sequence are escaped one by one, so a cut between them splits
// nothing.
std::size_t cutPoint(std::string_view s) {
  for (std::size_t back = 1; back <= 3; ++back) {
    const std::size_t start = kValueCap - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;  // continuation byte
    char32_t cp = 0;
    return common::DecodeUtf8(s.substr(start), cp) > back ? start : kValueCap;
  }
  return kValueCap;
}

}  // namespace

std::string CapValue(std::string_view value) {
  if (value.size() <= kValueCap) return std::string(value);
  std::string out(value.substr(0, cutPoint(value)));
  // The note comes on top of the cap, so a cut value can be slightly longer than kValueCap. It
  // gives the original size: 10000 bytes end in "...[cut, 10000 bytes]".
  out.append(fmt::format("...[cut, {} bytes]", value.size()));
  return out;
}

void AppendTime(std::string& out, common::SystemClock::time_point t, TimeLayout layout) {
  // One cache per thread, so no lock is needed; both the second and the layout must match for the
  // text to be reused.
  thread_local TimeCache cache;
  // Rounds down before the epoch too: -1.5 s belongs to second -2.
  std::time_t sec = common::SystemClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  if (sec != cache.second || layout != cache.layout) {
    cache.length = formatTime(cache.text, sizeof cache.text, sec, layout);
    cache.second = sec;
    cache.layout = layout;
  }
  out.append(cache.text, cache.length);
}

void AppendEscaped(std::string& out, std::string_view text) {
  appendEscaped<false>(out, text);
}

void AppendValue(std::string& out, std::string_view value) {
  // An empty value passes this test as well and is written as nothing after the =.
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return isBare(static_cast<unsigned char>(c)); })) {
    out.append(value);
  } else {
    appendQuoted(out, value);
  }
}

void FormatRecord(const Record& record, TimeLayout layout, std::string& out) {
  out.append("time=\"");
  AppendTime(out, record.time, layout);
  out.append("\" level=");
  out.append(LevelText(record.level));
  if (!record.message.empty()) {
    out.append(" msg=");
    AppendValue(out, record.message);
  }
  // Sort indices, not the fields: records usually carry few fields.
  std::size_t n = record.fields.size();
  // Up to eight fields are ordered through this stack array; only larger records allocate the
  // pointer list.
  const Field* small[8];
  std::vector<const Field*> large;
  const Field** order = small;
  if (n > 8) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = &record.fields[i];
  // Stable, so fields sharing a name in a hand-built record keep the order they were added in.
  std::stable_sort(order, order + n,
                   [](const Field* a, const Field* b) { return a->first < b->first; });
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(' ');
    out.append(order[i]->first);
    out.push_back('=');
    AppendValue(out, order[i]->second);
  }
  out.push_back('\n');
}

common::Result<void> WriteStderr(std::string_view text) {
  // A write may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::SysError("write", "/dev/stderr", errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

void ExitProcess(int status) {
  // _Exit flushes nothing itself. The C++ stream goes first because its text may land in the stdio
  // buffers that fflush(nullptr) then empties.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void WaitForExit() {
  // pause returns after a signal handler has run, hence the loop.
  for (;;) ::pause();
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e(*this);
  for (const auto& [k, v] : fields) e.set(k, v);
  return e;
}

// A replaced field keeps its position, and names stay unique among fields added this way. With a
// repeated name in WithFields, the last value wins.
void Entry::set(std::string key, std::string value) {
  for (auto& f : fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(key), std::move(value));
}

bool Entry::Enabled(Level level) const {
  return logger_->Enabled(level);
}

void Entry::Log(Level level, std::string_view message) const {
  logger_->write(level, message, fields_);
}

Logger::Logger() : Logger(LoggerOptions{}) {}

// Each empty function gets its process default here, so later calls need no check. The default
// diagnostics writer discards its own error, having nowhere further to report it.
Logger::Logger(LoggerOptions options)
    : level_(options.level),
      layout_(options.layout),
      exit_(options.exit ? std::move(options.exit) : std::function<void(int)>(ExitProcess)),
      halt_(options.halt ? std::move(options.halt) : std::function<void()>(WaitForExit)),
      clock_(std::move(options.clock)),
      diagnostics_(options.diagnostics
                       ? std::move(options.diagnostics)
                       : DiagnosticWriter([](std::string_view t) { (void)WriteStderr(t); })),
      output_(options.output ? std::move(options.output) : Writer(WriteStderr)) {}

void Logger::SetLevel(Level level) {
  level_.store(level, std::memory_order_relaxed);
}

void Logger::SetLayout(TimeLayout layout) {
  layout_.store(layout, std::memory_order_relaxed);
}

void Logger::SetOutput(Writer output) {
  // Waits for a record being written, so no record is split between two writers.
  common::concurrency::MutexLock lock(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  common::concurrency::MutexLock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::Close(Level level, std::string_view message) const {
  write(level, message, {}, true);
}

// Filtering, closing, writing and the final action of fatal and panic are all decided here. A last
// record ignores the level, so Close writes even a debug record on an info logger.
void Logger::write(Level level, std::string_view message, const Fields& fields, bool last) const {
  bool dropped = false;
  if (Enabled(level) || last) {
    // Built before the lock to keep the locked part short, so lines from two threads may appear in
    // a different order than their time stamps.
    Record record{clock_.Now(), level, CapValue(message), {}};
    record.fields.reserve(fields.size());
    for (const auto& [key, value] : fields) record.fields.emplace_back(key, CapValue(value));
    std::string line;
    line.reserve(96 + record.message.size() + fields.size() * 24);
    FormatRecord(record, layout_.load(std::memory_order_relaxed), line);
    common::concurrency::MutexLock lock(mu_);
    // Read before closed_ is set, so the closing record itself still gets through and only later
    // ones are dropped.
    dropped = closed_;
    // A fatal record is the last one too: the process is on its way out (flushing error reports
    // first), and the records of tasks that fail meanwhile must not follow it.
    closed_ = closed_ || last || level == Level::Fatal;
    if (!dropped) {
      for (const auto& hook : hooks_) {
        if (!hook->Fires(level)) continue;
        // A failing hook is reported and passed over; the other hooks and the output still get the
        // record.
        if (auto fired = hook->Fire(record); !fired) {
          diagnostics_(fmt::format("Failed to fire hook: {}\n", fired.error().Text()));
        }
      }
      if (auto written = output_(line); !written) {
        diagnostics_(fmt::format("Failed to write to log, {}\n", written.error().Text()));
      }
    }
  } else if (level == Level::Fatal) {
    // A fatal record is filtered out only at level panic. It leaves the log open, but must still
    // learn whether an exit is already under way.
    common::concurrency::MutexLock lock(mu_);
    dropped = closed_;
  }
  // After the last record the process is already on its way out with its own status: a fatal
  // record then waits for that exit rather than return to a caller that counts on never going on.
  if (level == Level::Fatal) {
    // Runs after the lock is released, so a thread blocked in halt_ doesn't hold up the others.
    if (dropped) {
      halt_();
    } else {
      exit_(1);
    }
  }
  // Thrown even for a dropped record, and with the message uncut.
  if (level == Level::Panic) throw PanicError(std::string(message));
}

Entry LogDefault(std::string_view name) {
  // The field is named "message" while the record's text is written as msg, so both appear on the
  // line.
  return Log.WithField("message", name);
}

std::string PlainLine(std::string_view text, common::SystemClock::time_point t) {
  std::time_t sec = common::SystemClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&sec, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(buf, n);
  line.append(text);
  // Text already ending in a line feed gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void PrintLine(std::string_view text) {
  (void)WriteStderr(PlainLine(text, common::SystemClock::now()));
}

}  // namespace utils
