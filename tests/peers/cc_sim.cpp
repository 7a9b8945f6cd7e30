/*
 * Test code steers a child-process WebSocket server with JSON commands sent through
 * PeerProcess::Call, and the server reports back through events. onEvent stores each known event
 * in lists under mutex_ and signals changed_; the getters copy from those lists and the Wait
 * methods sleep on changed_ until the lists satisfy them. Commands are sent without holding
 * mutex_, so events can still be recorded while a command waits for its reply.
 */
#include "peers/cc_sim.hpp"

#include "peers/records.hpp"

namespace peers {
namespace {

// Connection 0 leaves the key out, which means the latest connection.
nlohmann::json withConnection(nlohmann::json cmd, int connection) {
  if (connection > 0) cmd["connection"] = connection;
  return cmd;
}

CcHandshake handshakeOf(const nlohmann::json& e) {
  CcHandshake h;
  h.connection = e.value("connection", 0);
  h.path = e.value("path", "");
  for (const auto& p : e.value("protocols", nlohmann::json::array())) {
    if (p.is_string()) h.protocols.push_back(p.get<std::string>());
  }
  // value() falls back only when the key is absent and throws on a null, hence the explicit type
  // check.
  if (e.contains("protocol") && e["protocol"].is_string()) h.protocol = e["protocol"];
  // Kept in a named variable because items() refers to the object it iterates; a temporary could
  // be gone before the loop runs.
  const nlohmann::json headers = e.value("headers", nlohmann::json::object());
  for (const auto& [name, value] : headers.items()) {
    h.headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  // Operator[] on a const object must not be given a missing key, so contains() comes first.
  // Absent or null, the certificate is no object and clientCertificate stays unset.
  const auto& cert = e.contains("clientCertificate") ? e["clientCertificate"] : nlohmann::json();
  if (cert.is_object()) {
    h.clientCertificate = cert.value("subject", "");
    h.clientCertificateVerified = cert.value("authorized", false);
  }
  h.refusedStatus = e.value("status", 0);
  return h;
}

}  // namespace

int CcFrame::MessageType() const {
  if (!json.is_array() || json.empty() || !json[0].is_number_integer()) return 0;
  return json[0].get<int>();
}

std::string CcFrame::UniqueId() const {
  if (!json.is_array() || json.size() < 2 || !json[1].is_string()) return "";
  return json[1].get<std::string>();
}

// Only a Call carries its action at index 2. In a CallResult that place holds the payload, and a
// string there must not pass for an action.
std::string CcFrame::Action() const {
  if (MessageType() != 2 || json.size() < 3 || !json[2].is_string()) return "";
  return json[2].get<std::string>();
}

// [2,"7","Heartbeat",{}] gives index 3 and [3,"7",{}] index 2. Index 0 holds the message type, so
// 0 can stand for "no payload"; a CallError or a frame too short yields null.
nlohmann::json CcFrame::Payload() const {
  const std::size_t at = MessageType() == 2 ? 3 : MessageType() == 3 ? 2 : 0;
  if (at == 0 || json.size() <= at) return nullptr;
  return json[at];
}

void PrintTo(const CcFrame& f, std::ostream* os) {
  *os << "#" << f.connection << " " << f.text;
}

CcAnswer CcAnswer::Result(std::string action, nlohmann::json payload) {
  CcAnswer a;
  a.action = std::move(action);
  a.result = std::move(payload);
  return a;
}

CcAnswer CcAnswer::Error(std::string action, std::string code, std::string description) {
  CcAnswer a;
  a.action = std::move(action);
  a.errorCode = std::move(code);
  a.errorDescription = std::move(description);
  return a;
}

CcAnswer CcAnswer::Raw(std::string action, std::string text) {
  CcAnswer a;
  a.action = std::move(action);
  a.raw = std::move(text);
  return a;
}

CcAnswer CcAnswer::None(std::string action) {
  CcAnswer a;
  a.action = std::move(action);
  a.noAnswer = true;
  return a;
}

// Callable on temporaries only, to chain as in Error("Authorize",
// "InternalError").After(200).Times(1). Returning by value keeps the result valid once the
// temporary is gone.
CcAnswer CcAnswer::After(int ms) && {
  delayMs = ms;
  return std::move(*this);
}

CcAnswer CcAnswer::Times(int n) && {
  times = n;
  return std::move(*this);
}

CcSim::CcSim(CcSimOptions options) : options_(std::move(options)) {
  std::vector<std::string> args{"--port",     std::to_string(options_.port),
                                "--host",     options_.host,
                                "--interval", std::to_string(options_.heartbeatInterval)};
  if (!options_.user.empty()) {
    args.insert(args.end(), {"--user", options_.user, "--password", options_.password});
  }
  if (!options_.tlsCert.empty()) {
    args.insert(args.end(),
                {"--tls-cert", options_.tlsCert.string(), "--tls-key", options_.tlsKey.string()});
  }
  if (!options_.tlsCa.empty()) args.insert(args.end(), {"--tls-ca", options_.tlsCa.string()});
  // The callback captures this and may run before the constructor ends, so the lists, mutex and
  // condition variable it uses must be declared before process_.
  process_ = std::make_unique<PeerProcess>(PeerProcessOptions{
      .name = "cc",
      .script = "cc/server.js",
      .requiredModule = "ws",
      .args = args,
      .peersDir = options_.peersDir,
      .log = options_.log,
      .onEvent = [this](const nlohmann::json& e) { onEvent(e); },
  });
  std::lock_guard lock(mutex_);
  listening_ = process_->Listening();
}

// process_ is the last member and so is destroyed first, while everything onEvent touches still
// exists.
CcSim::~CcSim() = default;

std::string CcSim::Url() const {
  std::lock_guard lock(mutex_);
  return listening_.value("url", "");
}

int CcSim::Port() const {
  std::lock_guard lock(mutex_);
  return listening_.value("port", 0);
}

void CcSim::Answer(const CcAnswer& a) {
  nlohmann::json cmd{
      {"cmd", "answer"}, {"action", a.action}, {"delayMs", a.delayMs}, {"times", a.times}};
  // Tests whether a result was set, not what it holds: an empty object is still sent.
  if (a.result) cmd["result"] = *a.result;
  if (a.errorCode) {
    cmd["error"] = {
        {"code", *a.errorCode}, {"description", a.errorDescription}, {"details", a.errorDetails}};
  }
  if (a.raw) cmd["raw"] = *a.raw;
  if (a.noAnswer) cmd["noAnswer"] = true;
  process_->Call(cmd);
}

void CcSim::ClearAnswers() {
  process_->Call({{"cmd", "clearAnswers"}});
}

std::string CcSim::Call(const std::string& action, const nlohmann::json& payload, int connection) {
  auto r = process_->Call(
      withConnection({{"cmd", "call"}, {"action", action}, {"payload", payload}}, connection));
  return r.value("uniqueId", "");
}

std::optional<CcFrame> CcSim::CallAndWait(const std::string& action, const nlohmann::json& payload,
                                          std::chrono::milliseconds timeout) {
  // The reply may be recorded before the wait begins. It is still found, because the wait searches
  // the recorded frames too, unless ClearFrames runs in between. The timeout covers only this
  // wait, not the command.
  const std::string id = Call(action, payload);
  return WaitForFrame(
      [&](const CcFrame& f) {
        // The type check matters because the gateway's own Call may happen to use the same unique
        // id.
        return (f.MessageType() == 3 || f.MessageType() == 4) && f.UniqueId() == id;
      },
      timeout);
}

void CcSim::Send(const nlohmann::json& frame, int connection) {
  process_->Call(withConnection({{"cmd", "send"}, {"frame", frame}}, connection));
}

void CcSim::SendRaw(const std::string& text, int connection) {
  process_->Call(withConnection({{"cmd", "sendRaw"}, {"text", text}}, connection));
}

std::vector<CcFrame> CcSim::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<CcFrame> CcSim::Calls(const std::string& action) const {
  std::lock_guard lock(mutex_);
  // Action() is "" for replies and malformed frames, so an empty action would match those.
  return Matching(frames_, [&](const CcFrame& f) { return f.Action() == action; });
}

void CcSim::ClearFrames() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

std::optional<CcFrame> CcSim::WaitForFrame(const std::function<bool(const CcFrame&)>& match,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return WaitForFirst(changed_, lock, frames_, match, timeout);
}

std::optional<CcFrame> CcSim::WaitForCall(const std::string& action,
                                          std::chrono::milliseconds timeout) {
  return WaitForFrame([&](const CcFrame& f) { return f.Action() == action; }, timeout);
}

std::vector<CcFrame> CcSim::WaitForCalls(const std::string& action, std::size_t count,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Requests already recorded count too: with two present, a count of 3 waits for one more.
  return WaitForMatching(
      changed_, lock, frames_, [&](const CcFrame& f) { return f.Action() == action; }, count,
      timeout);
}

void CcSim::Drop(int connection) {
  process_->Call(withConnection({{"cmd", "drop"}}, connection));
}

void CcSim::Close(int code, const std::string& reason, int connection) {
  process_->Call(
      withConnection({{"cmd", "close"}, {"code", code}, {"reason", reason}}, connection));
}

void CcSim::SetAnswerPings(bool answer) {
  process_->Call({{"cmd", "answerPings"}, {"on", answer}});
}

void CcSim::RefuseHandshakes(int status, const std::string& body, int times) {
  process_->Call(
      {{"cmd", "refuseHandshakes"}, {"status", status}, {"body", body}, {"times", times}});
}

int CcSim::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handshakes_.size());
}

