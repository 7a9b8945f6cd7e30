#pragma once
// The simulated control centre for peer and system tests: a WebSocket server
// (tests/peers/cc/server.js) run as a child process. It accepts the gateway at /<id> with the
// sub-protocol "tarvo1.0", records every frame received, answers the gateway's requests from
// scripted answers or defaults, and sends its own requests and raw frames. Thread-safety: every
// method may be called from any thread.
//
//   peers::CcSim cc;                                  // gateway URL: cc.Url() + "/" + id
//   cc.Answer(peers::CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Blocked"}}}}));
//   auto boot = cc.WaitForCall("BootNotification", 10s);
//
// Default answers: BootNotification Accepted with the current time and the configured interval,
// Heartbeat with the current time, Authorize and StopTransaction Accepted, StartTransaction
// Accepted with transaction ids 1, 2, ..., DataTransfer Accepted, MeterValues and the status
// notifications {}; other actions a CallError "NotSupported".

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "peers/peer_process.hpp"

namespace peers {

// One frame the control centre received.
struct CcFrame {
  int connection = 0;     // 1 for the first accepted handshake, and so on
  std::string text{};     // as received (base64 for a binary message)
  nlohmann::json json{};  // parsed, or null when the text is no JSON
  bool binary = false;
  std::chrono::system_clock::time_point time{};

  // For a frame [type, uniqueId, ...]: the message type (2, 3, 4; 0 otherwise), the unique id,
  // and for a Call its action and payload; empty otherwise.
  int MessageType() const;
  std::string UniqueId() const;
  std::string Action() const;
  nlohmann::json Payload() const;  // a Call's element 3, a CallResult's element 2
};
void PrintTo(const CcFrame& f, std::ostream* os);

// How the control centre answers the gateway's requests of an action ("*": any action). A
// one-off answer (`times` > 0) is used for that many requests, before any standing one; the last
// standing answer (`times` 0) added for an action replaces the default. "${now}" anywhere in a
// result stands for the current time; "${id}" in a raw answer for the request's unique id.
struct CcAnswer {
  std::string action{};
  std::optional<nlohmann::json> result{};  // CallResult payload
  std::optional<std::string> errorCode{};  // CallError
  std::string errorDescription{};
  nlohmann::json errorDetails = nlohmann::json::object();
  std::optional<std::string> raw{};  // this text instead of a frame
  bool noAnswer = false;
  int delayMs = 0;
  int times = 0;

  static CcAnswer Result(std::string action, nlohmann::json payload);
  static CcAnswer Error(std::string action, std::string code, std::string description = "");
  static CcAnswer Raw(std::string action, std::string text);
  static CcAnswer None(std::string action);
  CcAnswer After(int ms) &&;
  CcAnswer Times(int n) &&;
};

struct CcHandshake {
  int connection = 0;                    // 0 for a refused handshake
  std::string path{};                    // e.g. "/GW-01"
  std::vector<std::string> protocols{};  // sub-protocols the gateway offered
  std::string protocol{};                // the one chosen ("" when "tarvo1.0" was not offered)
  std::map<std::string, std::string> headers{};    // header names in lower case
  std::optional<std::string> clientCertificate{};  // with tlsCa: the subject CN presented
  bool clientCertificateVerified = false;
  int refusedStatus = 0;  // the HTTP status of a refused handshake
};

struct CcClose {
  int connection = 0;
  int code = 0;  // 1005: none given; 1006: the link broke without a close frame
  std::string reason{};
};

struct CcSimOptions {
  int port = 0;  // 0: a free port
  std::string host = "127.0.0.1";
  std::string user{};  // basic credentials the gateway must send when not empty (else 401)
  std::string password{};
  // wss:// with this certificate and key; with tlsCa a client certificate is asked for and checked.
  std::filesystem::path tlsCert{};
  std::filesystem::path tlsKey{};
  std::filesystem::path tlsCa{};
  int heartbeatInterval = 10;  // in the default BootNotification answer, seconds
  PeerLog log{};
  std::filesystem::path peersDir{};  // empty: tests/peers of the source tree
};

class CcSim {
 public:
  // Starts the server and returns once it listens; throws PeerError on failure.
  explicit CcSim(CcSimOptions options = {});
  ~CcSim();
  CcSim(const CcSim&) = delete;
  CcSim& operator=(const CcSim&) = delete;

  std::string Url() const;  // ws://host:port or wss://host:port; the gateway appends "/<id>"
  int Port() const;

  void Answer(const CcAnswer& answer);
  void ClearAnswers();

  // Requests of the control centre to the latest connection (or `connection`). Call returns the
  // unique id it used; CallAndWait also waits for the gateway's CallResult or CallError.
  std::string Call(const std::string& action, const nlohmann::json& payload, int connection = 0);
  std::optional<CcFrame> CallAndWait(const std::string& action, const nlohmann::json& payload,
                                     std::chrono::milliseconds timeout);
  void Send(const nlohmann::json& frame, int connection = 0);
  void SendRaw(const std::string& text, int connection = 0);

  // Frames received since the start or the last ClearFrames, in order.
  std::vector<CcFrame> Frames() const;
  std::vector<CcFrame> Calls(const std::string& action) const;  // the gateway's requests
  void ClearFrames();
  // The first recorded frame that matches, waiting up to `timeout`; none on time-out.
  std::optional<CcFrame> WaitForFrame(const std::function<bool(const CcFrame&)>& match,
                                      std::chrono::milliseconds timeout);
  std::optional<CcFrame> WaitForCall(const std::string& action, std::chrono::milliseconds timeout);
  // The gateway's requests of `action` once there are at least `count` (fewer on time-out).
  std::vector<CcFrame> WaitForCalls(const std::string& action, std::size_t count,
                                    std::chrono::milliseconds timeout);

  // The link: Drop ends it without a close frame; Close sends a close frame (code 1005: none).
  void Drop(int connection = 0);
  void Close(int code, const std::string& reason = "", int connection = 0);
  void SetAnswerPings(bool answer);
  // The next `times` handshakes are refused with this HTTP status and body.
  void RefuseHandshakes(int status, const std::string& body, int times = 1);

  int ConnectionCount() const;  // handshakes accepted so far
  int OpenConnections() const;
  bool WaitForConnections(int count, std::chrono::milliseconds timeout);
  std::optional<CcHandshake> LastHandshake() const;  // of an accepted connection
  std::vector<CcHandshake> RefusedHandshakes() const;
  std::vector<CcClose> Closes() const;
  std::optional<CcClose> WaitForClose(int connection, std::chrono::milliseconds timeout);
  int PingCount() const;  // pings received, answered or not
  bool WaitForPings(int count, std::chrono::milliseconds timeout);

  // Closes every connection and the port, then listens again on the same port after `down`.
  void Restart(std::chrono::milliseconds down = {});
  void Stop();

 private:
  void onEvent(const nlohmann::json& event);

  CcSimOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CcFrame> frames_;
  std::vector<CcHandshake> handshakes_;
  std::vector<CcHandshake> refused_;
  std::vector<CcClose> closes_;
  std::map<int, bool> open_;
  int pings_ = 0;
  nlohmann::json listening_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace peers
