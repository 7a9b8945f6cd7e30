// About a minute of faults around the gateway binary while the simulated PLC raises authorization,
// start and stop requests at random moments, some of them as fast flips (the PLC sees the
// gateway's 30 or 40 and at once resets to 0 and raises the next request). A driver injects one
// fault at a time, at random: the OPC UA link cut, stalled for shorter and for longer than the
// OPC UA request time-out (10 s), the PLC's server restarted with and without its state, the
// gateway killed (SIGKILL) and started again, the control centre gone for a while. The test is
// the gateway's supervisor: whenever the process ends (killed, or on its own after a fatal record,
// as the keep-alive's failed read during a fault does) it is started again a second later.
//
// After the faults stop, every request the PLC still holds ends in 30 or 40 within 30 s of the
// moment the last fault's effects are over, none is served twice (at most one Authorize,
// StartTransaction or StopTransaction, by distinct unique ids at the control centre, per
// request's idTag), and the gateway runs. A fault's effects are over at its end, except for the
// control centre's outage: the answer to the request in flight is lost with the link, and that
// request (with those queued behind it) waits for the link's return and then its full request
// time-out (see recoveredAt). A request wiped by a restart without state is no longer the
// gateway's to answer: it is counted apart (and still served at most once).
//
// The schedule is drawn from a seed: GW_CHAOS_SEED, or the clock; it is printed at the start and
// with every failure. The binary runs with its production timings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "peers/cc_sim.hpp"
#include "peers/fault_relay.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"
#include "system/plc_requests.hpp"
#include "system/shared_peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::PlcRule;
using peers::PlcStep;
using peers::PlcValue;
using systest::Gateway;
// The PLC simulator stamps the values written to it with the wall clock.
using Clock = std::chrono::system_clock;
using Ms = std::chrono::milliseconds;

const std::string kUser = "GW-CHAOS";
const std::string kPassword = "pw-chaos";
constexpr auto kFaultTime = 60s;
// From the moment the last fault's effects are over until every request has ended.
constexpr auto kSettleTime = 30s;
// A supervisor's pause before it starts the process again (systemd's unit waits 5 s).
constexpr auto kRestartDelay = 1s;

// The binary's own timings (its defaults) that decide how long the control centre's outage
// lasts for a request: the transport's first reconnection wait (its minimum plus at most the
// random range), the connect task's retry period and the dispatcher's answer time-out.
constexpr auto kBackOffMinimum = 10s;
constexpr auto kBackOffRandomRange = 15s;
constexpr auto kConnectRetry = 15s;
constexpr auto kRequestTimeout = 30s;
// How long the control centre stays away: less than the first reconnection wait, so that the
// transport's first attempt finds it back (a failed attempt would double the next wait).
constexpr int kCcDownMinMs = 1000;
constexpr int kCcDownMaxMs = 8000;
static_assert(std::chrono::milliseconds(kCcDownMaxMs) < kBackOffMinimum);

struct KindInfo {
  const char* name;
  const std::string& status;
  const std::string& idTag;
  const char* action;
  const char* tagPrefix;
};
const KindInfo kKinds[] = {
    {"authorization", systest::kAuthStatus, systest::kAuthIdTag, "Authorize", "AUTH-"},
    {"start", systest::kStartStatus, systest::kStartIdTag, "StartTransaction", "START-"},
    {"stop", systest::kStopStatus, systest::kStopIdTag, "StopTransaction", "STOP-"},
};
constexpr int kKindCount = 3;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Ms uniformMs(std::mt19937_64& rng, int lo, int hi) {
  return Ms(std::uniform_int_distribution<int>(lo, hi)(rng));
}

// One request the PLC raised (or prepared as a fast flip, to be raised by the PLC itself the
// moment the gateway answers the request before it).
struct Request {
  int kind = 0;
  std::string tag;
  std::vector<std::pair<std::string, PlcValue>> data;  // request data, without the status
  bool fastFlip = false;
  std::optional<Clock::time_point> raised;  // none: a fast flip that never came
  std::optional<Clock::time_point> settled;
  int outcome = 0;            // 30 or 40
  bool wiped = false;         // lost in a restart of the PLC without its state while still open
  std::vector<int> statuses;  // what the gateway wrote while the request was open