int CcSim::OpenConnections() const {
  std::lock_guard lock(mutex_);
  int open = 0;
  // Closed connections stay in the map as false, so entries must be summed, not counted.
  for (const auto& [n, isOpen] : open_) open += isOpen ? 1 : 0;
  return open;
}

bool CcSim::WaitForConnections(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The total never falls when a link closes, so after one connection a reconnect is awaited with
  // count 2.
  return changed_.wait_for(lock, timeout,
                           [&] { return static_cast<int>(handshakes_.size()) >= count; });
}

std::optional<CcHandshake> CcSim::LastHandshake() const {
  std::lock_guard lock(mutex_);
  if (handshakes_.empty()) return std::nullopt;
  return handshakes_.back();
}

std::vector<CcHandshake> CcSim::RefusedHandshakes() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<CcClose> CcSim::Closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::optional<CcClose> CcSim::WaitForClose(int connection, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return WaitForFirst(
      changed_, lock, closes_, [&](const CcClose& c) { return c.connection == connection; },
      timeout);
}

int CcSim::PingCount() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

bool CcSim::WaitForPings(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pings_ >= count; });
}

void CcSim::Restart(std::chrono::milliseconds down) {
  // The reply limit grows with the down time: 5 s down allows 35 s. The lock is taken only
  // afterwards, as close events arriving meanwhile need it.
  auto info = process_->Call({{"cmd", "restart"}, {"downMs", down.count()}},
                             std::chrono::seconds(30) + down);
  std::lock_guard lock(mutex_);
  listening_ = std::move(info);
}

