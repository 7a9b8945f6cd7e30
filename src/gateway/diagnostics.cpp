/*
 * Answers a request for diagnostics by packing log files and an info text into a .tar.gz and
 * uploading it with curl. OnGetDiagnostics decides, answers at once and leaves the work to a job
 * on thread_, where upload goes through UploadTargetFor, buildArchive and runCurl and reports the
 * outcome with Notify. The flag uploading_, guarded by mu_, admits one upload at a time: it is set
 * before the answer and has to be cleared by finish on every way out. The free functions before
 * the class hold the rules for names, time windows, sizes and locations.
 */
#include "gateway/diagnostics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <utility>

#include "common/clock.hpp"
#include "common/concurrency/signal.hpp"
#include "common/sys_error.hpp"
#include "gateway/system_date.hpp"
#include "utils/child_process.hpp"
#include "utils/gzip.hpp"
#include "utils/tar.hpp"

namespace gateway {

namespace fs = std::filesystem;
namespace firmware = tarvo::v10::firmware;

namespace {

// The process's start, near enough: when its libraries were initialised.
const common::SteadyClock::time_point kProcessStart = common::SteadyClock::now();

constexpr std::string_view kInfoName = "diagnostics.txt";
constexpr std::string_view kNameMiddle = "-diagnostics-";
constexpr std::string_view kNameEnd = ".tar.gz";
constexpr std::size_t kMaxFileName = 255;
// "20240305T070409Z"
constexpr std::size_t kStampLength = 16;

// The result is exactly kStampLength characters long, which isOurArchive relies on when it cuts
// the stamp out of a file name; change the format and the shape there together.
std::string basicUtc(common::SystemClock::time_point t) {
  const std::time_t seconds = common::SystemClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// DiagnosticsFileName replaces whatever fails this test, the slash included, so an identifier
// cannot add a folder to the archive's path.
bool safeNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

// Whether `name` is an archive this module made: "<anything>-diagnostics-<stamp>.tar.gz".
bool isOurArchive(std::string_view name) {
  // The tail is 13 + 16 + 7 = 36 characters. A name must be longer than that, which requires some
  // identifier in front and keeps the substr positions below in range.
  const std::size_t tail = kNameMiddle.size() + kStampLength + kNameEnd.size();
  if (name.size() <= tail || name.substr(name.size() - kNameEnd.size()) != kNameEnd) return false;
  const std::string_view middle = name.substr(name.size() - tail, kNameMiddle.size());
  const std::string_view stamp = name.substr(name.size() - tail + kNameMiddle.size(), kStampLength);
  if (middle != kNameMiddle) return false;
  // In the shape a 'd' stands for a digit, while 'T' and 'Z' must match as they are. Just the form
  // is tested: a stamp with month 99 passes.
  static constexpr std::string_view shape = "ddddddddTddddddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The parts of a location "scheme://userinfo@host:port/path?query#fragment".
struct Location {
  std::string scheme;  // lower case
  std::string userinfo;
  bool hasUserinfo = false;
  // Still includes the port, and the brackets of an IPv6 address.
  std::string hostport;
  // Without the colon; empty when the location names no port.
  std::string port;
  std::string path;
  std::string query;  // with its '?'
};

std::optional<Location> parseLocation(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Location l;
  l.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authorityEnd);
  // The last '@' divides, so an unencoded '@' within the password stays in the userinfo and does
  // not end up in the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    l.userinfo = std::string(authority.substr(0, at));
    l.hasUserinfo = true;
    authority.remove_prefix(at + 1);
  }
  l.hostport = std::string(authority);
  const std::size_t bracket = authority.rfind(']');
  const std::size_t portColon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, while "[::1]:990" has
  // port 990.
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    l.port = std::string(authority.substr(portColon + 1));
  }
  // The fragment is found first and bounds the search for the query, so a '?' after the '#' does
  // not start one.
  const std::size_t fragment = std::min(rest.find('#'), rest.size());
  const std::size_t query = std::min(rest.find('?'), fragment);
  l.path = std::string(rest.substr(0, query));
  l.query = std::string(rest.substr(query, fragment - query));
  return l;
}

// The password of a userinfo, percent-decoded; empty when there is none.
std::string passwordOf(const Location& l) {
  // The first colon divides user and password; later ones belong to the password.
  const std::size_t colon = l.userinfo.find(':');
  if (colon == std::string::npos) return "";
  const std::string encoded = l.userinfo.substr(colon + 1);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Decodes when two hex digits follow, so "p%40s" becomes "p@s". A '%' without them is copied
    // as it is, which also keeps std::stoi from being given text it would throw on.
    if (encoded[i] == '%' && i + 2 < encoded.size() &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) != 0) {
      out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

// `text` with every occurrence of `secret` replaced.
std::string scrub(std::string text, std::string_view secret) {
  // An empty text is found at every position, so without this return the loop would go on
  // inserting and never end.
  if (secret.empty()) return text;
  // The search resumes behind the five characters just put in; otherwise a secret of "x" would
  // match its own replacement for ever.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

// A text for a curl configuration file: in double quotes, with backslash and quote escaped.
std::string configText(std::string_view value) {
  // A line break is not escaped here. It cannot occur in the URL, because UploadTargetFor refuses
  // control characters in the location and DiagnosticsFileName puts '_' in their place.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string windowSide(const std::optional<common::SystemClock::time_point>& t) {
  return t ? TimeText(*t) : std::string("open");
}

// Removes the archive at `path` when it goes out of scope.
struct RemoveFile {
  fs::path path;
  // Runs on every way out of the owning scope; an archive that was never created just makes unlink
  // fail, which is ignored.
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The identifier "GW/7" gives "GW_7-diagnostics-20240305T070409Z.tar.gz". Too long a name loses
// characters of the identifier, which keeps at most 255 - 36 = 219, and never of the end, by which
// isOurArchive recognises the file later.
std::string DiagnosticsFileName(std::string_view gatewayId, common::SystemClock::time_point now) {
  const std::string end = std::string(kNameMiddle) + basicUtc(now) + std::string(kNameEnd);
  std::string id;
  for (char c : gatewayId) id.push_back(safeNameChar(c) ? c : '_');
  if (id.empty()) id = "gateway";
  id.resize(std::min(id.size(), kMaxFileName - end.size()));
  return id + end;
}

// A backup covers the span from the next older backup's time to its own. With backups of 12:00,
// 10:00 and 08:00 and a window from 09:00 to 10:00, just the one of 10:00 is taken: the first
// starts at the stop time and the last ends before the start. The current log file is taken
// whatever the window, and an open side excludes nothing.
std::vector<fs::path> SelectLogFiles(const fs::path& logFile, bool logFileExists,
                                     const std::vector<utils::LogBackup>& backups,
                                     std::optional<common::SystemClock::time_point> start,
                                     std::optional<common::SystemClock::time_point> stop) {
  std::vector<fs::path> files;
  if (logFileExists) files.push_back(logFile);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // Newest first: the next entry is the older neighbour whose time opens this one's range.
    const common::SystemClock::time_point to = backups[i].time;
    // The oldest backup has no known beginning, so the stop time never excludes it.
    const std::optional<common::SystemClock::time_point> from =
        i + 1 < backups.size() ? std::optional(backups[i + 1].time) : std::nullopt;
    const bool endsBeforeStart = start && to < *start;
    const bool startsAfterStop = stop && from && *from >= *stop;
    if (!endsBeforeStart && !startsAfterStop) files.push_back(backups[i].path);
  }
  return files;
}

// Counts how many files from the front of the list fit in one archive beside an info text of
// infoSize, assuming that nothing compresses. The info text itself is not tested against the
// limit: if it is too large, the result is 0.
std::size_t FilesThatFit(std::uint64_t infoSize, const std::vector<std::uint64_t>& sizes,
                         std::uint64_t limit) {
  // zlib's bound on deflate's output for data that does not compress, plus the gzip wrapper.
  auto compressedBound = [](std::uint64_t n) {
    // For 1 MiB this is 1048576 + 256 + 64 + 0 + 31 = 1048927 bytes.
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + 18;
  };
  std::uint64_t tar = utils::TarWriter::MemberSize(infoSize) + utils::TarWriter::kEndSize;
  std::size_t fit = 0;
  for (std::uint64_t size : sizes) {
    const std::uint64_t next = tar + utils::TarWriter::MemberSize(size);
    // Stops at the first file that does not fit and does not try smaller ones behind it. With the
    // newest first, the files left out are then the oldest ones, without a gap in between.
    if (compressedBound(next) > limit) break;
    tar = next;
    ++fit;
  }
  return fit;
}

std::string ShownLocation(std::string_view location) {
  auto l = parseLocation(location);
  if (!l || !l->hasUserinfo) return std::string(location);
  const std::size_t colon = l->userinfo.find(':');
  if (colon == std::string::npos) return std::string(location);
  // The text as given, with ":<password>" taken out of the user part.
  const std::size_t start = location.find("://") + 3;
  std::string shown(location);
  shown.erase(start + colon, l->userinfo.size() - colon);
  return shown;
}

// Checks the location, then builds curl's URL and extra options for it. The messages that could
// contain a password show the location through ShownLocation.
common::Result<UploadTarget> UploadTargetFor(std::string_view location, std::string_view fileName) {
  for (char c : location) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return common::Errorf("the location {} holds a blank or a control character",
                            ShownLocation(location));
    }
  }
  auto l = parseLocation(location);
  if (!l) return common::Errorf("the location {} names no scheme", location);
  const bool ftp = l->scheme == "ftp" || l->scheme == "ftps";
  const bool http = l->scheme == "http" || l->scheme == "https";
  if (!ftp && !http) {
    return common::Errorf("scheme {} of {} is not supported (ftp, ftps, http, https)", l->scheme,
                          ShownLocation(location));
  }
  if (l->hostport.empty() || l->hostport == ":" + l->port) {
    return common::Errorf("the location {} names no host", ShownLocation(location));
  }

  UploadTarget t;
  t.shown = ShownLocation(location);
  // Taken from the location's scheme, because the scheme in the URL may be changed from ftps to
  // ftp below, and runCurl still has to pass the certificate options then.
  t.tls = l->scheme == "ftps" || l->scheme == "https";
  std::string path = l->path.empty() ? "/" : l->path;
  // The slash makes the path a folder: "/logs" becomes "/logs/<name>" and an empty path "/<name>".
  // Without it the file name would be glued to the last part of the path.
  if (path.back() != '/') path.push_back('/');
  path += fileName;
  std::string scheme = l->scheme;
  if (ftp) {
    // The file goes into the location's folder; passive mode works through the NAT routers that
    // stand in front of most stations.
    t.args = {"--ftp-pasv"};
    // ftps on its own port 990 is TLS from the first byte (implicit); elsewhere the plain
    // connection is upgraded with AUTH TLS (explicit), and both channels must be encrypted.
    if (l->scheme == "ftps" && l->port != "990") {
      scheme = "ftp";
      t.args.push_back("--ssl-reqd");
    }
    l->query.clear();
  } else {
    // A status of 400 or above is a failed upload.
    t.args = {"--fail"};
  }
  t.url =
      scheme + "://" + (l->hasUserinfo ? l->userinfo + "@" : "") + l->hostport + path + l->query;
  return t;
}

// A copy of what the upload needs from the request, so the job does not depend on the request
// after the answer.
struct Diagnostics::Job {
  std::string fileName;
  std::string location;
  // Counts the first attempt too, so it is at least 1.
  std::int64_t tries = 1;
  std::chrono::nanoseconds retryInterval{};
  std::optional<common::SystemClock::time_point> start;
  std::optional<common::SystemClock::time_point> stop;
};

Diagnostics::Diagnostics(DiagnosticsContext ctx, tarvo::v10::endpoint::VeltoGateway& gateway)
    : ctx_(std::move(ctx)), gateway_(gateway) {}

Diagnostics::~Diagnostics() {
  // Queued and running jobs use this object, so the thread is stopped before the members go.
  Stop();
}

const utils::Logger& Diagnostics::log() const {
  return ctx_.log != nullptr ? *ctx_.log : utils::Log;
}

// Reports uploading from the moment a request is accepted until its job ends, which includes
// building the archive and the waits between tries.
firmware::DiagnosticsStatus Diagnostics::Status() const {
  common::concurrency::MutexLock lock(mu_);
  return std::string(uploading_ ? firmware::DiagnosticsStatusUploading
                                : firmware::DiagnosticsStatusIdle);
}

void Diagnostics::Stop() {
  thread_.Stop();
}

void Diagnostics::finish() {
  common::concurrency::MutexLock lock(mu_);
  uploading_ = false;
}

common::Result<std::shared_ptr<firmware::GetDiagnosticsConfirmation>> Diagnostics::OnGetDiagnostics(
    const firmware::GetDiagnosticsRequest& request) {
  auto entry = log().WithField("message", "GetDiagnostics");
  const std::string shown = ShownLocation(request.Location);
  Job job;
  job.location = request.Location;
  // Three retries make four tries, and a negative number counts as none. The sum is made in 64
  // bits, so the largest int plus one does not overflow.
  job.tries = 1 + std::int64_t{std::max(0, request.Retries.value_or(0))};
  job.retryInterval =
      std::max(0, request.RetryInterval.value_or(ctx_.timings.defaultRetryInterval)) *
      ctx_.timings.retryIntervalUnit;
  if (request.StartTime) job.start = request.StartTime->TimePoint();
  if (request.StopTime) job.stop = request.StopTime->TimePoint();
  entry.Infof("diagnostics requested: upload to {}, {} tries {} apart, log files from {} to {}",
              shown, job.tries, DurationText(job.retryInterval), windowSide(job.start),
              windowSide(job.stop));

  auto confirmation = firmware::NewGetDiagnosticsConfirmation();
  std::error_code ec;
  // Backups count as well, since the current log file may be missing just after a rotation.
  // Without either the answer carries no file name.
  const bool anyLog = !ctx_.logFile.empty() && (fs::is_regular_file(ctx_.logFile, ec) ||
                                                !utils::ListBackups(ctx_.logFile).empty());
  if (!anyLog) {
    entry.Info("no log file to send: nothing is uploaded");
    return confirmation;
  }
  {
    // Testing and setting the flag under one lock keeps two requests from both starting an upload.
    // The block ends the lock before the rest of the answer is prepared.
    common::concurrency::MutexLock lock(mu_);
    if (uploading_) {
      entry.Info("an upload of diagnostics is running already: nothing more is uploaded");
      return confirmation;
    }
    uploading_ = true;
  }
  // Made once, so the name in the answer is also the name of the archive that is uploaded.
  job.fileName = DiagnosticsFileName(ctx_.gatewayId, ctx_.clock.Now());
  confirmation->FileName = job.fileName;

  // The upload, and its first status notification, begin once the answer is out.
  auto begin = [this, job](bool written) {
    if (!written || !thread_.Post([this, job](std::stop_token stop) { upload(job, stop); })) {
      finish();
    }
  };
  // When AfterReply returns false, the job is started directly, as if the answer had been written.
  if (!gateway_.AfterReply(begin)) begin(true);
  return confirmation;
}

// A notification that fails is recorded and not repeated; the upload goes on regardless.
void Diagnostics::Notify(std::string_view status) {
  auto sent = gateway_.DiagnosticsStatusNotification(std::string(status));
  auto entry = log().WithField("message", "DiagnosticsStatusNotification");
  if (!sent) {
    entry.Warnf("DiagnosticsStatusNotification {} failed: {}", status, sent.error().Text());
  } else {
    entry.Infof("diagnostics status {} sent", status);
  }
}

void Diagnostics::upload(const Job& job, std::stop_token stop) {
  // Clears the flag on every return. It is declared before the archive's RemoveFile and therefore
  // destroyed after it, so no new request is accepted until the old archive is deleted.
  struct Finish {
    Diagnostics* d;
    ~Finish() { d->finish(); }
  } finished{this};
  auto entry = log().WithField("message", "GetDiagnostics");
  const std::string shown = ShownLocation(job.location);

  // Checked before the first notification: an unusable location is reported as failed without an
  // uploading status ahead of it, and no archive is built.
  auto target = UploadTargetFor(job.location, job.fileName);
  if (!target) {
    entry.Errorf("diagnostics upload to {} failed: {}", shown, target.error().Text());
    Notify(firmware::DiagnosticsStatusUploadFailed);
    return;
  }
  Notify(firmware::DiagnosticsStatusUploading);
  // Set up before buildArchive runs, so an archive that breaks off halfway is removed as well.
  const RemoveFile archive{ctx_.workDir / job.fileName};
  auto built = buildArchive(job, archive.path);
  if (!built) {
    entry.Errorf("diagnostics upload to {} failed: the archive {} could not be made: {}", shown,
                 job.fileName, built.error().Text());
    Notify(firmware::DiagnosticsStatusUploadFailed);
    return;
  }
  entry.Infof("uploading diagnostics {} ({} bytes) to {}", job.fileName, built.value(), shown);

  // The error text of a failed try may repeat the password, so it is scrubbed before it is
  // recorded.
  auto parsed = parseLocation(job.location);
  const std::string password = parsed ? passwordOf(*parsed) : "";
  for (std::int64_t attempt = 1; attempt <= job.tries; ++attempt) {
    auto sent = runCurl(target.value(), archive.path, stop);
    if (sent) {
      entry.Infof("diagnostics {} uploaded to {}", job.fileName, shown);
      Notify(firmware::DiagnosticsStatusUploaded);
      return;
    }
    // Stopped with the gateway: nobody is told any more.
    if (stop.stop_requested()) return;
    entry.Errorf("diagnostics upload to {} failed (try {} of {}): {}", shown, attempt, job.tries,
                 scrub(sent.error().Text(), password));
    // The wait falls between tries: with three tries there are two waits, and the final failure is
    // reported without delay.
    if (attempt < job.tries) {
      // Nothing sets this signal, so the wait ends after the interval or as soon as a stop is
      // requested, which a plain sleep would not notice.
      common::concurrency::Signal never;
      never.WaitFor(job.retryInterval, stop);
      if (stop.stop_requested()) return;
    }
  }
  Notify(firmware::DiagnosticsStatusUploadFailed);
}

// Runs curl once for one try. A curl that cannot be found is an error like a failed transfer, so
// the caller's retries apply to it too.
common::Result<void> Diagnostics::runCurl(const UploadTarget& target, const fs::path& archive,
                                          std::stop_token stop) const {
  GW_TRY(curl, utils::LookPath("curl", ctx_.searchPath));
  // Among the options below, --globoff makes curl take brackets and braces in the URL literally,
  // as an IPv6 host needs. --speed-limit 1 with --speed-time ends a transfer that stays under one
  // byte per second for stallTime.
  const auto& t = ctx_.timings;
  // The location with its credentials goes through standard input, never the argument list,
  // which every process listing shows. No configuration of curl's own is read (--disable first).
  std::vector<std::string> args = {"--disable",         "--silent",
                                   "--show-error",      "--globoff",
                                   "--config",          "-",
                                   "--upload-file",     archive.string(),
                                   "--proto",           "=ftp,ftps,http,https",
                                   "--connect-timeout", std::to_string(t.connectTimeout.count()),
                                   "--speed-limit",     "1",
                                   "--speed-time",      std::to_string(t.stallTime.count()),
                                   "--max-time",        std::to_string(t.maxTime.count())};
  args.insert(args.end(), target.args.begin(), target.args.end());
  if (target.tls) {
    // As for the control centre: the system's roots, and ca_certificate beside them (curl's
    // --cacert alone would replace its default bundle).
    args.insert(args.end(), {"--capath", ctx_.systemCaDir.string()});
    if (!ctx_.settings.CaCertificate.empty()) {
      args.insert(args.end(), {"--cacert", ctx_.settings.CaCertificate});
    }
  }
  utils::ProgramOptions options;
  options.input = "url = " + configText(target.url) + "\n";
  options.keepStderr = 4096;
  // Thirty seconds more than curl's own --max-time, so that curl normally gives up first and
  // explains why; this limit is for a curl that hangs.
  options.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.maxTime) + std::chrono::seconds(30);
  options.stop = std::move(stop);
  return utils::RunProgram(curl, args, {"PATH=" + utils::AbsoluteSearchPath(ctx_.searchPath)},
                           options);
}

