#pragma once
// The simulated PLC for peer and system tests: an OPC UA server (tests/peers/plc/server.js) with
// every node of the gateway's default node map, run as a child process. A test sets node values
// (a PLC raising a request), scripts the PLC's answers to request-status writes, and inspects every
// value a client wrote. Thread-safety: every method may be called from any thread.
//
//   peers::PlcSim plc;
//   plc.Script(peers::PlcRule::Answer(node, {{100, 20}, {200, 30}}));  // 10 -> 20 -> 30
//   ... the client writes UInt16 10 to node ...
//   auto w = plc.WaitForWrite(node, peers::PlcValue::UInt16(10), 5s);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "peers/peer_process.hpp"

namespace peers {

// A typed PLC value: the OPC UA built-in type name ("Boolean", "SByte", "Byte", "Int16",
// "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double", "String", "DateTime",
// "ByteString" or "Null") and the value in JSON (64-bit integers beyond 2^53 as decimal text,
// DateTime as ISO 8601 text, ByteString as base64). Equal when type and value are equal, so
// UInt16 10 and Int16 10 differ.
struct PlcValue {
  std::string type{};
  nlohmann::json value{};

  static PlcValue Int16(std::int16_t v) { return {"Int16", v}; }
  static PlcValue UInt16(std::uint16_t v) { return {"UInt16", v}; }
  static PlcValue Int32(std::int32_t v) { return {"Int32", v}; }
  static PlcValue UInt32(std::uint32_t v) { return {"UInt32", v}; }
  static PlcValue Float(float v) { return {"Float", static_cast<double>(v)}; }
  static PlcValue Double(double v) { return {"Double", v}; }
  static PlcValue Boolean(bool v) { return {"Boolean", v}; }
  static PlcValue String(std::string v) { return {"String", std::move(v)}; }
  static PlcValue Null() { return {"Null", nullptr}; }

  bool operator==(const PlcValue& other) const = default;
};
void PrintTo(const PlcValue& v, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PlcValue& v);

// One value a client wrote. Node ids are in the server's text form, which for the node map's
// string ids is the node map's own text.
struct PlcWrite {
  std::string node{};
  PlcValue value{};
  std::string status{};  // what the server answered: "Good", "BadTypeMismatch", ...
  std::chrono::system_clock::time_point time{};
};
void PrintTo(const PlcWrite& w, std::ostream* os);

// One step of a scripted answer: after `afterMs` (counted from the step before) set `node` (empty:
// the rule's node) to `value` (type empty: the node's current type), or to the value of
// `copyFrom`.
struct PlcStep {
  int afterMs = 0;
  std::string node{};
  std::string type{};
  nlohmann::json value{};
  std::string copyFrom{};

  // The rule's own node (a request status) to `value` in its current type.
  static PlcStep Status(int afterMs, std::uint16_t value) { return {afterMs, "", "", value, ""}; }
  static PlcStep Set(int afterMs, std::string node, PlcValue v) {
    return {afterMs, std::move(node), std::move(v.type), std::move(v.value), ""};
  }
};

// The PLC's answer to client writes of `node`: a write whose value is one of `on` (none: any
// value; the written type must be the node's) is answered with `status` ("Good" takes the value;
// a bad status refuses it) and then runs `steps`. Rules are tried in the order added; the first
// that matches is used, `times` times (0: always). A write of another type than the node's is
// refused with BadTypeMismatch before any rule.
struct PlcRule {
  std::string node{};
  std::vector<nlohmann::json> on{};
  std::vector<PlcStep> steps{};
  int times = 0;
  std::string status = "Good";
  // When not empty: applied at once (delays ignored) in place of storing the written value, so
  // that no client ever sees it (a PLC faster than the server's sampling).
  std::vector<PlcStep> instead{};