void CcSim::Stop() {
  process_->Stop();
}

void CcSim::onEvent(const nlohmann::json& e) {
  const std::string kind = e.value("event", "");
  std::lock_guard lock(mutex_);
  if (kind == "frame") {
    CcFrame f;
    f.connection = e.value("connection", 0);
    f.text = e.value("text", "");
    f.binary = e.value("binary", false);
    // Binary text is base64 and could parse as JSON by chance, "1234" for one, so it is not tried.
    // Parsing runs without exceptions; a failure gives a discarded value, turned into null below.
    f.json = f.binary ? nlohmann::json() : nlohmann::json::parse(f.text, nullptr, false);
    if (f.json.is_discarded()) f.json = nullptr;
    // The 64-bit default also sets the type read; a plain 0 would squeeze epoch milliseconds into
    // an int.
    f.time = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(e.value("ms", std::int64_t{0})));
    frames_.push_back(std::move(f));
  } else if (kind == "connection") {
    handshakes_.push_back(handshakeOf(e));
    // Reads the number from the handshake just stored, so the push must come first.
    open_[handshakes_.back().connection] = true;
  } else if (kind == "refused") {
    refused_.push_back(handshakeOf(e));
  } else if (kind == "close") {
    const int n = e.value("connection", 0);
    closes_.push_back({n, e.value("code", 0), e.value("reason", "")});
    open_[n] = false;
  } else if (kind == "ping") {
    ++pings_;
  } else {
    // Nothing was recorded, so no waiter needs waking.
    return;
  }
  // Threads may wait on different conditions; waking just one could pick a thread whose condition
  // is still unmet.
  changed_.notify_all();
}

}  // namespace peers
