/*
 * Decides whether the PLC's server certificate is accepted, by comparing its SHA-256 thumbprint
 * with those of the certificates kept in a directory, and pins the first certificate met while
 * that directory has no entries. Verify drives this: it makes the directories, lets Decide read
 * the store without changing it, and then accepts, stores or refuses. A refused certificate is
 * normally copied to a second directory, from which it can be moved over to be trusted. The
 * entries are read afresh from disk for each decision, so such a move counts from the next check
 * on.
 */
#include "plc/trust_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>

#include "common/clock.hpp"
#include "common/sys_error.hpp"
#include "plc/file_io.hpp"
#include "plc/utc_text.hpp"

namespace plc {
namespace {

namespace fs = std::filesystem;
using common::Result;

// O_NOFOLLOW covers only the last name of a path; links in the directories above it are still
// followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `path` (its last name in `atFd`, or the path itself with AT_FDCWD) without
// following a link. A missing one gives nullptr and no problem; anything else that is not a
// directory of its own gives nullptr and the problem, "<path> <why>".
DirPtr openDirectory(int atFd, const fs::path& path, std::string& problem) {
  // With a real `atFd` only the last name is looked up, inside the directory already open, so
  // swapping a parent in the path meanwhile does not lead elsewhere.
  const std::string relative = atFd == AT_FDCWD ? path.string() : path.filename().string();
  const char* name = relative.c_str();
  const int fd = ::openat(atFd, name, kDirFlags);
  if (fd < 0) {
    // Saved at once, because the fstatat below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return nullptr;
    struct stat st {};
    // With O_DIRECTORY a link is "not a directory" as well.
    if (err == ELOOP ||
        (::fstatat(atFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      problem = path.string() + " is a symbolic link, which the trust store does not follow";
    } else if (err == ENOTDIR) {
      problem = path.string() + " is not a directory";
    } else {
      problem = path.string() + " cannot be read: " + common::ErrnoText(err);
    }
    return nullptr;
  }
  // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours to
  // close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    problem = path.string() + " cannot be read: " + common::ErrnoText(err);
    ::close(fd);
  }
  return DirPtr(d);
}

// The names in an open directory, dot files (".", "..", the temporary files of an unfinished
// write) aside.
std::vector<std::string> entryNames(DIR* d) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  // readdir gives no particular order. Sorting makes the first match in Decide and the list in a
  // refusal the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// What the entry `name` of `trusted` holds: the certificate, or why it cannot be used. Nothing
// at all when the entry went away meanwhile.
struct Entry {
  std::optional<opcua::Certificate> cert;
  std::string why;
  // `why` is filled in this case too, so test `gone` before treating an entry without a
  // certificate as unusable.
  bool gone = false;
};

Entry readTrustedEntry(int dirFd, const std::string& name) {
  Entry entry;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    entry.gone = err == ENOENT;
    entry.why = "cannot be examined: " + common::ErrnoText(err);
    return entry;
  }
  if (S_ISLNK(st.st_mode)) {
    entry.why = "is a symbolic link, which the trust store does not follow";
    return entry;
  }
  if (!S_ISREG(st.st_mode)) {
    entry.why = "is not a regular file";
    return entry;
  }
  // The entry may be replaced between the check above and this open. O_NOFOLLOW then fails on a
  // link, and O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    entry.gone = err == ENOENT;
    entry.why = "cannot be read: " + common::ErrnoText(err);
    return entry;
  }
  const std::optional<std::string> data = ReadRegularFile(fd, entry.why);
  ::close(fd);
  if (!data) return entry;
  auto cert = opcua::Certificate::FromDer(*data);
  if (!cert) cert = opcua::Certificate::FromPem(*data);
  if (!cert) {
    entry.why = "holds no certificate (DER or PEM)";
    return entry;
  }
  entry.cert = std::move(cert).value();
  return entry;
}

// Makes the directory `dir` (0700) unless it is there; whatever is there must be a directory
// itself, not a symbolic link to one.
Result<void> makeDirectory(const fs::path& dir) {
  // EEXIST says only that the name is taken, perhaps by a file or a link, so the lstat below finds
  // out by what. A directory that already exists keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::SysError("mkdir", dir.string(), errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return common::SysError("lstat", dir.string(), errno);
  if (S_ISLNK(st.st_mode)) {
    return common::Errorf("{} is a symbolic link, which the trust store does not follow",
                          dir.string());
  }
  if (!S_ISDIR(st.st_mode)) return common::SysError("mkdir", dir.string(), ENOTDIR);
  return common::Ok();
}

// Writes `data` to `path` through a new temporary file in the same directory, renamed over the
// name at the end: a link planted under either name is never written through.
Result<void> writeFileAtomically(const fs::path& path, std::string_view data) {
  std::random_device rd;
  fs::path temp = path;
  // For "ab.der" this gives a name such as ".ab.der.123.tmp". The leading dot makes entryNames
  // pass over a leftover, so an interrupted write does not count as an entry, and staying in the
  // same directory keeps the rename within one file system.
  temp.replace_filename("." + path.filename().string() + "." + std::to_string(rd()) + ".tmp");
  // O_EXCL makes the open fail if the name exists in whatever form, a link included.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::SysError("open", temp.string(), errno);
  int err = 0;
  // EIO stands in when errno is 0, since err == 0 means success to the steps below.
  if (!WriteAll(fd, data)) err = errno != 0 ? errno : EIO;
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // a file whose contents never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return common::SysError("write", temp.string(), err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return common::SysError("rename", temp.string(), path.string(), err);
  }
  return common::Ok();
}

}  // namespace

