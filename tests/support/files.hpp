#pragma once
// Helpers shared by the tests: a fixed time zone, temporary directories, file contents.

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utils/logger.hpp"

namespace testutil {

// A fixed zone without daylight saving time, so time stamps in expectations are stable.
inline void UseFixedZone() {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("gw-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects what a logger writes; thread-safe.
class Sink {
 public:
  utils::Writer Writer() {
    return [this](std::string_view t) -> common::Result<void> {
      std::lock_guard lock(mu_);
      text_.append(t);
      return common::Ok();
    };
  }
  utils::DiagnosticWriter Diagnostics() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu_);
      text_.append(t);
    };
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A logger that writes into `out` and records exit calls instead of ending the process.
struct TestLogger {
  Sink out;
  std::vector<int> exits;
  utils::Logger log;
  explicit TestLogger(utils::Level level = utils::Level::Info,
                      utils::TimeLayout layout = utils::TimeLayout::Rfc1123Z)
      : log(utils::LoggerOptions{level, layout, out.Writer(), out.Diagnostics(),
                                 [this](int s) { exits.push_back(s); }, nullptr}) {}
  std::vector<std::string> Lines() const { return out.Lines(); }
};

}  // namespace testutil
