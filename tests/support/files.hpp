#pragma once
// Temporary directories and file contents for tests, and a fixed time zone.
// Thread-safety: plain functions; a TempDir belongs to one test.

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace testsupport {

// A fixed zone without daylight saving time, so time stamps in expectations are stable.
inline void UseFixedZone() {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "gw-test-") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The type and permission bits of a mode in octal, as "100644".
inline std::string ModeText(mode_t mode) {
  std::ostringstream out;
  out << std::oct << static_cast<unsigned>(mode);
  return out.str();
}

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

// Everything under `dir`, by path relative to it: each entry's type and permission bits, and a
// file's content or a link's target; what a test compares to show that nothing was written.
inline std::map<std::string, std::string> TreeState(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string entry = ModeText(st.st_mode);
    if (S_ISREG(st.st_mode)) entry += " " + ReadFile(it->path());
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(it->path(), ec).string();
    state[fs::relative(it->path(), dir).string()] = entry;
  }
  return state;
}

}  // namespace testsupport