TrustStore::TrustStore(fs::path dir, utils::Logger& log, common::WallClock clock)
    : dir_(std::move(dir)), log_(log), clock_(std::move(clock)) {}

std::string TrustStore::FileName(const opcua::Certificate& certificate) {
  return certificate.Sha256Hex() + ".der";
}

Result<void> TrustStore::makeDirectories() const {
  // The parent comes first, because mkdir does not create missing parents.
  GW_TRYV(makeDirectory(dir_));
  GW_TRYV(makeDirectory(TrustedDir()));
  return makeDirectory(RejectedDir());
}

// Reports only and has no say in the verdict: an expired certificate, or one with another
// application URI, stays accepted once its thumbprint matches. Both ends of the validity period
// count as valid.
void TrustStore::warnAboutDetails(const opcua::ServerCertificateCheck& check) const {
  const opcua::Certificate& cert = check.certificate;
  const auto now = clock_.Now();
  if (now > cert.NotAfter()) {
    log_.Warnf("the PLC's server certificate (SHA-256 thumbprint {}) expired on {}",
               cert.Sha256Hex(), UtcText(cert.NotAfter()));
  } else if (now < cert.NotBefore()) {
    log_.Warnf("the PLC's server certificate (SHA-256 thumbprint {}) is not valid before {}",
               cert.Sha256Hex(), UtcText(cert.NotBefore()));
  }
  const std::string uri = cert.ApplicationUri();
  if (uri != check.serverApplicationUri) {
    log_.Warnf(
        "the PLC's server certificate (SHA-256 thumbprint {}) names the application URI \"{}\", "
        "the server's endpoint description \"{}\"",
        cert.Sha256Hex(), uri, check.serverApplicationUri);
  }
}

// Sets an outcome only for a match or a first use; in every other case, the early returns
// included, it stays as TrustDecision initialises it, and Verify refuses whatever is neither of
// the two.
TrustDecision TrustStore::Decide(const opcua::Certificate& certificate) const {
  using Outcome = TrustDecision::Outcome;
  TrustDecision d;
  d.thumbprint = certificate.Sha256Hex();
  d.subject = certificate.Subject();
  // Comes before the store is read, so a certificate over the limit is refused even if a copy of
  // it lies among the trusted ones.
  if (certificate.Der().size() > kMaxCertificateBytes) {
    d.problem = fmt::format("it has {} bytes, more than the {} a certificate may have here",
                            certificate.Der().size(), kMaxCertificateBytes);
    return d;
  }
  // A store that is not there yet is empty; one whose directories cannot be used refuses all.
  DirPtr store = openDirectory(AT_FDCWD, dir_, d.problem);
  if (!d.problem.empty()) return d;
  DirPtr trusted = store ? openDirectory(::dirfd(store.get()), TrustedDir(), d.problem) : nullptr;
  if (!d.problem.empty()) return d;
  if (trusted) {
    const int fd = ::dirfd(trusted.get());
    for (const std::string& name : entryNames(trusted.get())) {
      Entry entry = readTrustedEntry(fd, name);
      if (entry.gone) continue;
      if (!entry.cert) {
        d.unusable.push_back({TrustedDir() / name, std::move(entry.why)});
        continue;
      }
      const std::string thumbprint = entry.cert->Sha256Hex();
      // The same certificate may be stored under several names; the first in sorted order is the
      // one reported.
      if (thumbprint == d.thumbprint && d.trustedFile.empty()) d.trustedFile = TrustedDir() / name;
      d.pinned.push_back({thumbprint, name});
    }
  }
  // A match wins over unusable entries beside it. Without a match, a single unusable entry is
  // enough to rule out first use: if the only file is a damaged one, a new certificate is refused,
  // not pinned in its place.
  if (!d.trustedFile.empty()) {
    d.outcome = Outcome::Trusted;
  } else if (d.pinned.empty() && d.unusable.empty()) {
    d.outcome = Outcome::TrustOnFirstUse;
  }
  return d;
}

