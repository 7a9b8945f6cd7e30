#pragma once
// Error reports to the error-tracking service over its public HTTP envelope protocol. The DSN
// (scheme://public_key[:secret]@host[:port][/path]/project_id) names the endpoint and the key.
// Reports are queued and sent by a background thread: logging never waits for the network, and
// a full queue drops reports (counted). Without a DSN nothing is sent.
// Thread-safety: Capture, Flush and the counters may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"

namespace utils {

struct Dsn {
  std::string Scheme;
  std::string PublicKey;
  std::string SecretKey;
  std::string Host;  // with brackets for IPv6
  std::string Port;  // empty: the scheme's default
  std::string Path;  // between host and project id, without the trailing slash
  std::string ProjectId;

  // scheme://host[:port][path]/api/<project>/envelope/
  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader() const;
};

common::Result<Dsn> ParseDsn(std::string_view text);

struct ErrorReportOptions {
  std::string DsnText;
  std::string ServerName = "velto-substrate-delivery-service";
  std::string Release = "1.0.0";
  std::string Environment = "production";
  std::map<std::string, std::string> Tags;
};

struct ErrorReportTimings {
  std::size_t queueCapacity = 100;
  std::chrono::milliseconds requestTimeout{10000};
  // How long a fatal or panic record waits for its report to leave before the process ends.
  std::chrono::milliseconds fatalFlush{2000};
};

// Sends one envelope: returns the HTTP response or a transport error.
using Poster = std::function<common::Result<utils::HttpResponse>(
    const std::string& url, const utils::HttpHeaders& headers, const std::string& body,
    std::chrono::milliseconds timeout)>;

// The event for a record: "fatal" for panic and fatal records, "error", "warning", ...
std::string_view ReportLevel(Level level);
// The envelope body for one record (header line, item header line, event line).
std::string BuildEnvelope(const ErrorReportOptions& options, const Record& record,
                          std::string_view eventId, std::chrono::system_clock::time_point sentAt);

class ErrorReporter {
 public:
  // Fails for a DSN that cannot be parsed; an empty DSN gives a reporter that sends nothing.
  // The default poster is utils::HttpPost.
  static common::Result<std::unique_ptr<ErrorReporter>> Make(ErrorReportOptions options,
                                                             ErrorReportTimings timings = {},
                                                             Poster poster = {});
  // Stops the sender; reports still queued are dropped.
  ~ErrorReporter();
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  bool Enabled() const { return dsn_.has_value(); }
  // Queues a report; false when disabled or the queue is full (then counted as dropped).
  bool Capture(const Record& record);
  // Waits until every queued report has been handled; false on time-out.
  bool Flush(std::chrono::milliseconds timeout);
  const ErrorReportTimings& Timings() const { return timings_; }

  std::uint64_t Dropped() const;
  std::uint64_t Sent() const;    // answered with a 2xx status
  std::uint64_t Failed() const;  // transport errors and other statuses

 private:
  ErrorReporter(ErrorReportOptions options, std::optional<Dsn> dsn, ErrorReportTimings timings,
                Poster poster);
  void run(std::stop_token stop);

  ErrorReportOptions options_;
  std::optional<Dsn> dsn_;
  ErrorReportTimings timings_;
  Poster poster_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Record> queue_;
  bool busy_ = false;
  std::uint64_t dropped_ = 0, sent_ = 0, failed_ = 0;
  std::jthread sender_;
};

// Hands records at warning level and worse to a reporter; fatal and panic records wait briefly for
// their report to be sent, since the process ends right after.
class ErrorReportHook final : public Hook {
 public:
  explicit ErrorReportHook(std::shared_ptr<ErrorReporter> reporter)
      : reporter_(std::move(reporter)) {}
  bool Fires(Level level) const override { return level <= Level::Warning; }
  common::Result<void> Fire(const Record& record) override;

 private:
  std::shared_ptr<ErrorReporter> reporter_;
};

// The process-wide reporter, set by SetupLogger; null before.
std::shared_ptr<ErrorReporter> ProcessErrorReporter();
void SetProcessErrorReporter(std::shared_ptr<ErrorReporter> reporter);
// Reports `error` at error level through the process-wide reporter (nothing before SetupLogger or
// without a DSN).
void CaptureError(const common::Error& error);

}  // namespace utils
