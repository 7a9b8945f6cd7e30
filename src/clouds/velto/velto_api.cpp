/*
 * Turns trace points into JSON and posts them to the API from a sender thread, logging what goes
 * wrong. InfluxDbTrace stamps a point on the caller's thread and queues it; the queued work calls
 * SendGatewayDataToVeltoApi, which encodes the point, posts it and judges the answer by its status
 * and then its body. unsent_ ties the two sides together: a point is added before it is queued and
 * taken off once its upload is over or a full queue has turned it away, and Flush waits on that
 * count.
 */
#include "clouds/velto/velto_api.hpp"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/clock.hpp"

namespace clouds::velto {

namespace {

using ordered_json = nlohmann::ordered_json;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is defined only for EOF and unsigned char values, so a char that may be
    // negative in non-ASCII text is cast first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "404 Not Found"; the code alone when it has no standard reason phrase.
std::string statusLine(unsigned status) {
  namespace http = boost::beast::http;
  auto code = http::int_to_status(status);
  if (code == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(code)));
}

}  // namespace

// The values are matched to the fields of ApiSettings by position. Three of them are strings, so a
// changed field order would still compile and send, say, the token as the client id.
ApiSettings ApiSettings::From(const configs::GlobalConfig& config) {
  return ApiSettings{config.TraceMode, config.VeltoApiConnectionString, config.VeltoClientId,
                     config.VeltoApiToken};
}

common::Result<std::string> EncodePoints(const std::vector<IPoint>& points) {
  ordered_json body = ordered_json::array();
  for (const IPoint& p : points) {
    // JSON has no form for NaN or infinity, and the library would write null in their place. One
    // such value fails the whole batch.
    if (!std::isfinite(p.Value)) return common::Errorf("json: unsupported value: {}", p.Value);
    ordered_json o = ordered_json::object();
    if (!p.Measurement.empty()) o["measurement"] = p.Measurement;
    o["time"] = p.Time;
    // Whole numbers go out as integers so that 30 is not written as 30.0.
    if (std::trunc(p.Value) == p.Value && std::fabs(p.Value) < 9007199254740992.0) {
      // The bound is 2^53, up to which a double holds every whole number exactly, so the cast
      // neither overflows nor loses digits. 30.5 takes the other branch.
      o["value"] = static_cast<std::int64_t>(p.Value);
    } else {
      o["value"] = p.Value;
    }
    o["tagkey"] = p.TagKey;
    o["tagvalue"] = p.TagValue;
    if (!p.Tags.empty()) {
      ordered_json tags = ordered_json::object();
      for (const auto& [k, v] : p.Tags) tags[k] = v;  // std::map: ascending keys
      o["tags"] = std::move(tags);
    }
    body.push_back(std::move(o));
  }
  // Bytes that are not valid UTF-8, as an error message may hold, become the replacement
  // character; the default handler would throw instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first element decides, but the others must decode too: [{"success":true},{"success":false}]
// is no refusal, [null] is one, and [{"success":false},5] is none because the 5 does not decode.
bool RefusedByApi(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return false;
  bool firstSuccess = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    bool success = false;
    if (e.is_object()) {
      const nlohmann::json* field = nullptr;
      auto exact = e.find("success");
      if (exact != e.end()) {
        field = &*exact;
      } else {
        // A key in another case, such as "Success", counts only when the exact one is absent.
        for (auto it = e.begin(); it != e.end(); ++it) {
          if (equalsIgnoringCase(it.key(), "success")) {
            field = &it.value();
            break;
          }
        }
      }
      if (field != nullptr) {
        if (field->is_boolean()) {
          success = field->get<bool>();
        } else if (!field->is_null()) {
          return false;  // does not decode
        }
      }
    } else if (!e.is_null()) {
      return false;  // does not decode
    }
    if (i == 0) firstSuccess = success;
  }
  return !firstSuccess;
}

VeltoApi::VeltoApi(ApiSettings settings, const utils::Logger& log, UploadTimings timings,
                   Poster poster, common::WallClock clock)
    : settings_(std::move(settings)),
      log_(log),
      timings_(timings),
      poster_(std::move(poster)),
      clock_(std::move(clock)),
      sender_("trace-upload", timings_.queueCapacity) {
  // The parameters have been moved from by now, so the test reads the members.
  if (settings_.TraceMode && !poster_) throw std::invalid_argument("trace uploads need a poster");
}

VeltoApi::~VeltoApi() {
  // After the upload in progress; points still queued are dropped.
  sender_.Stop();
}

void VeltoApi::InfluxDbTrace(const Trace& trace, std::string_view traceParam,
                             std::string_view direction, double value,
                             std::string_view errorMessage) {
  if (!settings_.TraceMode) return;
  IPoint point = MakePoint(trace, traceParam, direction, value, errorMessage,
                           getTimestamp(std::chrono::seconds(0), clock_.Now(), log_));
  // Counted before it is queued, so that Flush never sees it neither queued nor counted.
  unsent_.Add();
  if (sender_.Post([this, point = std::move(point)] {
        SendGatewayDataToVeltoApi({point});
        unsent_.Done();
      })) {
    return;
  }
  // Takes back the Add above; otherwise Flush would wait for a point that no work will finish.
  unsent_.Done();
  ++dropped_;
  log_.WithField("message", "Velto-API")
      .Infof("trace upload queue full, point {} of {} dropped", traceParam, trace.traceName);
}

bool VeltoApi::Flush(std::chrono::milliseconds timeout) {
  return unsent_.WaitFor(timeout);
}

std::uint64_t VeltoApi::Dropped() const {
  return dropped_.load();
}

void VeltoApi::SendGatewayDataToVeltoApi(const std::vector<IPoint>& points) const {
  utils::Entry api = log_.WithField("message", "Velto-API");
  std::string url =
      fmt::format("{}/livedata/{}/values", settings_.ConnectionString, settings_.ClientId);
  auto body = EncodePoints(points);
  if (!body) {
    api.Infof("Error creating request: {}", body.error());
    return;
  }
  utils::HttpHeaders headers{{"Authorization", "Bearer " + settings_.Token},
                             {"Content-Type", "application/json"}};
  // A failure while reading the answer (its body included) arrives here as well: it is logged
  // like every other failed exchange and never ends the process.
  auto response = poster_(url, headers, body.value(), timings_.requestTimeout);
  if (!response) {
    api.Infof("Error creating request: {}", response.error());
    return;
  }
  // Any other status counts as a failure, 201 and 204 included.
  if (response.value().Status != 200) {
    api.Infof("Error sending data to Velto-API: {}", statusLine(response.value().Status));
    return;
  }
  if (RefusedByApi(response.value().Body)) {
    log_.Infof("Error sending data to Velto-API: {}", response.value().Body);
  }
}

}  // namespace clouds::velto
