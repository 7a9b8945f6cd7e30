/*
 * Accepts or refuses a server certificate by comparing its SHA-256 thumbprint with those of the
 * certificate files on disk. Verify makes the directories, reads the accepted certificates and
 * then takes one of three paths: a match, a first use that stores the certificate, or a refusal
 * that keeps a copy and builds the error. Nothing is cached between calls, so a file moved into
 * the trusted directory counts from the next Verify on. New files get a dot name until they are
 * complete, and the listing skips dot names, so a leftover temporary file is not taken for a
 * certificate.
 */
#include "plc/trust_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/sys_error.hpp"

namespace plc {
namespace {

namespace fs = std::filesystem;
using common::Result;

// Certificates are a few KiB; anything far larger in the store is not one.
constexpr size_t kMaxCertificateFile = 1 << 20;

// ISO 8601 in UTC, from the calendar rather than through time_t (32 bits wide on some targets).
std::string utcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: one second before the epoch falls on day -1
  // with 86399 s left, giving 1969-12-31T23:59:59Z. Rounding towards zero would leave a negative
  // time of day.
  const auto date = floor<days>(t);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> time{floor<seconds>(t - date)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Makes the directory `dir` (0700) unless it is there; whatever is there must be a directory
// itself, not a symbolic link to one.
Result<void> makeDirectory(const fs::path& dir) {
  // EEXIST passes because the checks below decide whether the existing entry will do. The mode
  // applies to a new directory only; an existing one keeps its permissions.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::SysError("mkdir", dir.string(), errno);
  }
  struct stat st {};
  // lstat describes the link itself, where stat would describe its target and hide the link from
  // the next check.
  if (::lstat(dir.c_str(), &st) != 0) return common::SysError("lstat", dir.string(), errno);
  if (S_ISLNK(st.st_mode)) {
    return common::Errorf("{} is a symbolic link, which the trust store does not follow",
                          dir.string());
  }
  if (!S_ISDIR(st.st_mode)) return common::SysError("mkdir", dir.string(), ENOTDIR);
  return common::Ok();
}

// write may take fewer bytes than offered, so the view shrinks from the front by what was taken
// until it is empty. Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `data` to `path` through a new temporary file in the same directory, renamed over the
// name at the end: a link planted under either name is never written through.
Result<void> writeFileAtomically(const fs::path& path, std::string_view data) {
  std::random_device rd;
  fs::path temp = path;
  // The same directory keeps the rename within one file system, and the leading dot hides the file
  // from trusted(). With the random number 123, "ab.der" is first written as ".ab.der.123.tmp".
  temp.replace_filename("." + path.filename().string() + "." + std::to_string(rd()) + ".tmp");
  // O_EXCL fails if the name exists in any form, a link included; a clash is returned as an error,
  // not retried.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::SysError("open", temp.string(), errno);
  int err = 0;
  // A write that returns 0 need not set errno. EIO stands in for a zero errno, because err left at
  // 0 would let the incomplete file be renamed into place.
  if (!writeAll(fd, data)) err = errno != 0 ? errno : EIO;
  // The data is flushed before the rename, so that the final name does not come to stand for
  // content still waiting to be written. err keeps the first failure, and the descriptor is closed
  // in either case.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return common::SysError("write", temp.string(), err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    err = errno;
    ::unlink(temp.c_str());
    return common::SysError("rename", temp.string(), path.string(), err);
  }
  return common::Ok();
}

// The content of the regular file `name` in the directory `dirFd`; nullopt for anything else
// (a symbolic link, a directory, a file too large or unreadable).
std::optional<std::string> readRegularFile(int dirFd, const char* name) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. Type and size are then checked
  // on the open descriptor, so they belong to the very file that is read, even if the name is
  // replaced meanwhile.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= kMaxCertificateFile) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank after fstat yields fewer bytes than its reported size; without the cut
    // the string would end in zero bytes.
    data.resize(got);
    content = std::move(data);
  }
  ::close(fd);
  return content;
}

}  // namespace

// Calling an empty `now` would throw, so the system clock takes its place. The logger is held by
// reference and must outlive the store.
TrustStore::TrustStore(fs::path dir, utils::Logger& log, Now now)
    : dir_(std::move(dir)),
      log_(log),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// The name depends on the content alone, which lets Verify recognise an earlier copy of the same
// certificate by its path.
std::string TrustStore::FileName(const opcua::Certificate& certificate) {
  return certificate.Sha256Hex() + ".der";
}

Result<void> TrustStore::makeDirectories() const {
  // The parent comes first, because mkdir creates one level only.
  GW_TRYV(makeDirectory(dir_));
  GW_TRYV(makeDirectory(TrustedDir()));
  return makeDirectory(RejectedDir());
}

