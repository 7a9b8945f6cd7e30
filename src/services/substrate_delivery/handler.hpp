#pragma once
// The request handshake with the PLC and its vocabulary. Every service the control centre asks
// for is one exchange over a request-status node (UInt16): the gateway writes the parameters and
// sets the status to 10; the PLC answers 20 (in progress) and then a final value: 30 done,
// 40 rejected, 90 no gates available. Any value above 20 is final.
//
// Also here: the service error record with its codes, the result record of a process-status
// query, the gate-state texts and the answers the services give in test mode (no PLC).
//
// Thread-safety: the free functions may run on any thread (listenStatusResponse blocks it for up
// to the poll time); TestModeState may be shared by any number of threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "plc/node_access.hpp"
#include "tarvo/v10/core/messages.hpp"
#include "utils/logger.hpp"

namespace substrate_delivery {

// Request-status values.
inline constexpr std::uint16_t kStatusIdle = 0;
inline constexpr std::uint16_t kStatusRequest = 10;
inline constexpr std::uint16_t kStatusInProgress = 20;
inline constexpr std::uint16_t kStatusDone = 30;
inline constexpr std::uint16_t kStatusRejected = 40;
inline constexpr std::uint16_t kStatusNoGates = 90;

// Codes of the service error beside the request statuses.
inline constexpr int kCodeReadFailure = 9001;
inline constexpr int kCodeWriteFailure = 9003;
inline constexpr int kCodeParameter = 9005;
inline constexpr int kCodeStatusReadFailure = 9999;

inline constexpr std::string_view kReadFailure = "read failure";
inline constexpr std::string_view kWriteFailure = "write failure";
inline constexpr std::string_view kNoResponse = "control system did not respond";
inline constexpr std::string_view kStillInProgress = "control system still in progress";
inline constexpr std::string_view kRejectedByPlc = "control system rejected the request";

// The error of a service operation: a PLC request status or one of the codes above, and a fixed
// text. Callers find it on a common::Error with err.As<substrate_delivery::Error>().
struct Error {
  int Code = 0;
  std::string Message;
  std::optional<common::Error> Raw;  // an underlying error; the services leave it empty

  // "Code: <code>, \nMessage: <message>".
  std::string Text() const;
};

// A common::Error carrying Error{code, message} as its detail, with its text form as text.
common::Error ServiceError(int code, std::string_view message);

// The state of a gate or manure-station request, as a process-status query reports it.
struct GateStatus {
  int Code = 0;                  // the request status read
  std::int16_t RequestType = 0;  // 0 close, 40 open
  std::int16_t Gate = 0;
  std::string Message;  // getGateStateMessage(RequestType, Code)
  bool operator==(const GateStatus&) const = default;
};

using Parameter = tarvo::v10::core::Parameter;

// How the wait for the PLC's answer paces itself; tests shrink or replace the sleep.
struct PollTimings {
  std::chrono::milliseconds interval{1000};
  int reads = 5;
};
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// std::this_thread::sleep_for.
void SleepFor(std::chrono::milliseconds d);

struct StatusAnswer {
  std::uint16_t Status = 0;
  std::optional<Error> Err;
};

// Reads `node` up to `timings.reads` times, `timings.interval` apart, until it holds a value above
// 20, and returns that value without error. A failed read ends the wait at once with 9999 and
// Error{9001, "read failure"}; so does a value that is not a UInt16 (with a warning naming its
// type). Without a final answer: the last value read and Error{that value, "control system did
// not respond"}.
StatusAnswer listenStatusResponse(plc::NodeAccess& oc, std::string_view node,
                                  const PollTimings& timings, const Sleeper& sleep,
                                  const utils::Logger& log);

// The value of the first parameter named `key`; otherwise the error "key not found".
common::Result<std::string> getValue(std::string_view key, const std::vector<Parameter>& arr);

// "gateIsClosed", "gateIsOpen", "gateIsClosing", "gateIsOpening", "gateRequestRejected",
// "noGatesAvailable" or "gateStateUnknown".
std::string getGateStateMessage(std::int16_t requestType, std::uint16_t code);

// The simulated answers of test mode and the simulated gate they share. One pseudo-random
// generator serves all draws; storage answers reseed it from the seed source (by default the
// current time in nanoseconds since 1970) before drawing. Gate state, last code and generator are
// changed under one lock.
class TestModeState {
 public:
  using SeedSource = std::function<std::uint64_t()>;
  explicit TestModeState(SeedSource seed = {});

  // 1 to 4.
  std::int16_t getFakeStorageTypeId();
  // 1 to 80 when a uniform draw from [0, 1) is below `threshold`, otherwise 81 to 100.
  std::int16_t getFakeStorageLevel(double threshold);
  // Moves the simulated gate to a code drawn from 10, 20, 30 and 40 that differs from the last
  // one, and returns its state.
  GateStatus updateStatus();
  // Starts a simulated gate request.
  void SetGateState(GateStatus state);
  GateStatus GetGateState() const;

 private:
  SeedSource seed_;
  mutable common::concurrency::Mutex mu_;
  std::mt19937_64 rng_ GW_GUARDED_BY(mu_);
  GateStatus testGateState_ GW_GUARDED_BY(mu_);
  int lastCode_ GW_GUARDED_BY(mu_) = 0;
};

}  // namespace substrate_delivery

template <>
struct fmt::formatter<substrate_delivery::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const substrate_delivery::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
