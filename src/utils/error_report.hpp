#pragma once
// Error reports to the error-tracking service over its public HTTP envelope protocol. The DSN
// (scheme://public_key[:secret]@host[:port][/path]/project_id) names the endpoint and the key.
// Reports are queued and sent in the background, on a thread ("err-report") that exists only while
// reports wait: logging never waits for the network, and a full queue drops reports (counted).
// Without a DSN nothing is sent.
// Thread-safety: Capture, Flush and the counters may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "common/clock.hpp"
#include "common/concurrency/on_demand_thread.hpp"
#include "common/concurrency/wait_group.hpp"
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
  std::size_t queueCapacity = 100;  // at least 1
  std::chrono::milliseconds requestTimeout{10000};
  // How long a fatal or panic record waits for its report to leave before the process ends.
  std::chrono::milliseconds fatalFlush{2000};
};

// The event for a record: "fatal" for panic and fatal records, "error", "warning", ...
std::string_view ReportLevel(Level level);
// The envelope body for one record (header line, item header line, event line).
std::string BuildEnvelope(const ErrorReportOptions& options, const Record& record,
                          std::string_view eventId, common::SystemClock::time_point sentAt);

class ErrorReporter {
 public:
  // Fails for a DSN that cannot be parsed; an empty DSN gives a reporter that sends nothing.
  // With a DSN, `poster` sends the envelopes (utils::HttpPoster(loop) in the process); throws
  // std::invalid_argument without one.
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
  // Sends one report; on the sender's thread.
  void send(const Record& record);

  ErrorReportOptions options_;
  std::optional<Dsn> dsn_;
  ErrorReportTimings timings_;
  Poster poster_;
  // The event ids; used by the sender only, one report at a time.
  std::mt19937_64 random_;
  // Counts the reports captured and not yet handled (queued or being sent).
  common::concurrency::WaitGroup unsent_;
  std::atomic<std::uint64_t> sent_{0}, failed_{0}, dropped_{0};
  // Last: its work uses the members above.
  common::concurrency::OnDemandThread sender_;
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
// without a DSN), its text cut as records cut their messages (CapValue).
void CaptureError(const common::Error& error);

}  // namespace utils
