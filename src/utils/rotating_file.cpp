#include "utils/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/clock.hpp"
#include "common/sys_error.hpp"

namespace utils {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampLength = 23;  // 2026-03-10T14-05-09.123

fs::path directoryOf(const fs::path& filename) {
  fs::path dir = filename.parent_path();
  // A bare file name has no parent path, and an empty path can be neither created nor listed.
  return dir.empty() ? fs::path(".") : dir;
}

std::string stamp(common::SystemClock::time_point t, bool localTime) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --sec;
  }
  std::tm tm{};
  if (localTime) {
    localtime_r(&sec, &tm);
  } else {
    gmtime_r(&sec, &tm);
  }
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", milli);
  return buf;
}

// Reads the time stamp of a backup name; false when `text` is not one.
bool parseStamp(std::string_view text, bool localTime, common::SystemClock::time_point& out) {
  if (text.size() != kStampLength) return false;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  std::time_t sec = localTime ? std::mktime(&tm) : timegm(&tm);
  if (sec == static_cast<std::time_t>(-1)) return false;
  out = common::SystemClock::from_time_t(sec) + std::chrono::milliseconds(num(20, 3));
  return true;
}

struct Backup {
  fs::path path;
  std::string name;  // without .gz
  common::SystemClock::time_point time;
  bool compressed;
};

// Whether anything, a dangling symbolic link included, has the name `path`.
bool taken(const fs::path& path) {
  struct stat st {};
  // An error other than "no such file" counts as taken, so a name that cannot be checked is not
  // used.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Writes src to dst.gz with the same permissions, then removes src.
void compressFile(const fs::path& src) {
  fs::path dst = src;
  dst += ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  ::fstat(in, &st);
  // Whatever has the archive's name (a broken archive of an earlier attempt, or a link planted
  // there) is removed, never written through: the uncompressed backup still holds the content.
  ::unlink(dst.c_str());
  int out =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return;
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and leaves ok true; a read error makes it false, so the source
    // is kept.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
  }
  if (gz != nullptr) {
    // gzclose writes the remaining compressed data and closes `out` too, so its result decides
    // whether the archive is complete. Only when gzdopen failed must `out` be closed by hand.
    ok = gzclose(gz) == Z_OK && ok;
  } else {
    ::close(out);
  }
  ::close(in);
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());  // keep the uncompressed backup rather than a broken archive
  }
}

// Every backup of `filename` in its directory, plain and compressed ones alike, newest first.
std::vector<Backup> scanBackups(const fs::path& filename, bool localTime) {
  const fs::path dir = directoryOf(filename);
  const std::string prefix = filename.stem().string() + "-";
  const std::string ext = filename.extension().string();
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A symbolic link is no backup, whatever its name: never compressed, counted or deleted.
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    std::string name = it->path().filename().string();
    bool compressed = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
    std::string plain = compressed ? name.substr(0, name.size() - 3) : name;
    if (plain.size() != prefix.size() + kStampLength + ext.size() || plain.rfind(prefix, 0) != 0 ||
        plain.compare(plain.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    common::SystemClock::time_point t;
    if (!parseStamp(std::string_view(plain).substr(prefix.size(), kStampLength), localTime, t))
      continue;
    backups.push_back({it->path(), plain, t, compressed});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}
}  // namespace

fs::path BackupName(const fs::path& filename, common::SystemClock::time_point t, bool localTime) {
  fs::path dir = filename.parent_path();
  std::string name =
      filename.stem().string() + "-" + stamp(t, localTime) + filename.extension().string();
  return dir.empty() ? fs::path(name) : dir / name;
}

std::vector<LogBackup> ListBackups(const fs::path& filename, bool localTime) {
  std::vector<LogBackup> out;
  std::vector<std::string> names;  // the plain name of each entry of `out`
  for (const Backup& b : scanBackups(filename, localTime)) {
    auto same = std::find(names.begin(), names.end(), b.name);
    if (same == names.end()) {
      out.push_back({b.path, b.time, b.compressed});
      names.push_back(b.name);
    } else if (!b.compressed) {
      // The archive may be half written while the plain file is still there.
      out[static_cast<std::size_t>(same - names.begin())] = {b.path, b.time, false};
    }
  }
  return out;
}

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  // Pending work is finished first.
  WaitIdle();
  mill_.Stop();
  common::concurrency::MutexLock lock(mu_);
  closeFile();
}

