#pragma once
// Trace upload to the maker's cloud API: every point is POSTed on its own request, as a JSON array
// of one point, to <connection string>/livedata/<client id>/values with a bearer token. Uploads
// are best effort: failures are logged and the point is lost; nothing is retried or stored.
//
// InfluxDbTrace does not wait for the network: it stamps the point, queues it and returns. A
// sender thread ("trace-upload"), which exists only while points wait, uploads the queued points
// in order, each with its own time-out (10 s), so a slow or silent API never holds back a service
// exchange with the PLC. The queue is bounded; when it is full the new point is dropped (counted,
// and logged). With trace mode off nothing is queued and no thread runs.
//
// Thread-safety: every method may be called from any thread at any time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clouds/velto/trace.hpp"
#include "common/clock.hpp"
#include "common/concurrency/on_demand_thread.hpp"
#include "common/concurrency/wait_group.hpp"
#include "common/result.hpp"
#include "configs/settings.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"

namespace clouds::velto {

struct ApiSettings {
  bool TraceMode = false;
  std::string ConnectionString;  // the API's base URL, without a trailing slash
  std::string ClientId;
  std::string Token;

  static ApiSettings From(const configs::GlobalConfig& config);
};

struct UploadTimings {
  std::chrono::milliseconds requestTimeout{10000};
  std::size_t queueCapacity = 256;  // at least 1
};

// Sends one request: the response, whatever its status, or a transport error.
using Poster = utils::Poster;

// The request body: a JSON array of the points, each an object with the keys measurement (left
// out when empty), time, value, tagkey, tagvalue and tags (left out when empty, keys ascending);
// whole numbers without a fraction (30, not 30.0). Fails for a value that is not finite.
common::Result<std::string> EncodePoints(const std::vector<IPoint>& points);

// Whether a 200 answer reports a refused upload: the body is a JSON array whose first element has
// "success" false or absent. A body that does not decode as an array of such records counts as an
// empty array, so it is not a refusal.
bool RefusedByApi(std::string_view body);

class VeltoApi final : public Tracer {
 public:
  // `log` receives the records; `poster` sends the uploads (utils::HttpPoster(loop) in the
  // process) and is needed with trace mode on (else std::invalid_argument); the default clock is
  // the system clock.
  VeltoApi(ApiSettings settings, const utils::Logger& log, UploadTimings timings = {},
           Poster poster = {}, common::WallClock clock = {});
  // Stops the sender after the upload in progress; points still queued are dropped.
  ~VeltoApi() override;
  VeltoApi(const VeltoApi&) = delete;
  VeltoApi& operator=(const VeltoApi&) = delete;

  // With trace mode on: stamps the point with getTimestamp and queues its upload.
  void InfluxDbTrace(const Trace& trace, std::string_view traceParam, std::string_view direction,
                     double value, std::string_view errorMessage = {}) override;

  // Uploads `points` on the calling thread and logs the outcome.
  void SendGatewayDataToVeltoApi(const std::vector<IPoint>& points) const;

  // Waits until every queued point has been handled; false on time-out.
  bool Flush(std::chrono::milliseconds timeout);
  std::uint64_t Dropped() const;

 private:
  ApiSettings settings_;
  const utils::Logger& log_;
  UploadTimings timings_;
  Poster poster_;
  common::WallClock clock_;
  // Counts the points queued and not yet handled (queued or being uploaded).
  common::concurrency::WaitGroup unsent_;
  std::atomic<std::uint64_t> dropped_{0};
  // Last: its work uses the members above.
  common::concurrency::OnDemandThread sender_;
};

}  // namespace clouds::velto
