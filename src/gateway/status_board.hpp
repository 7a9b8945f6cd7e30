#pragma once
// The figures of the gateway's status line for `systemctl status` (sent by the supervisor as
// STATUS=) and of the hourly status record:
//
//   control centre: registered 2h 13m (heartbeat 4 s ago) | PLC: connected, Basic256Sha256 |
//   requests: 1,204 served, 0 open | last error 12:03:55 read failed on "GetStorageLevelData"...
//
// The control centre reads "unconfigured" without a control_centre_url or gateway_identifier and
// "registering" until a boot notification is accepted (again after a failed heartbeat or boot).
// The PLC reads "connected, <security policy>", "link lost since <time>" or "test mode". Requests
// count the PLC's requests and the control centre's, served and under way. The last error is the
// last record at error level.
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"
#include "utils/logger.hpp"

namespace gateway {

class StatusBoard {
 public:
  struct Setup {
    // A control_centre_url and a gateway_identifier are set.
    bool configured = true;
    bool testMode = false;
    // The security policy of the PLC's connection: "None" or "Basic256Sha256".
    std::string plcSecurity = "None";
  };

  explicit StatusBoard(Setup setup);

  // The control centre.
  void Registering() GW_EXCLUDES(mu_);
  void Registered() GW_EXCLUDES(mu_);
  void HeartbeatAnswered() GW_EXCLUDES(mu_);
  // The PLC's link is up, or lost.
  void PlcLink(bool up) GW_EXCLUDES(mu_);

  // A request in service while the handle lives; served when it goes.
  class Serving {
   public:
    Serving() = default;
    explicit Serving(StatusBoard* board) : board_(board) {}
    ~Serving();
    Serving(Serving&& other) noexcept : board_(std::exchange(other.board_, nullptr)) {}
    Serving& operator=(Serving&&) = delete;
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    StatusBoard* board_ = nullptr;
  };
  [[nodiscard]] Serving Serve() GW_EXCLUDES(mu_);
  // Serve() on `board`, or nothing without one.
  static Serving ServeOn(StatusBoard* board) { return board ? board->Serve() : Serving(); }

  void LastError(common::SystemClock::time_point at, std::string text) GW_EXCLUDES(mu_);
  // Feeds LastError with every record at error level (and worse) of the logger it is added to.
  std::shared_ptr<utils::Hook> ErrorHook();

  // The status line now.
  std::string Line() const GW_EXCLUDES(mu_);
  // The same figures as an information record on `log`.
  void Record(const utils::Logger& log) const GW_EXCLUDES(mu_);

 private:
  struct Figures {
    std::string controlCentre;
    std::string plc;
    std::uint64_t served = 0;
    std::uint64_t open = 0;
    std::string lastError;
  };
  Figures figures() const GW_EXCLUDES(mu_);
  void served() GW_EXCLUDES(mu_);

  const Setup setup_;
  mutable common::concurrency::Mutex mu_;
  std::optional<common::SteadyClock::time_point> registeredAt_ GW_GUARDED_BY(mu_);
  std::optional<common::SteadyClock::time_point> heartbeatAt_ GW_GUARDED_BY(mu_);
  bool plcUp_ GW_GUARDED_BY(mu_) = false;
  std::optional<common::SystemClock::time_point> plcLostAt_ GW_GUARDED_BY(mu_);
  std::uint64_t served_ GW_GUARDED_BY(mu_) = 0;
  std::uint64_t open_ GW_GUARDED_BY(mu_) = 0;
  std::optional<common::SystemClock::time_point> lastErrorAt_ GW_GUARDED_BY(mu_);
  std::string lastError_ GW_GUARDED_BY(mu_);
};

}  // namespace gateway