std::string TrustDecision::Refusal() const {
  std::string text = fmt::format(
      "the PLC's server certificate is not trusted: SHA-256 thumbprint {}, subject \"{}\"",
      thumbprint, subject);
  // A problem ends Decide before it has listed entries, so "trusted: none" would mislead here.
  if (!problem.empty()) return text + "; " + problem;
  std::string list;
  for (const auto& p : pinned) {
    if (!list.empty()) list += ", ";
    list += p.thumbprint;
    // The file name is added only when it differs from the one FileName gives, for example for a
    // certificate put there by hand as "plc.der".
    if (p.fileName != p.thumbprint + ".der") list += " (" + p.fileName + ")";
  }
  text += "; trusted: " + (list.empty() ? std::string("none") : list);
  for (const auto& u : unusable) text += "; unusable entry: " + u.Text();
  return text;
}

Result<void> TrustStore::keepRejected(const opcua::Certificate& certificate) const {
  const std::string name = FileName(certificate);
  const fs::path copy = RejectedDir() / name;
  // Kept once: a refused server is met again at every reconnect interval.
  struct stat st {};
  // The name comes from the thumbprint, so a regular file under it is taken to be this certificate
  // without reading it. A link does not count; the rename replaces it.
  if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return common::Ok();
  GW_TRYV(writeFileAtomically(copy, certificate.Der()));
  pruneRejected(name);
  return common::Ok();
}

void TrustStore::pruneRejected(const std::string& keep) const {
  // The problem text is dropped on purpose of the return type: pruning reports nothing to
  // keepRejected, whose copy is already stored.
  std::string problem;
  DirPtr d = openDirectory(AT_FDCWD, RejectedDir(), problem);
  if (!d) return;
  const int fd = ::dirfd(d.get());
  struct Kept {
    timespec mtime;
    std::string name;
  };
  std::vector<Kept> files;
  for (const std::string& name : entryNames(d.get())) {
    struct stat st {};
    // Only regular files count; links and anything else are left alone.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    files.push_back({st.st_mtim, name});
  }
  if (files.size() <= kMaxRejectedFiles) return;
  // Oldest first, with the name deciding between equal times, so the order is fixed.
  std::sort(files.begin(), files.end(), [](const Kept& a, const Kept& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  size_t count = files.size();
  for (const Kept& f : files) {
    if (count <= kMaxRejectedFiles) break;
    // The one just stored stays even when the clock was set back since the others were.
    if (f.name == keep) continue;
    // A file that is already gone counts as removed. After another failure `count` stays as it is,
    // so the next oldest file is tried instead.
    if (::unlinkat(fd, f.name.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      log_.Warn(common::SysError("unlink", (RejectedDir() / f.name).string(), err).Text());
      continue;
    }
    --count;
  }
}

Result<void> TrustStore::Verify(const opcua::ServerCertificateCheck& check) {
  using Outcome = TrustDecision::Outcome;
  const opcua::Certificate& cert = check.certificate;
  // `RejectedDir()` is needed as well before the outcome is known, since a refusal writes its copy
  // there.
  if (auto made = makeDirectories(); !made) {
    return common::Wrapf(made.error(), "the trust store of PLC certificates is unusable: {}",
                         made.error());
  }
  const TrustDecision decision = Decide(cert);
  if (decision.outcome == Outcome::Trusted) {
    for (const auto& u : decision.unusable) {
      log_.Warnf("{}; ignored, since the PLC's server certificate is trusted as {}", u.Text(),
                 decision.trustedFile.string());
    }
    warnAboutDetails(check);
    return common::Ok();
  }

  if (decision.outcome == Outcome::TrustOnFirstUse) {
    const fs::path file = TrustedDir() / FileName(cert);
    // The certificate is accepted only once it is stored. Otherwise the directory would stay empty
    // and the next check would again accept whichever certificate came first.
    if (auto stored = writeFileAtomically(file, cert.Der()); !stored) {
      return common::Wrapf(stored.error(), "storing the PLC's server certificate failed: {}",
                           stored.error());
    }
    log_.Warnf(
        "trusting the PLC's server certificate on first use, stored as {}: SHA-256 thumbprint {}, "
        "subject \"{}\", valid from {} to {}",
        file.string(), decision.thumbprint, decision.subject, UtcText(cert.NotBefore()),
        UtcText(cert.NotAfter()));
    warnAboutDetails(check);
    return common::Ok();
  }

  std::string where;
  // The limit is the one Decide applies: a kept copy would be refused again even after being moved
  // to the trusted ones.
  if (cert.Der().size() > kMaxCertificateBytes) {
    where = "it is not kept";
  } else if (auto kept = keepRejected(cert); kept) {
    where = fmt::format("if it is the PLC's certificate, move {} into {}",
                        (RejectedDir() / FileName(cert)).string(), TrustedDir().string());
  } else {
    where = fmt::format(
        "it could not be kept in {} ({}); if it is the PLC's certificate, put it "
        "into {} as a DER file",
        RejectedDir().string(), kept.error().Text(), TrustedDir().string());
  }
  auto err = common::Error(decision.Refusal() + "; " + where);
  if (check.reconnecting) log_.Error(err.Text());
  return err;
}

}  // namespace plc
