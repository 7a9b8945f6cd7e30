#pragma once
// A log file that rotates by size. Before a write that would make the file larger than the
// limit, the file is renamed to <base>-<YYYY-MM-DDTHH-MM-SS.mmm><ext> (local time) and a new one
// is started; a background task compresses rotated files to .gz and deletes those beyond the
// newest `maxBackups` or older than `maxAge`, on a thread ("log-rotate") that exists only while it
// has such work. The file is opened on the first write (an existing
// one is continued); a missing directory is created then.
// Thread-safety: Write may be called from any thread; writes and rotation are serialised.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/on_demand_thread.hpp"
#include "common/result.hpp"

namespace utils {

struct RotatingFileOptions {
  std::filesystem::path filename;
  std::uint64_t maxSizeBytes = 5ull * 1024 * 1024;
  int maxBackups = 10;                                      // 0: keep any number
  std::chrono::hours maxAge = std::chrono::hours(24 * 30);  // 0: keep any age
  bool localTime = true;
  bool compress = true;
  common::WallClock clock;
};

// Backup name for `filename` rotated at `t`: /dir/app.log -> /dir/app-2026-03-10T14-05-09.123.log.
std::filesystem::path BackupName(const std::filesystem::path& filename,
                                 common::SystemClock::time_point t, bool localTime);

// A rotated file: its path (ending in .gz once compressed) and the time in its name.
struct LogBackup {
  std::filesystem::path path;
  common::SystemClock::time_point time;
  bool compressed = false;
};

// The backups of `filename` in its directory, newest first, each once: while one is being
// compressed, its plain file. Symbolic links are never backups.
std::vector<LogBackup> ListBackups(const std::filesystem::path& filename, bool localTime = true);

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Finishes pending background work and closes the file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `data` as one piece; rotates first when it would not fit.
  common::Result<void> Write(std::string_view data);
  // Rotates now.
  common::Result<void> Rotate();
  // Blocks until the background task has handled every rotation so far.
  void WaitIdle();

 private:
  common::Result<void> openExistingOrNew(std::size_t writeLength) GW_REQUIRES(mu_);
  common::Result<void> openNew() GW_REQUIRES(mu_);
  common::Result<void> rotate() GW_REQUIRES(mu_);
  void closeFile() GW_REQUIRES(mu_);
  void requestMill() GW_EXCLUDES(millMu_);
  // The background work: every rotation asked for so far.
  void mill() GW_EXCLUDES(millMu_);
  void millOnce();

  RotatingFileOptions options_;
  common::concurrency::Mutex mu_;
  int fd_ GW_GUARDED_BY(mu_) = -1;
  std::uint64_t size_ GW_GUARDED_BY(mu_) = 0;

  // Rotations asked for and handled: the background task and WaitIdle wait on the same counters.
  common::concurrency::Mutex millMu_;
  std::condition_variable_any millCv_;
  std::uint64_t millRequested_ GW_GUARDED_BY(millMu_) = 0;
  std::uint64_t millDone_ GW_GUARDED_BY(millMu_) = 0;
  // Declared last: its work uses the members above. At most one run waits: it handles every
  // rotation asked for before it begins.
  common::concurrency::OnDemandThread mill_{"log-rotate", 1};
};

}  // namespace utils