// Writes just the head of the info file; buildArchive adds the file lists and the node map once it
// knows what fits.
std::string Diagnostics::infoText(const Job& job) const {
  // Measured with the steady clock, so setting the system time does not distort it. The start is
  // worked back from it: created at 12:00 with two hours of uptime gives 10:00.
  const auto uptime = common::SteadyClock::now() - kProcessStart;
  const common::SystemClock::time_point created = ctx_.clock.Now();
  std::string text = "Velto substrate delivery gateway: diagnostics\n";
  text += fmt::format("gateway identifier: {}\n", ctx_.gatewayId);
  text += fmt::format("version: {}\n", ctx_.version);
  text += fmt::format("created: {}\n", TimeText(created));
  text += fmt::format(
      "started: {}\n",
      TimeText(created - std::chrono::duration_cast<common::SystemClock::duration>(uptime)));
  text += fmt::format("uptime: {}\n", DurationText(uptime));
  text += fmt::format("log files from {} to {}\n", windowSide(job.start), windowSide(job.stop));
  text += fmt::format("settings: {}\n", configs::SettingsLine(ctx_.settings));
  return text;
}

// Writes the archive to `out` and returns its compressed size in bytes. On an error a partial file
// may remain, which the RemoveFile in upload deletes.
common::Result<std::uint64_t> Diagnostics::buildArchive(const Job& job, const fs::path& out) {
  // Archives an earlier process left behind when it ended during an upload.
  std::error_code ec;
  // Since uploading_ admits one job at a time, an archive found here does not belong to another
  // upload of this object. The symlink_status test leaves links alone, whatever their names.
  for (fs::directory_iterator it(ctx_.workDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_regular_file(it->symlink_status(ec)) && isOurArchive(it->path().filename().string()))
      fs::remove(it->path(), ec);
  }

  struct Source {
    std::string name;
    int fd = -1;
    std::uint64_t size = 0;
    common::SystemClock::time_point mtime;
  };
  std::vector<Source> sources;
  // Closes the files on every return, early errors included; sources therefore has to hold open
  // descriptors and nothing else.
  struct CloseAll {
    std::vector<Source>& s;
    ~CloseAll() {
      for (auto& f : s) ::close(f.fd);
    }
  } closeAll{sources};
  std::vector<std::string> unreadable;

  struct stat st {};
  const bool logExists = ::lstat(ctx_.logFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Opened first, sized afterwards: a backup compressed or deleted meanwhile still reads whole.
  for (const fs::path& file : SelectLogFiles(
           ctx_.logFile, logExists, utils::ListBackups(ctx_.logFile), job.start, job.stop)) {
    // A file that cannot be opened, or is a link, does not end the job: it is listed in the info
    // text and the others are still packed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      // The text is made before the close below, which could change errno.
      unreadable.push_back(
          fmt::format("{}: {}", file.filename().string(), common::ErrnoText(errno)));
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The size is fixed here because a tar header states it ahead of the data, while the current
    // log may go on growing.
    sources.push_back({file.filename().string(), fd, static_cast<std::uint64_t>(st.st_size),
                       common::SystemClock::from_time_t(st.st_mtime)});
  }

  std::string info = infoText(job);
  auto list = [&](std::size_t from, std::size_t to) {
    std::string lines;
    for (std::size_t i = from; i < to; ++i)
      lines += fmt::format("  {} ({} bytes)\n", sources[i].name, sources[i].size);
    return lines;
  };
  std::string nodeMap = "node map:\n";
  nodeMap += ctx_.nodes ? configs::EncodeServiceConfig(*ctx_.nodes) : "not loaded\n";
  // Room for the whole list, whichever part of it ends up left out.
  const std::uint64_t reserve = info.size() + list(0, sources.size()).size() + nodeMap.size() + 512;
  std::vector<std::uint64_t> sizes;
  for (const Source& s : sources) sizes.push_back(s.size);
  // The boundary between the two groups: sources before this index are packed, those from it on
  // are just named in the info text.
  const std::size_t fit = FilesThatFit(reserve, sizes, ctx_.maxArchive);
  info += "files:\n" + list(0, fit);
  if (fit < sources.size()) {
    info += fmt::format("left out to keep the archive within {} bytes:\n", ctx_.maxArchive);
    info += list(fit, sources.size());
  }
  if (!unreadable.empty()) {
    info += "could not be read:\n";
    for (const auto& u : unreadable) info += "  " + u + "\n";
  }
  info += "\n" + nodeMap;

  ::unlink(out.c_str());
  // O_EXCL requires a new file, hence the unlink before it. Mode 0600 keeps the logs and settings
  // inside from other users while the archive exists.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::SysError("open", out.string(), errno);
  std::uint64_t written = 0;
  utils::GzipWriter gz([&](std::string_view data) -> common::Result<void> {
    // A write may take just part of the data or be interrupted by a signal, so the loop goes on
    // with the rest. Counting here gives the compressed size.
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::SysError("write", out.string(), errno);
      data.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return common::Ok();
  });
  // The data flows from the tar writer through the gzip writer into the file, without an
  // uncompressed copy on disk.
  utils::TarWriter tar([&](std::string_view data) { return gz.Write(data); });
  // Collects the outcome in one value instead of returning from the method, so the descriptor is
  // closed below after a failure too.
  auto wrote = [&]() -> common::Result<void> {
    GW_TRYV(tar.Add({std::string(kInfoName), 0, ctx_.clock.Now(), 0600}, info));
    for (std::size_t i = 0; i < fit; ++i) {
      const Source& s = sources[i];
      GW_TRYV(tar.AddFrom({s.name, s.size, s.mtime, 0644}, s.fd));
    }
    // The order matters: the end blocks of the tar must pass through the gzip writer before its
    // closing part is written.
    GW_TRYV(tar.Finish());
    return gz.Close();
  }();
  // Some file systems report a failed write just at close, so its result counts as well; an
  // earlier error takes precedence over it.
  if (::close(fd) != 0 && wrote) return common::SysError("close", out.string(), errno);
  if (!wrote) return wrote.error();
  return written;
}

}  // namespace gateway
