#include "utils/error_report.hpp"

#include <date/date.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/clock.hpp"

namespace utils {

using json = nlohmann::json;

common::Result<Dsn> ParseDsn(std::string_view text) {
  auto fail = [&](std::string_view why) { return common::Errorf("invalid DSN: {}", why); };
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  d.Scheme = std::string(text.substr(0, sep));
  if (d.Scheme != "http" && d.Scheme != "https") return fail("the scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return fail("no public key");
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  d.PublicKey = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.SecretKey = std::string(user.substr(colon + 1));
  if (d.PublicKey.empty()) return fail("empty public key");
  auto slash = rest.find('/');
  std::string_view hostPort = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    d.Host = std::string(hostPort.substr(0, close + 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid host");
      d.Port = std::string(after.substr(1));
    }
  } else {
    auto c = hostPort.rfind(':');
    d.Host = std::string(hostPort.substr(0, c));
    if (c != std::string_view::npos) d.Port = std::string(hostPort.substr(c + 1));
  }
  if (d.Host.empty() || d.Host == "[]") return fail("empty host");
  for (char c : d.Port) {
    if (c < '0' || c > '9') return fail("invalid port");
  }
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  if (path.empty() || last == std::string_view::npos) return fail("empty project id");
  d.ProjectId = std::string(path.substr(last + 1));
  d.Path = std::string(path.substr(0, last));
  if (d.ProjectId.empty()) return fail("empty project id");
  return d;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = Scheme + "://" + Host;
  if (!Port.empty()) url += ":" + Port;
  return url + Path + "/api/" + ProjectId + "/envelope/";
}

std::string Dsn::AuthHeader() const {
  std::string h =
      "Sentry sentry_version=7, sentry_client=velto-substrate-delivery/1.0.0, sentry_key=" +
      PublicKey;
  if (!SecretKey.empty()) h += ", sentry_secret=" + SecretKey;
  return h;
}

std::string_view ReportLevel(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    default:
      return "debug";
  }
}

namespace {

std::string isoTime(common::SystemClock::time_point t) {
  return date::format("%FT%TZ", date::floor<std::chrono::microseconds>(t));
}

}  // namespace

std::string BuildEnvelope(const ErrorReportOptions& options, const Record& record,
                          std::string_view eventId, common::SystemClock::time_point sentAt) {
  json extra = json::object();
  for (const auto& [k, v] : record.fields) extra[k] = v;
  json tags = json::object();
  for (const auto& [k, v] : options.Tags) tags[k] = v;
  json event = {
      {"event_id", eventId},
      {"timestamp", isoTime(record.time)},
      {"platform", "native"},
      {"level", ReportLevel(record.level)},
      {"logger", "velto-substrate-delivery"},
      {"message", {{"formatted", record.message}}},
      {"server_name", options.ServerName},
      {"release", options.Release},
      {"environment", options.Environment},
      {"tags", tags},
      {"extra", extra},
      {"sdk", {{"name", "velto-substrate-delivery"}, {"version", "1.0.0"}}},
  };
  constexpr auto replace = json::error_handler_t::replace;
  std::string payload = event.dump(-1, ' ', false, replace);
  json header = {{"event_id", eventId}, {"sent_at", isoTime(sentAt)}};
  json item = {{"type", "event"}, {"length", payload.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

common::Result<std::unique_ptr<ErrorReporter>> ErrorReporter::Make(ErrorReportOptions options,
                                                                   ErrorReportTimings timings,
                                                                   Poster poster) {
  std::optional<Dsn> dsn;
  if (!options.DsnText.empty()) {
    GW_TRY(parsed, ParseDsn(options.DsnText));
    dsn = std::move(parsed);
  }
  if (dsn && !poster) throw std::invalid_argument("error reports need a poster");
  return std::unique_ptr<ErrorReporter>(
      new ErrorReporter(std::move(options), std::move(dsn), timings, std::move(poster)));
}

ErrorReporter::ErrorReporter(ErrorReportOptions options, std::optional<Dsn> dsn,
                             ErrorReportTimings timings, Poster poster)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      timings_(timings),
      poster_(std::move(poster)),
      random_(std::random_device{}()),
      sender_("err-report", timings_.queueCapacity) {}

ErrorReporter::~ErrorReporter() {
  // Reports still queued are dropped.
  sender_.Stop();
}

bool ErrorReporter::Capture(const Record& record) {
  if (!dsn_) return false;
  // Counted before it is queued, so that Flush never sees it neither queued nor counted.
  unsent_.Add();
  if (!sender_.Post([this, record] {
        send(record);
        unsent_.Done();
      })) {
    unsent_.Done();
    ++dropped_;
    return false;
  }
  return true;
}

bool ErrorReporter::Flush(std::chrono::milliseconds timeout) {
  return unsent_.WaitFor(timeout);
}

std::uint64_t ErrorReporter::Dropped() const {
  return dropped_.load();
}
std::uint64_t ErrorReporter::Sent() const {
  return sent_.load();
}
std::uint64_t ErrorReporter::Failed() const {
  return failed_.load();
}

void ErrorReporter::send(const Record& record) {
  const utils::HttpHeaders headers = {{"Content-Type", "application/x-sentry-envelope"},
                                      {"X-Sentry-Auth", dsn_->AuthHeader()}};
  const std::string eventId = fmt::format("{:016x}{:016x}", random_(), random_());
  auto answer = poster_(dsn_->EnvelopeUrl(), headers,
                        BuildEnvelope(options_, record, eventId, common::SystemClock::now()),
                        timings_.requestTimeout);
  bool ok = answer && answer.value().Status >= 200 && answer.value().Status < 300;
  ++(ok ? sent_ : failed_);
}

common::Result<void> ErrorReportHook::Fire(const Record& record) {
  reporter_->Capture(record);
  if (record.level <= Level::Fatal) reporter_->Flush(reporter_->Timings().fatalFlush);
  return common::Ok();
}

namespace {
common::concurrency::Mutex processReporterMu;
std::shared_ptr<ErrorReporter> processReporter GW_GUARDED_BY(processReporterMu);
}  // namespace

std::shared_ptr<ErrorReporter> ProcessErrorReporter() {
  common::concurrency::MutexLock lock(processReporterMu);
  return processReporter;
}

void SetProcessErrorReporter(std::shared_ptr<ErrorReporter> reporter) {
  common::concurrency::MutexLock lock(processReporterMu);
  processReporter = std::move(reporter);
}

void CaptureError(const common::Error& error) {
  if (auto r = ProcessErrorReporter()) {
    r->Capture(Record{common::SystemClock::now(), Level::Error, CapValue(error.Text()), {}});
  }
}

}  // namespace utils