  bool Live() const { return raised && !wiped; }
};

// The PLC's side: raises requests of each kind one at a time at random moments, watches the
// gateway's answers, resets to 0 after a final answer and raises the next request later; some
// requests follow their predecessor as a fast flip, run by a script rule in the simulator. Runs
// on its own thread ("plc-driver"), joined by the destructor.
class PlcDriver {
 public:
  PlcDriver(peers::PlcSim& plc, std::uint64_t seed) : plc_(plc), rng_(seed) {
    const auto now = Clock::now();
    for (auto& k : kinds_) k.nextRaise = now + uniformMs(rng_, 0, 2000);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    ::pthread_setname_np(thread_.native_handle(), "plc-driver");
  }
  ~PlcDriver() {
    thread_.request_stop();
    thread_.join();
  }

  // No new requests from now on (fast flips already scripted may still come).
  void StopRaising() {
    std::lock_guard lock(mutex_);
    raising_ = false;
  }

  // Around a restart of the PLC without its state: before it, the fast-flip rules go and every
  // open request is counted as wiped; after it, a kind that lost an open request stays quiet until
  // the gateway has written a final status to that node (its exchange for the lost request has
  // ended), the gateway was started again, or 10 s passed: a new request raised at once could take
  // the answer meant for the lost one, which the handshake cannot tell apart.
  void BeginWipe() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    plc_.ClearScripts();
    processWrites();
    for (int k = 0; k < kKindCount; ++k) {
      auto& state = kinds_[k];
      if (state.flip) {
        requests_[*state.flip].raised.reset();
        state.flip.reset();
      }
      if (state.live) {
        requests_[*state.live].wiped = true;
        state.live.reset();
        state.lostOpen = true;
      }
      state.resetDone = true;
    }
  }
  void EndWipe() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& state : kinds_) {
      if (state.lostOpen) state.quietUntil = now + 10s;
      state.lostOpen = false;
      state.nextRaise = std::max(state.nextRaise, now);
    }
    paused_ = false;
  }
  void GatewayStarted() {
    std::lock_guard lock(mutex_);
    for (auto& state : kinds_) state.quietUntil = {};
  }

  bool AllSettled() {
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_)
      if (r.Live() && !r.settled) return false;
    return true;
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int StrayWrites() {
    std::lock_guard lock(mutex_);
    return stray_;
  }
  std::string Error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  struct KindState {
    std::optional<std::size_t> live;  // the open request
    std::optional<std::size_t> flip;  // the fast flip scripted to follow it
    Clock::time_point resetAt{};
    bool resetDone = true;
    Clock::time_point nextRaise{};
    Clock::time_point quietUntil{};
    bool lostOpen = false;
  };

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        try {
          step();
        } catch (const std::exception& e) {
          // The simulator failed a command: the test reports it at the end.
          if (error_.empty()) error_ = e.what();
        }
      }
      std::this_thread::sleep_for(25ms);
    }
  }

  void step() {
    processWrites();
    if (paused_) return;
    const auto now = Clock::now();
    for (int k = 0; k < kKindCount; ++k) {
      auto& state = kinds_[k];
      if (state.live || state.flip) continue;
      if (!state.resetDone && now >= state.resetAt) {
        plc_.Set(kKinds[k].status, PlcValue::UInt16(0));
        state.resetDone = true;
      }
      if (raising_ && state.resetDone && now >= state.nextRaise && now >= state.quietUntil)
        raise(k);
    }
  }

  std::size_t newRequest(int k, bool fastFlip) {
    Request r;
    r.kind = k;
    r.tag = kKinds[k].tagPrefix + std::to_string(++counter_);
    r.fastFlip = fastFlip;
    r.data.emplace_back(kKinds[k].idTag, PlcValue::String(r.tag));
    if (k == 1) {
      r.data.emplace_back(systest::kStartDevice,
                          PlcValue::Int32(std::uniform_int_distribution<int>(1, 4)(rng_)));
      r.data.emplace_back(systest::kStartMeter,
                          PlcValue::UInt32(static_cast<std::uint32_t>(
                              std::uniform_int_distribution<int>(0, 1 << 30)(rng_))));
    } else if (k == 2) {
      r.data.emplace_back(systest::kStopMeter,
                          PlcValue::UInt32(static_cast<std::uint32_t>(
                              std::uniform_int_distribution<int>(0, 1 << 30)(rng_))));
      r.data.emplace_back(systest::kStopTransaction,
                          PlcValue::Int32(std::uniform_int_distribution<int>(1, 1 << 20)(rng_)));
    }
    requests_.push_back(std::move(r));
    return requests_.size() - 1;
  }

  void raise(int k) {
    auto& state = kinds_[k];
    const std::size_t i = newRequest(k, false);
    auto values = requests_[i].data;
    values.emplace_back(kKinds[k].status, PlcValue::UInt16(10));
    requests_[i].raised = Clock::now();
    plc_.Set(values);
    state.live = i;
    // Two requests in five are followed by a fast flip.
    if (std::uniform_int_distribution<int>(0, 4)(rng_) < 2) {
      const std::size_t f = newRequest(k, true);
      PlcRule rule;
      rule.node = kKinds[k].status;
      rule.on = {30, 40};
      rule.times = 1;
      rule.steps.push_back(PlcStep::Status(0, 0));
      for (const auto& [node, value] : requests_[f].data)
        rule.steps.push_back(PlcStep::Set(0, node, value));
      rule.steps.push_back(PlcStep::Status(0, 10));
      plc_.Script(rule);
      state.flip = f;
    }
  }

  void processWrites() {
    const auto writes = plc_.Writes();
    for (; seen_ < writes.size(); ++seen_) {
      const auto& w = writes[seen_];
      if (w.status != "Good") continue;
      for (int k = 0; k < kKindCount; ++k) {
        if (w.node != kKinds[k].status) continue;
        onStatusWrite(k, w);
      }
    }
  }

  void onStatusWrite(int k, const peers::PlcWrite& w) {
    auto& state = kinds_[k];
    const int value = w.value.value.get<int>();
    const bool final = systest::IsFinalStatus(w.value);
    if (!state.live) {
      ++stray_;
      if (final) state.quietUntil = {};
      return;
    }
    Request& r = requests_[*state.live];
    r.statuses.push_back(value);
    if (!final) return;
    r.outcome = value;
    r.settled = w.time;
    state.live.reset();
    if (state.flip) {
      // The simulator's rule raised the next request at this write.
      requests_[*state.flip].raised = w.time;
      state.live = state.flip;
      state.flip.reset();
      return;
    }
    state.resetAt = Clock::now() + uniformMs(rng_, 20, 500);
    state.resetDone = false;
    state.nextRaise = state.resetAt + uniformMs(rng_, 100, 1500);
  }

  peers::PlcSim& plc_;
  std::mt19937_64 rng_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  KindState kinds_[kKindCount];
  std::size_t seen_ = 0;
  int counter_ = 0;
  int stray_ = 0;
  std::string error_;
  bool raising_ = true;
  bool paused_ = false;
  std::jthread thread_;
};

