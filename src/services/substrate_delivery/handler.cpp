/*
 * Polls the PLC's request-status node for a final value, builds the service errors and texts that
 * go with it, and supplies simulated answers for test mode. A failed wait comes back inside the
 * StatusAnswer, so a caller has to look at both Status and Err. TestModeState keeps one simulated
 * gate: SetGateState starts a request and updateStatus moves it from code to code.
 */
#include "services/substrate_delivery/handler.hpp"

#include <thread>

#include "common/clock.hpp"

namespace substrate_delivery {

std::string Error::Text() const {
  return fmt::format("Code: {}, \nMessage: {}", Code, Message);
}

common::Error ServiceError(int code, std::string_view message) {
  Error e{code, std::string(message), std::nullopt};
  // The text is built before e is moved into the detail, since its message cannot be relied on
  // afterwards.
  std::string text = e.Text();
  return common::Error::WithDetail(std::move(text), std::move(e));
}

void SleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

StatusAnswer listenStatusResponse(plc::NodeAccess& oc, std::string_view node,
                                  const PollTimings& timings, const Sleeper& sleep,
                                  const utils::Logger& log) {
  // Stays 0 when timings.reads is zero and the node is not read at all.
  std::uint16_t last = 0;
  for (int i = 0; i < timings.reads; ++i) {
    auto value = oc.ReadValue(node);
    if (!value) {
      return {kCodeStatusReadFailure, Error{kCodeReadFailure, std::string(kReadFailure), {}}};
    }
    const auto* status = std::get_if<std::uint16_t>(&value.value());
    if (status == nullptr) {
      log.WithField("node", node)
          .Warnf("request status node holds a value of type {}, expected UInt16",
                 plc::TypeName(value.value()));
      return {kCodeStatusReadFailure, Error{kCodeReadFailure, std::string(kReadFailure), {}}};
    }
    last = *status;
    // 0, 10 and 20 keep the wait going; 30, 40, 90 or another higher value ends it.
    if (last > kStatusInProgress) return {last, std::nullopt};
    // Also runs after the last read, so the default 5 reads at 1000 ms take about five seconds
    // before giving up.
    sleep(timings.interval);
  }
  return {last, Error{last, std::string(kNoResponse), {}}};
}

common::Result<std::string> getValue(std::string_view key, const std::vector<Parameter>& arr) {
  for (const Parameter& p : arr) {
    // With duplicate keys the first one wins.
    if (p.Key == key) return p.Value;
  }
  return common::Error("key not found");
}

// Code 10 has no text of its own and gives gateStateUnknown, as do codes 0, 20 and 30 with a
// request type other than 0 or 40.
std::string getGateStateMessage(std::int16_t requestType, std::uint16_t code) {
  if (requestType == 0 && (code == kStatusDone || code == kStatusIdle)) return "gateIsClosed";
  if (requestType == 40 && (code == kStatusDone || code == kStatusIdle)) return "gateIsOpen";
  if (code == kStatusInProgress && requestType == 0) return "gateIsClosing";
  if (code == kStatusInProgress && requestType == 40) return "gateIsOpening";
  if (code == kStatusRejected) return "gateRequestRejected";
  if (code == kStatusNoGates) return "noGatesAvailable";
  return "gateStateUnknown";
}

TestModeState::TestModeState(SeedSource seed) : seed_(std::move(seed)) {
  if (!seed_) {
    seed_ = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            common::SystemClock::now().time_since_epoch())
                                            .count());
    };
  }
  rng_.seed(seed_());
}

std::int16_t TestModeState::getFakeStorageTypeId() {
  common::concurrency::MutexLock lock(mu_);
  rng_.seed(seed_());
  return static_cast<std::int16_t>(std::uniform_int_distribution<int>(1, 4)(rng_));
}

std::int16_t TestModeState::getFakeStorageLevel(double threshold) {
  common::concurrency::MutexLock lock(mu_);
  rng_.seed(seed_());
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  // With threshold 0.9, a draw of 0.42 leads to 1 to 80 and a draw of 0.95 to 81 to 100.
  if (r < threshold)
    return static_cast<std::int16_t>(std::uniform_int_distribution<int>(1, 80)(rng_));
  return static_cast<std::int16_t>(std::uniform_int_distribution<int>(81, 100)(rng_));
}

GateStatus TestModeState::updateStatus() {
  static constexpr int kCodes[] = {10, 20, 30, 40};
  common::concurrency::MutexLock lock(mu_);
  std::uniform_int_distribution<int> pick(0, 3);
  // lastCode_ starts at 0, which is not in the table, so the first draw is accepted; later a
  // repeated code is drawn again until it differs.
  int code = kCodes[pick(rng_)];
  while (code == lastCode_) code = kCodes[pick(rng_)];
  lastCode_ = code;
  testGateState_.Code = code;
  testGateState_.Message =
      getGateStateMessage(testGateState_.RequestType, static_cast<std::uint16_t>(code));
  return testGateState_;
}

void TestModeState::SetGateState(GateStatus state) {
  common::concurrency::MutexLock lock(mu_);
  testGateState_ = std::move(state);
}

GateStatus TestModeState::GetGateState() const {
  common::concurrency::MutexLock lock(mu_);
  return testGateState_;
}

}  // namespace substrate_delivery