common::Result<void> RotatingFile::Write(std::string_view data) {
  common::concurrency::MutexLock lock(mu_);
  // Data larger than a whole file would not fit even after a rotation, so it is refused before
  // anything is opened or renamed.
  if (data.size() > options_.maxSizeBytes) {
    return common::Errorf("write length {} exceeds maximum file size {}", data.size(),
                          options_.maxSizeBytes);
  }
  // No file is open before the first write, or after a rotation that failed; the next write then
  // tries again.
  if (fd_ < 0) {
    GW_TRYV(openExistingOrNew(data.size()));
  }
  // Rotates before writing, so one call's data is not split between files. With a limit of 100 and
  // 90 bytes used, a write of 20 goes to a new file, while a write of 10 still fits.
  if (size_ + data.size() > options_.maxSizeBytes) {
    GW_TRYV(rotate());
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::SysError("write", options_.filename.string(), errno);
    }
    // Counted per partial write, so size_ stays right even if a later part fails.
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

common::Result<void> RotatingFile::Rotate() {
  common::concurrency::MutexLock lock(mu_);
  return rotate();
}

void RotatingFile::WaitIdle() {
  common::concurrency::UniqueLock lock(millMu_);
  // Waits only for requests made up to now; later ones do not prolong the wait.
  std::uint64_t target = millRequested_;
  millCv_.wait(lock, [&]() GW_REQUIRES(millMu_) { return millDone_ >= target; });
}

common::Result<void> RotatingFile::openExistingOrNew(std::size_t writeLength) {
  // Also cleans up backups left by an earlier run, which might otherwise wait until the next
  // rotation.
  requestMill();
  struct stat st {};
  if (::lstat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return openNew();
    return common::Errorf("error getting log file info: {}",
                          common::SysError("stat", options_.filename.string(), errno));
  }
  // Anything but a file of our own (a symbolic link above all) is moved aside like a backup.
  if (!S_ISREG(st.st_mode)) return openNew();
  // The data must fit beside what the file already holds; if not, the existing file becomes a
  // backup at once.
  if (static_cast<std::uint64_t>(st.st_size) + writeLength > options_.maxSizeBytes) return rotate();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return openNew();  // not ours to append to: start a fresh file beside it
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return common::Ok();
}

common::Result<void> RotatingFile::openNew() {
  fs::path dir = directoryOf(options_.filename);
  if (auto made = common::MakeDirectories(dir.string(), 0744); !made) {
    return common::Errorf("can't make directories for new logfile: {}", made.error());
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::lstat(options_.filename.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    // Never overwrite an earlier backup of the same millisecond.
    common::SystemClock::time_point t = options_.clock.Now();
    fs::path backup = BackupName(options_.filename, t, options_.localTime);
    for (int i = 0; i < 1000 && (taken(backup) || taken(fs::path(backup) += ".gz")); ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(options_.filename, t, options_.localTime);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return common::Errorf(
          "can't rename log file: {}",
          common::SysError("rename", options_.filename.string(), backup.string(), errno));
    }
  }
  // The name is free now; whatever appears there meanwhile is refused, never followed.
  int fd =
      ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return common::Errorf("can't open new logfile: {}",
                          common::SysError("open", options_.filename.string(), errno));
  }
  fd_ = fd;
  size_ = 0;
  return common::Ok();
}

common::Result<void> RotatingFile::rotate() {
  // Closed first, so if openNew fails, fd_ is -1 and the next Write opens the file afresh.
  closeFile();
  GW_TRYV(openNew());
  // Asked for after the rename, so that the clean-up finds the new backup.
  requestMill();
  return common::Ok();
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void RotatingFile::requestMill() {
  {
    common::concurrency::MutexLock lock(millMu_);
    ++millRequested_;
  }
  // Refused only when a run waits already, which sees this request too.
  (void)mill_.Post([this] { mill(); });
}

void RotatingFile::mill() {
  std::uint64_t target;
  {
    common::concurrency::MutexLock lock(millMu_);
    target = millRequested_;
    if (target <= millDone_) return;
  }
  millOnce();
  {
    common::concurrency::MutexLock lock(millMu_);
    if (target > millDone_) millDone_ = target;
  }
  millCv_.notify_all();
}

void RotatingFile::millOnce() {
  if (options_.maxBackups <= 0 && options_.maxAge.count() <= 0 && !options_.compress) return;
  std::vector<Backup> backups = scanBackups(options_.filename, options_.localTime);
  std::error_code ec;

  std::vector<Backup> keep;
  std::vector<std::string> kept;  // names counted towards maxBackups (plain and .gz count once)
  const common::SystemClock::time_point cutoff = options_.clock.Now() - options_.maxAge;
  for (const Backup& b : backups) {
    bool remove = false;
    if (options_.maxBackups > 0 && std::find(kept.begin(), kept.end(), b.name) == kept.end()) {
      if (static_cast<int>(kept.size()) >= options_.maxBackups) {
        remove = true;
      } else {
        kept.push_back(b.name);
      }
    }
    if (options_.maxAge.count() > 0 && b.time < cutoff) remove = true;
    if (remove) {
      fs::remove(b.path, ec);
    } else {
      keep.push_back(b);
    }
  }
  if (!options_.compress) return;
  for (const Backup& b : keep) {
    if (!b.compressed) compressFile(b.path);
  }
}

}  // namespace utils