enum class FaultKind { Cut, ShortStall, LongStall, PlcRestart, PlcWipe, GatewayKill, CcGone };
constexpr FaultKind kFaultKinds[] = {
    FaultKind::Cut,     FaultKind::ShortStall,  FaultKind::LongStall, FaultKind::PlcRestart,
    FaultKind::PlcWipe, FaultKind::GatewayKill, FaultKind::CcGone};

const char* name(FaultKind k) {
  switch (k) {
    case FaultKind::Cut:
      return "link cut";
    case FaultKind::ShortStall:
      return "stall shorter than the request time-out";
    case FaultKind::LongStall:
      return "stall longer than the request time-out";
    case FaultKind::PlcRestart:
      return "PLC restart keeping its state";
    case FaultKind::PlcWipe:
      return "PLC restart without its state";
    case FaultKind::GatewayKill:
      return "gateway SIGKILL and restart";
    case FaultKind::CcGone:
      return "control centre gone";
  }
  return "?";
}

struct Fault {
  FaultKind kind;
  Clock::time_point start;
  Clock::time_point end;
  Ms length;  // the drawn length (down time, stall, ...)
};

// The latest moment at which the gateway's specified recovery from a fault is over: the fault's
// end, or for the control centre's outage the end of the time-out of a request whose answer the
// lost link took. The link comes back by the transport's first reconnection attempt, counted
// from the loss at the fault's start, or, when a failed heartbeat made the connect task dial
// instead (which ends the reconnection wait), by its first retry after the control centre is
// back. From then on the request in flight waits its full time-out, as it is not sent again.
Clock::time_point recoveredAt(const Fault& f) {
  if (f.kind != FaultKind::CcGone) return f.end;
  const auto linkBack =
      std::max(f.start + kBackOffMinimum + kBackOffRandomRange, f.end + kConnectRetry);
  return linkBack + kRequestTimeout;
}

class ChaosSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers(kUser, kPassword); }

  void SetUp() override {
    PeersSystemTest::SetUp();
    if (HasFatalFailure()) return;
    const char* env = std::getenv("GW_CHAOS_SEED");
    seed_ = env != nullptr && *env != '\0'
                ? std::strtoull(env, nullptr, 10)
                : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::cout << "chaos seed: " << seed_ << " (replay with GW_CHAOS_SEED=" << seed_ << ")"
              << std::endl;
    relay_ = std::make_unique<peers::FaultRelay>(plc_->Port());
    // Answers that take a moment, so faults also meet exchanges waiting for the control centre.
    const nlohmann::json accepted = {{"idTagInfo", {{"status", "Accepted"}}}};
    cc_->Answer(peers::CcAnswer::Result("Authorize", accepted).After(300));
    cc_->Answer(peers::CcAnswer::Result("StopTransaction", accepted).After(300));
  }

  void startGateway() {
    runs_.push_back(std::make_unique<Gateway>());
    systest::GatewayOptions o = Options();
    o.opcuaPort = relay_->Port();
    systest::StartGateway(*runs_.back(), o);
    if (driver_) driver_->GatewayStarted();
  }
  Gateway& gateway() { return *runs_.back(); }

  // The supervisor: a process that ended is started again after kRestartDelay.
  void supervise() {
    const auto now = Clock::now();
    if (!restartAt_ && !gateway().Running()) {
      exits_.push_back(lastFatal(gateway()));
      restartAt_ = now + kRestartDelay;
    }
    if (restartAt_ && now >= *restartAt_) {
      restartAt_.reset();
      startGateway();
    }
  }

  static std::string lastFatal(Gateway& g) {
    const std::string err = g.Stderr();
    const auto at = err.rfind("level=fatal");
    if (at == std::string::npos) return "(no fatal record)";
    return err.substr(at, err.find('\n', at) - at);
  }

  // Starts a fault; returns when it is to end (now for those that are over when they return).
  Clock::time_point beginFault(Fault& f, std::mt19937_64& rng) {
    switch (f.kind) {
      case FaultKind::Cut:
        f.length = uniformMs(rng, 500, 5000);
        relay_->Refuse(true);
        relay_->Cut();
        return f.start + f.length;
      case FaultKind::ShortStall:
        f.length = uniformMs(rng, 1000, 8000);
        relay_->Stall();
        return f.start + f.length;
      case FaultKind::LongStall:
        f.length = uniformMs(rng, 11000, 15000);
        relay_->Stall();
        return f.start + f.length;
      case FaultKind::PlcRestart:
        f.length = uniformMs(rng, 0, 3000);
        plc_->Restart(true, f.length);
        return Clock::now();
      case FaultKind::PlcWipe:
        f.length = uniformMs(rng, 0, 3000);
        driver_->BeginWipe();
        plc_->Restart(false, f.length);
        driver_->EndWipe();
        return Clock::now();
      case FaultKind::GatewayKill:
        f.length = uniformMs(rng, 500, 2000);
        if (!restartAt_) {
          gateway().Signal(SIGKILL);
          gateway().Wait();
          restartAt_ = f.start + f.length;
        }
        return f.start + f.length;
      case FaultKind::CcGone:
        f.length = uniformMs(rng, kCcDownMinMs, kCcDownMaxMs);
        cc_->Restart(f.length);
        return Clock::now();
    }
    return Clock::now();
  }

  void endFault(const Fault& f) {
    switch (f.kind) {
      case FaultKind::Cut:
        relay_->Refuse(false);
        break;
      case FaultKind::ShortStall:
        relay_->Resume();
        break;
      case FaultKind::LongStall:
        // The client gave the connection up meanwhile: what it sent into the stall is lost.
        relay_->Cut();
        relay_->Resume();
        break;
      default:
        break;
    }
  }

  std::string timeline() const {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed;
    for (const auto& f : faults_)
      out << "  " << seconds(f.start - begin_) << " s to " << seconds(f.end - begin_)
          << " s: " << name(f.kind) << " (" << f.length.count() << " ms)\n";
    return out.str();
  }

  std::string describe(const Request& r) const {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << r.tag << " (" << kKinds[r.kind].name << (r.fastFlip ? ", fast flip" : "")
        << ") raised at " << seconds(*r.raised - begin_) << " s, statuses written:";
    for (int s : r.statuses) out << " " << s;
    if (r.settled) out << ", settled at " << seconds(*r.settled - begin_) << " s";
    if (r.wiped) out << ", wiped";
    return out.str();
  }

  // The binary's records of every run, kept in the build folder for a look after a failure.
  std::string keepLogs() const {
    const fs::path dir = fs::path(GW_BINARY_DIR) / "chaos-logs" / std::to_string(seed_);
    fs::create_directories(dir);
    for (std::size_t i = 0; i < runs_.size(); ++i)
      std::ofstream(dir / ("gateway-" + std::to_string(i + 1) + ".log")) << runs_[i]->Stderr();
    return dir.string();
  }

  std::uint64_t seed_ = 0;
  std::unique_ptr<peers::FaultRelay> relay_;
  std::unique_ptr<PlcDriver> driver_;
  std::vector<std::unique_ptr<Gateway>> runs_;
  std::optional<Clock::time_point> restartAt_;
  std::vector<std::string> exits_;  // the last fatal record of each process that ended on its own
  std::vector<Fault> faults_;
  Clock::time_point begin_;
};

