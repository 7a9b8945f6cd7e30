#pragma once
// The transaction bridge: the PLC asks the control centre through three request-status nodes
// (authorization, start and end of a delivery transaction). A request is the value UInt16 10: the
// gateway reads the request data, marks the request as taken (20), sends Authorize,
// StartTransaction or StopTransaction and writes the outcome back: 30 accepted, 40 rejected or
// failed, and for an accepted start the transaction id first. Every other value, the gateway's
// own writes included, is left alone.
//
// One RequestWatcher per node finds the requests. Notifications alone miss some (a PLC that
// resets and raises a new 10 between two samples of the server, notifications lost with a dead
// channel, a process that died at 20), so the watcher also reads the node: at start, when the link
// to the PLC comes back, right after each exchange's final write, and every reconcileInterval. A
// notification of 10 only wakes it; every exchange, whatever woke the watcher, begins with a
// fresh read that still shows 10. Its one thread ("watch-auth", "watch-start", "watch-stop") runs
// the exchanges one at a time, so one request is never served twice. What it reads:
//
//   10              a new request: serve it
//   20, owing none  a request an earlier process took and never answered: write 40, warn
//   20, owing       the outcome of an exchange whose final write failed with the link down:
//                   write it now (kept until the link is back, never lost)
//   anything else   nothing; an outcome still owed is dropped with a record (the PLC moved on)
//
// Thread-safety: the exchange functions share nothing but the endpoint and the PLC client, which
// both take calls from any thread; a RequestWatcher is started and stopped by its owner, its
// notification callback may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/thread.hpp"
#include "configs/service_config.hpp"
#include "gateway/status_board.hpp"
#include "plc/node_access.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "utils/logger.hpp"

namespace gateway {

// What an exchange works with. Every reference must outlive the exchanges.
struct Bridge {
  tarvo::v10::endpoint::VeltoGateway& gateway;
  plc::NodeAccess& plc;
  const configs::SubstrateDeliveryServiceConfig& nodes;
  const utils::Logger& log;
  // Counts the requests served; null: none.
  StatusBoard* status = nullptr;
  // Where the watchers show their life (their thread's name, busy while serving); null: nowhere.
  common::concurrency::LifeSigns* lifeSigns = nullptr;
};

// The request-status values of the three exchanges.
inline constexpr std::uint16_t kRequestNew = 10;
inline constexpr std::uint16_t kRequestTaken = 20;
inline constexpr std::uint16_t kRequestAccepted = 30;
inline constexpr std::uint16_t kRequestRejected = 40;

struct TransactionTimings {
  // Besides the notifications, each watcher reads its request-status node this often.
  std::chrono::milliseconds reconcileInterval{5000};
  // The longest one read and what follows from it may take before the watcher counts as hung:
  // an exchange waits for the control centre (30 s once written, and while the link is down
  // until it is back) and for the PLC.
  std::chrono::milliseconds hungAfter{15 * 60 * 1000};
};

enum class RequestKind { Authorization, Start, Stop };

// The final writes of an exchange: the transaction id of an accepted start, then the status.
struct Outcome {
  std::uint16_t status = kRequestRejected;
  std::optional<std::int32_t> transactionId;
};

// How an exchange ended. `finished`: its final write (30 or 40) was taken. `owed`: the outcome it
// could not write because the write did not happen (link down); the request stays at 20.
struct ExchangeEnd {
  bool finished = false;
  std::optional<Outcome> owed;
};

// Runs one exchange of `kind` for a request the caller has just read at 10. A 20 the PLC does not
// take (the write did not happen, or a bad status) ends it before anything is sent: the request
// stays at 10 for the next read. So does a direct 40 that does not happen. A final write refused
// with a bad status is not looked at.
ExchangeEnd ServeRequest(const Bridge& bridge, RequestKind kind);

// The request-status node of `kind`.
const std::string& RequestStatusNode(const Bridge& bridge, RequestKind kind);

// The watcher of one request-status node (see the head of this file).
class RequestWatcher {
 public:
  RequestWatcher(const Bridge& bridge, RequestKind kind, TransactionTimings timings = {});
  // Stop().
  ~RequestWatcher();
  RequestWatcher(const RequestWatcher&) = delete;
  RequestWatcher& operator=(const RequestWatcher&) = delete;

  // Starts the watcher's thread, which reads the node at once, and listens for the link's return.
  void Start();
  // The callback for MonitorNode of the request-status node: a UInt16 10 wakes the watcher. It
  // stays safe to call after the watcher is gone.
  plc::MonitorCallback Notifications();
  // Ends the thread after the exchange under way (release the control centre's answer first) and
  // joins it. Idempotent.
  void Stop();

 private:
  enum class Wake { kRead };
  void run(std::stop_token stop);
  // One read of the node and what follows from it; true when a final write was taken.
  bool reconcile();
  // Writes owed_; true when it took.
  bool writeOwed();

  const Bridge& bridge_;
  const RequestKind kind_;
  const TransactionTimings timings_;
  const std::string node_;
  // Shared with the callbacks, which may outlive the watcher.
  std::shared_ptr<common::concurrency::BlockingQueue<Wake>> wakes_;
  // Only the watcher's thread touches these.
  std::optional<Outcome> owed_;
  // A 20 of no exchange of ours was answered with 40 and is still read.
  bool answeredForeign_ = false;
  plc::LinkWatch link_;
  std::shared_ptr<common::concurrency::LifeSigns::Task> life_;
  common::concurrency::NamedThread thread_;
};

// Start the watcher of their request-status node and the PLC client's watch of that node: the
// watcher serves the node until it is stopped or dropped. Null when the node cannot be watched
// (a fatal record of the PLC client).
[[nodiscard]] std::unique_ptr<RequestWatcher> AuthorizationHandler(
    const Bridge& bridge, const TransactionTimings& timings = {});
[[nodiscard]] std::unique_ptr<RequestWatcher> StartTransactionHandler(
    const Bridge& bridge, const TransactionTimings& timings = {});
[[nodiscard]] std::unique_ptr<RequestWatcher> StopTransactionReq(
    const Bridge& bridge, const TransactionTimings& timings = {});

// The node holding the pumping source of filling station `stationID`: the map's entry when the
// map has any (empty text when it has none for the station); otherwise the template with every
// "%d" replaced by the number (plain text substitution), otherwise the fixed PumpingSource node.
std::string resolvePumpingSourceNode(
    const configs::StartTransaction& staNode,
    const configs::PumpingSourceMap& pumpingSourcesByFillingstation, std::int64_t stationID);

// The pumping-source number of the station (a UInt32, UInt16, Int32 or Int16 node), or nullopt
// when there is no node, it cannot be read or holds another type (logged as a warning).
std::optional<std::int32_t> readPumpingSource(
    const Bridge& bridge, const configs::StartTransaction& staNode,
    const configs::PumpingSourceMap& pumpingSourcesByFillingstation, std::int64_t stationID);

}  // namespace gateway