std::vector<TrustStore::Trusted> TrustStore::trusted() const {
  std::vector<Trusted> found;
  const fs::path dir = TrustedDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Dot files: ".", "..", and the temporary files of an unfinished write.
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // The link is looked for here to give it a warning of its own; readRegularFile would refuse it
    // without a word.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      log_.Warnf("{} is a symbolic link, which the trust store does not follow; ignored",
                 (dir / name).string());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto content = readRegularFile(::dirfd(d), e->d_name);
    if (!content) continue;
    auto cert = opcua::Certificate::FromDer(*content);
    if (!cert) cert = opcua::Certificate::FromPem(*content);
    if (!cert) {
      log_.Warnf("{} holds no certificate (DER or PEM); ignored", (dir / name).string());
      continue;
    }
    found.push_back(Trusted{cert.value().Sha256Hex(), name});
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the list in the refusal message the same from one
  // attempt to the next.
  std::sort(found.begin(), found.end(),
            [](const Trusted& a, const Trusted& b) { return a.fileName < b.fileName; });
  return found;
}

// Only logs; the decision in Verify does not depend on it. Both ends of the validity period count
// as valid, and the URI is compared whatever the dates say.
void TrustStore::warnAboutDetails(const opcua::ServerCertificateCheck& check) const {
  const opcua::Certificate& cert = check.certificate;
  const auto now = now_();
  if (now > cert.NotAfter()) {
    log_.Warnf("the PLC's server certificate (SHA-256 thumbprint {}) expired on {}",
               cert.Sha256Hex(), utcText(cert.NotAfter()));
  } else if (now < cert.NotBefore()) {
    log_.Warnf("the PLC's server certificate (SHA-256 thumbprint {}) is not valid before {}",
               cert.Sha256Hex(), utcText(cert.NotBefore()));
  }
  const std::string uri = cert.ApplicationUri();
  if (uri != check.serverApplicationUri) {
    log_.Warnf(
        "the PLC's server certificate (SHA-256 thumbprint {}) names the application URI \"{}\", "
        "the server's endpoint description \"{}\"",
        cert.Sha256Hex(), uri, check.serverApplicationUri);
  }
}

Result<void> TrustStore::Verify(const opcua::ServerCertificateCheck& check) {
  const opcua::Certificate& cert = check.certificate;
  const std::string thumbprint = cert.Sha256Hex();
  if (auto made = makeDirectories(); !made) {
    return common::Wrapf(made.error(), "the trust store of PLC certificates is unusable: {}",
                         made.error());
  }
  const std::vector<Trusted> known = trusted();
  // Only the thumbprint decides, so a renewed certificate with the same subject does not match its
  // predecessor.
  for (const auto& t : known) {
    if (t.thumbprint == thumbprint) {
      warnAboutDetails(check);
      return common::Ok();
    }
  }

  if (known.empty()) {
    const fs::path file = TrustedDir() / FileName(cert);
    // Stored before it is accepted: if the write fails, the connection is refused rather than
    // resting on a certificate the next Verify would not find.
    if (auto stored = writeFileAtomically(file, cert.Der()); !stored) {
      return common::Wrapf(stored.error(), "storing the PLC's server certificate failed: {}",
                           stored.error());
    }
    log_.Warnf(
        "trusting the PLC's server certificate on first use, stored as {}: SHA-256 thumbprint {}, "
        "subject \"{}\", valid from {} to {}",
        file.string(), thumbprint, cert.Subject(), utcText(cert.NotBefore()),
        utcText(cert.NotAfter()));
    warnAboutDetails(check);
    return common::Ok();
  }

  std::string list;
  for (const auto& t : known) {
    if (!list.empty()) list += ", ";
    list += t.thumbprint;
    // The file name is added only when it tells more than the thumbprint, as for a file an
    // operator named "plc.der".
    if (t.fileName != t.thumbprint + ".der") list += " (" + t.fileName + ")";
  }
  const fs::path copy = RejectedDir() / FileName(cert);
  std::string where;
  // Kept once: a refused server is met again at every reconnect interval.
  struct stat st {};
  // Only a regular file counts as the kept copy. A link under that name is replaced by the rename
  // in writeFileAtomically.
  const bool there = ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // An existing copy counts as kept without a write. A failed write changes only the advice in the
  // message; the certificate is refused either way.
  if (auto kept = there ? Result<void>(common::Ok()) : writeFileAtomically(copy, cert.Der());
      kept) {
    where = fmt::format("if it is the PLC's certificate, move {} into {}", copy.string(),
                        TrustedDir().string());
  } else {
    where = fmt::format(
        "it could not be kept in {} ({}); if it is the PLC's certificate, put it "
        "into {} as a DER file",
        RejectedDir().string(), kept.error().Text(), TrustedDir().string());
  }
  auto err = common::Errorf(
      "the PLC's server certificate is not trusted: SHA-256 thumbprint {}, subject \"{}\"; "
      "trusted: {}; {}",
      thumbprint, cert.Subject(), list, where);
  if (check.reconnecting) log_.Error(err.Text());
  return err;
}

}  // namespace plc