TEST_F(ChaosSystemTest, EveryRequestEndsInThirtyOrFortyAndNoneIsServedTwice) {
  SCOPED_TRACE("chaos seed " + std::to_string(seed_) + " (replay with GW_CHAOS_SEED)");
  startGateway();
  ASSERT_TRUE(cc_->WaitForCall("BootNotification", 30s)) << gateway().Stderr();
  ASSERT_TRUE(systest::ServeOneOfEach(*plc_, 15s)) << gateway().Stderr();
  cc_->ClearFrames();

  std::mt19937_64 faultRng(seed_);
  begin_ = Clock::now();
  driver_ = std::make_unique<PlcDriver>(*plc_, seed_ ^ 0x9e3779b97f4a7c15ULL);

  // One fault at a time; the kinds come from a shuffled bag, and the faults go on past the minute
  // until the first bag is empty, so that every kind comes at least once.
  std::vector<FaultKind> bag(std::begin(kFaultKinds), std::end(kFaultKinds));
  std::shuffle(bag.begin(), bag.end(), faultRng);
  bool everyKind = false;
  std::optional<Fault> active;
  Clock::time_point activeEnd{};
  Clock::time_point nextFault = begin_ + uniformMs(faultRng, 500, 2000);
  const auto faultsUntil = begin_ + kFaultTime;
  while (Clock::now() < faultsUntil || !everyKind || active) {
    supervise();
    const auto now = Clock::now();
    if (active && now >= activeEnd) {
      endFault(*active);
      active->end = Clock::now();
      faults_.push_back(*active);
      active.reset();
      nextFault = Clock::now() + uniformMs(faultRng, 1500, 5000);
    }
    if (!active && now >= nextFault && (now < faultsUntil || !everyKind)) {
      if (bag.empty()) {
        bag.assign(std::begin(kFaultKinds), std::end(kFaultKinds));
        std::shuffle(bag.begin(), bag.end(), faultRng);
      }
      active = Fault{bag.back(), Clock::now(), {}, Ms(0)};
      bag.pop_back();
      everyKind = everyKind || bag.empty();
      activeEnd = beginFault(*active, faultRng);
    }
    std::this_thread::sleep_for(20ms);
  }
  driver_->StopRaising();
  const auto faultsEnded = Clock::now();
  auto recovered = faultsEnded;
  for (const auto& f : faults_) recovered = std::max(recovered, recoveredAt(f));
  while (Clock::now() < recovered + kSettleTime && !driver_->AllSettled()) {
    supervise();
    std::this_thread::sleep_for(100ms);
  }
  // A process that ended on its own as the last requests settled is started again, as at any
  // other time. The watchdog ends it when no heartbeat is answered for more than four intervals;
  // after the control centre's outage a heartbeat can wait that long behind a request that waits
  // out its time-out.
  supervise();
  if (restartAt_) {
    std::this_thread::sleep_until(*restartAt_);
    supervise();
  }
  const auto requests = driver_->Requests();

  // Calls of the control centre per idTag, by distinct unique ids (a request sent again after a
  // lost link keeps its id).
  std::map<std::string, std::set<std::string>> calls;
  for (const auto& kind : kKinds)
    for (const auto& frame : cc_->Calls(kind.action))
      calls[frame.Payload().value("idTag", "")].insert(frame.UniqueId());

  // The summary.
  int raised[kKindCount] = {}, flips[kKindCount] = {}, wiped = 0, answered[2] = {};
  std::optional<std::pair<double, const Fault*>> longest;
  for (const auto& r : requests) {
    if (!r.raised) continue;
    ++raised[r.kind];
    flips[r.kind] += r.fastFlip;
    wiped += r.wiped;
    if (r.settled) ++answered[r.outcome == 30 ? 0 : 1];
  }
  // For each request open when a fault ended and settled after it: the time from the end of the
  // last fault before its answer to the answer.
  for (const auto& r : requests) {
    if (!r.Live() || !r.settled) continue;
    const Fault* last = nullptr;
    for (const auto& f : faults_)
      if (f.end <= *r.settled && (last == nullptr || f.end > last->end)) last = &f;
    if (last == nullptr || *r.raised >= last->end) continue;
    const double s = seconds(*r.settled - last->end);
    if (!longest || s > longest->first) longest = std::pair(s, last);
  }
  std::map<std::string, int> faultCounts;
  for (const auto& f : faults_) ++faultCounts[name(f.kind)];
  std::ostringstream summary;
  summary.precision(1);
  summary << std::fixed << "chaos summary (seed " << seed_ << "):\n  requests raised:";
  for (int k = 0; k < kKindCount; ++k)
    summary << " " << kKinds[k].name << " " << raised[k] << " (" << flips[k] << " fast flips)"
            << (k + 1 < kKindCount ? "," : "");
  summary << "\n  answered 30: " << answered[0] << ", 40: " << answered[1]
          << "; wiped by a restart without state: " << wiped
          << "; statuses written to no open request: " << driver_->StrayWrites()
          << "\n  faults injected:";
  for (const auto& [kind, n] : faultCounts) summary << " " << kind << " " << n << ";";
  summary << "\n  gateway processes: " << runs_.size() << ", of which ended on their own "
          << exits_.size() << "\n";
  for (const auto& e : exits_) summary << "    " << e << "\n";
  if (longest)
    summary << "  longest time from a fault's end to the last request settling: " << longest->first
            << " s (after " << name(longest->second->kind) << " ending at "
            << seconds(longest->second->end - begin_) << " s)\n";
  summary << "  last fault ended at " << seconds(faultsEnded - begin_)
          << " s; recovery from every fault over by " << seconds(recovered - begin_)
          << " s at the latest\n"
          << "faults:\n"
          << timeline();
  std::cout << summary.str() << std::flush;

  // The verdict.
  std::ostringstream failures;
  for (const auto& r : requests) {
    if (!r.raised) continue;
    const auto c = calls.find(r.tag);
    const std::size_t n = c == calls.end() ? 0 : c->second.size();
    if (n > 1) failures << "served " << n << " times: " << describe(r) << "\n";
    if (r.Live() && !r.settled) failures << "not answered: " << describe(r) << "\n";
  }
  if (const std::string e = driver_->Error(); !e.empty())
    failures << "the PLC's driver: " << e << "\n";
  const bool running = gateway().Running();
  if (!running) failures << "the gateway is not running\n";
  if (!failures.str().empty()) {
    ADD_FAILURE() << failures.str() << "every request:\n"
                  <<
        [&] {
          std::ostringstream all;
          for (const auto& r : requests)
            if (r.raised) all << "  " << describe(r) << "\n";
          return all.str();
        }() << summary.str()
                  << "the gateway's records: " << keepLogs();
  }
}

}  // namespace