  // A request handshake: when a client writes 10, the PLC moves the status to each value in
  // turn, each after its delay in ms. Answer(n, {}) never answers; Answer(n, {{0, 0}}) resets to 0.
  static PlcRule Answer(std::string node, std::vector<std::pair<int, std::uint16_t>> statuses);
  // Refuses every write of the node with `status`, e.g. "BadNotWritable".
  static PlcRule Refuse(std::string node, std::string status);
};

struct PlcSession {
  std::optional<std::string> user{};  // none: anonymous
  std::string policyId{};             // the user-token policy the client chose
  std::optional<int> level{};         // with `secureLevels`: the level of the endpoint it came from
  std::string securityPolicy{};       // "None", "Basic256Sha256"
  std::string securityMode{};         // "None", "SignAndEncrypt"
};

struct PlcEndpoint {
  std::string url{};
  std::string securityPolicy{};
  std::string securityMode{};
  int securityLevel = 0;
};

struct PlcSimOptions {
  int port = 0;  // 0: a free port
  // Also offer Basic256Sha256/SignAndEncrypt. With `secureLevels`, one such endpoint per level,
  // each with the user-token policy "username_level<level>" first (see PlcSession::level).
  bool secure = false;
  std::vector<int> secureLevels{};
  std::string user{};  // a user-name login accepted besides anonymous ones, when not empty
  std::string password{};
  bool allowAnonymous = true;
  int tokenLifetimeMs = 0;  // longest secure-channel token lifetime granted; 0: the server's 10 min
  // The server's certificate store; empty: one shared by the simulators of this build.
  std::filesystem::path pkiDir{};
  // Accept secured channels only from clients whose certificate is in the store's trust list
  // (`pkiDir`/trusted/certs, refused ones go to `pkiDir`/rejected); the first client certificate
  // the server meets is put there. Needs a `pkiDir` of its own. Off: every client is accepted.
  bool checkClientCertificates = false;
  std::vector<std::string> readOnlyNodes{};  // not writable for any client (see SetAccess)
  PeerLog log{};
  std::filesystem::path peersDir{};  // empty: tests/peers of the source tree
};

class PlcSim {
 public:
  // Starts the server and returns once it listens; throws PeerError on failure.
  explicit PlcSim(PlcSimOptions options = {});
  ~PlcSim();
  PlcSim(const PlcSim&) = delete;
  PlcSim& operator=(const PlcSim&) = delete;

  std::string EndpointUrl() const;  // opc.tcp://127.0.0.1:<port>
  int Port() const;
  std::vector<PlcEndpoint> Endpoints() const;

  // Sets a node's value as the PLC would (subscribed clients see the change). A value of another
  // type changes the node's data type; an unknown node is created (its namespace too).
  void Set(const std::string& node, const PlcValue& value);
  // Several values in this order, in one step (e.g. request data, then the request status 10).
  void Set(const std::vector<std::pair<std::string, PlcValue>>& values);
  PlcValue Get(const std::string& node);
  void Remove(const std::string& node);
  // Whether clients may write the node (AccessLevel's CurrentWrite) and whether the session's user
  // may (UserAccessLevel's); a write the node does not allow is refused with BadNotWritable.
  void SetAccess(const std::string& node, bool writable, bool userWritable = true);

  // Client writes since the start or the last ClearWrites, in order.
  std::vector<PlcWrite> Writes() const;
  std::vector<PlcWrite> WritesTo(const std::string& node) const;
  void ClearWrites();
  // The first recorded write that matches, waiting up to `timeout` for it; none on time-out.
  std::optional<PlcWrite> WaitForWrite(const std::function<bool(const PlcWrite&)>& match,
                                       std::chrono::milliseconds timeout);
  std::optional<PlcWrite> WaitForWrite(const std::string& node, const PlcValue& value,
                                       std::chrono::milliseconds timeout);
  // The writes to `node` once there are at least `count` (fewer on time-out).
  std::vector<PlcWrite> WaitForWrites(const std::string& node, std::size_t count,
                                      std::chrono::milliseconds timeout);

  void Script(const PlcRule& rule);
  void ClearScripts(const std::string& node = "");  // all nodes: also cancels running steps
  void Run(const std::vector<PlcStep>& steps);      // timed steps starting now

  // Sessions activated since the start, in order.
  std::vector<PlcSession> Sessions() const;

  // Restarts the server on the same port: every session is lost. With keepValues the nodes keep
  // their values, else they return to the defaults (nodes added by Set stay only with keepValues).
  // The server stays down for `down` first.
  void Restart(bool keepValues = true, std::chrono::milliseconds down = {});
  // Ends the server and its process; every later call throws.
  void Stop();

 private:
  // Waits until every event the simulator sent before now has been recorded.
  void catchUp() const;
  void onEvent(const nlohmann::json& event);

  PlcSimOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PlcWrite> writes_;
  std::vector<PlcSession> sessions_;
  nlohmann::json listening_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace peers
