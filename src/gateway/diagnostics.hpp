#pragma once
// GetDiagnostics: the control centre asks for the gateway's logs, and gets them uploaded.
//
// The request is answered at once with the archive's name, <identifier>-diagnostics-<UTC time,
// basic ISO 8601>.tar.gz (no name when there is no log file at all, or while an upload runs: one
// at a time). Once that answer is out, a thread of its own ("cc-diagnostics", only while an
// upload runs) builds the archive in the working directory: the log file, the backups whose time
// range overlaps the request's window (a backup covers the time from the previous backup's time to
// the time in its name), and diagnostics.txt (version, uptime, the settings line with its secrets
// masked, the files, the node map); at most 32 MiB, the newest files first when the limit cuts.
// It uploads the archive with curl: ftp:// and ftps:// (passive mode; ftps on port 990 is implicit
// TLS, on any other port AUTH TLS) into the location's folder, http:// and https:// as a PUT to
// the location with the name appended; TLS checked against the system's roots and ca_certificate.
// Any other scheme fails at once. retries (default 0) more tries follow a failed one, retryInterval
// seconds (default 60) apart. DiagnosticsStatusNotification says "Uploading", then "Uploaded" or
// "UploadFailed"; the archive is removed whatever the outcome.
//
// Thread-safety: OnGetDiagnostics from the endpoint's reading thread; Status and Stop from any
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/on_demand_thread.hpp"
#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "tarvo/v10/firmware/messages.hpp"
#include "utils/logger.hpp"
#include "utils/rotating_file.hpp"

namespace gateway {

// The archive's name: the identifier with every character but letters, digits, '.', '_' and '-'
// turned into '_', cut so that the whole name has at most 255 characters ("gateway" for an empty
// identifier), then "-diagnostics-20240305T070409Z.tar.gz".
std::string DiagnosticsFileName(std::string_view gatewayId, common::SystemClock::time_point now);

// The files of a diagnostics archive, newest first: the log file (when it exists), then the
// backups (newest first, as ListBackups gives them) whose time range overlaps [start, stop]. A
// backup holds the records after the next older backup's time up to the time in its name (the
// oldest one's range has no start); no start or stop leaves that side open.
std::vector<std::filesystem::path> SelectLogFiles(
    const std::filesystem::path& logFile, bool logFileExists,
    const std::vector<utils::LogBackup>& backups,
    std::optional<common::SystemClock::time_point> start,
    std::optional<common::SystemClock::time_point> stop);

// The upper bound of the archive.
inline constexpr std::uint64_t kMaxDiagnosticsArchive = 32ull * 1024 * 1024;

// How many of `sizes` (content sizes, newest first) go into an archive of at most `limit` bytes
// (compressed) beside a first member of `infoSize` bytes: the longest prefix that fits, counting
// the tar headers, padding and end, and what gzip may add to incompressible data.
std::size_t FilesThatFit(std::uint64_t infoSize, const std::vector<std::uint64_t>& sizes,
                         std::uint64_t limit);

// What curl is given for an upload of `fileName` to `location`.
struct UploadTarget {
  std::string url;                // with the name appended; credentials kept (they go on stdin)
  std::string shown;              // the location for records: no password
  bool tls = false;               // https, ftps
  std::vector<std::string> args;  // the scheme's own options
};
// Fails for a scheme other than ftp, ftps, http and https, for a location without a host and for
// one with blanks or control characters.
common::Result<UploadTarget> UploadTargetFor(std::string_view location, std::string_view fileName);
// `location` without its password, for records (the location itself when it cannot be read).
std::string ShownLocation(std::string_view location);

struct DiagnosticsTimings {
  // What one unit of retryInterval stands for, and the interval when the request has none.
  std::chrono::nanoseconds retryIntervalUnit = std::chrono::seconds(1);
  int defaultRetryInterval = 60;
  // curl: connecting, a transfer that stalls (below one byte a second), a whole try; the program
  // is killed half a minute after the last.
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds stallTime{60};
  std::chrono::seconds maxTime{1800};
};

struct DiagnosticsContext {
  std::string gatewayId;
  configs::GlobalConfig settings;
  std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes;
  // The log file; empty: there is none.
  std::filesystem::path logFile;
  // Where the archive is built (the state directory).
  std::filesystem::path workDir = ".";
  std::string version = "1.0.0";
  // Where curl is looked for (absolute entries only); its environment holds just these.
  std::string searchPath;
  // The system's trusted roots, beside ca_certificate.
  std::filesystem::path systemCaDir = "/etc/ssl/certs";
  std::uint64_t maxArchive = kMaxDiagnosticsArchive;
  DiagnosticsTimings timings;
  const utils::Logger* log = nullptr;  // null: the process logger
  common::WallClock clock;
};

class Diagnostics {
 public:
  // Sends its status notifications through `gateway`, which must outlive it.
  Diagnostics(DiagnosticsContext ctx, tarvo::v10::endpoint::VeltoGateway& gateway);
  // Stop().
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  common::Result<std::shared_ptr<tarvo::v10::firmware::GetDiagnosticsConfirmation>>
  OnGetDiagnostics(const tarvo::v10::firmware::GetDiagnosticsRequest& request);
  // "Uploading" from the answer to the end of the upload, else "Idle".
  tarvo::v10::firmware::DiagnosticsStatus Status() const;
  // Sends a DiagnosticsStatusNotification with `status` and waits for its answer; a record either
  // way.
  void Notify(std::string_view status);
  // Ends a running upload (a running curl is killed, the wait between tries ends), removes its
  // archive and joins the thread. Idempotent.
  void Stop();

 private:
  struct Job;
  void upload(const Job& job, std::stop_token stop);
  common::Result<std::uint64_t> buildArchive(const Job& job, const std::filesystem::path& out);
  std::string infoText(const Job& job) const;
  common::Result<void> runCurl(const UploadTarget& target, const std::filesystem::path& archive,
                               std::stop_token stop) const;
  void finish();
  const utils::Logger& log() const;

  DiagnosticsContext ctx_;
  tarvo::v10::endpoint::VeltoGateway& gateway_;
  mutable common::concurrency::Mutex mu_;
  bool uploading_ GW_GUARDED_BY(mu_) = false;
  // Declared last: stopped and joined first.
  common::concurrency::OnDemandThread thread_{"cc-diagnostics"};
};

}  // namespace gateway
