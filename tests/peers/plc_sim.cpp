/*
 * Drives a simulated PLC in a child process: requests become JSON commands sent through the
 * PeerProcess, and the events it reports come back through onEvent, which records writes and
 * sessions under mutex_ and wakes the waiting methods. The constructor turns the options into
 * arguments and keeps the simulator's listening report, which the endpoint getters read and
 * Restart replaces. A command must not be sent while mutex_ is held: its reply is read by the same
 * thread that runs onEvent, so an event ahead of the reply would block that thread on the mutex.
 */
#include "peers/plc_sim.hpp"

#include <fmt/format.h>

#include "peers/records.hpp"

namespace peers {
namespace {

// Empty fields are left out, so a missing node means the rule's own and a missing type the node's
// current one. PlcStep::Status(100, 20) becomes {"after": 100, "value": 20}.
nlohmann::json stepJson(const PlcStep& s) {
  nlohmann::json j{{"after", s.afterMs}};
  if (!s.node.empty()) j["node"] = s.node;
  // copyFrom wins: a type or value also given in the step is not sent.
  if (!s.copyFrom.empty()) {
    j["copyFrom"] = s.copyFrom;
    return j;
  }
  if (!s.type.empty()) j["type"] = s.type;
  j["value"] = s.value;
  return j;
}

// Starts from an explicit array, so that no steps give [] and not null.
nlohmann::json stepsJson(const std::vector<PlcStep>& steps) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& s : steps) j.push_back(stepJson(s));
  return j;
}

// For fields that may be absent or null: json::value() throws on a null where text is expected,
// and operator[] on a const object needs the key to exist, hence contains() first.
std::optional<std::string> optionalText(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

}  // namespace

void PrintTo(const PlcValue& v, std::ostream* os) {
  *os << v.type << " " << v.value.dump();
}
std::ostream& operator<<(std::ostream& os, const PlcValue& v) {
  PrintTo(v, &os);
  return os;
}
void PrintTo(const PlcWrite& w, std::ostream* os) {
  *os << w.node << " = " << w.value << " (" << w.status << ")";
}

// Only a written 10 triggers the rule, any number of times. Delays add up, as each counts from the
// step before: {{100, 20}, {200, 30}} gives 20 after 100 ms and 30 after 300 ms.
PlcRule PlcRule::Answer(std::string node, std::vector<std::pair<int, std::uint16_t>> statuses) {
  PlcRule rule{std::move(node), {10}, {}, 0, "Good"};
  for (auto [after, value] : statuses) rule.steps.push_back(PlcStep::Status(after, value));
  return rule;
}

// An empty `on` matches any value and `times` 0 never runs out, so the refusal holds until the
// scripts are cleared.
PlcRule PlcRule::Refuse(std::string node, std::string status) {
  return PlcRule{std::move(node), {}, {}, 0, std::move(status)};
}

PlcSim::PlcSim(PlcSimOptions options) : options_(std::move(options)) {
  std::vector<std::string> args{"--port", std::to_string(options_.port)};
  if (options_.secure) args.push_back("--secure");
  // Levels {1, 5} are passed as the single argument "1,5".
  if (!options_.secureLevels.empty()) {
    std::string levels;
    for (int l : options_.secureLevels) {
      if (!levels.empty()) levels += ',';
      levels += std::to_string(l);
    }
    args.insert(args.end(), {"--levels", levels});
  }
  if (!options_.user.empty()) {
    args.insert(args.end(), {"--user", options_.user, "--password", options_.password});
  }
  if (!options_.allowAnonymous) args.push_back("--no-anonymous");
  if (options_.tokenLifetimeMs > 0) {
    args.insert(args.end(), {"--token-lifetime", std::to_string(options_.tokenLifetimeMs)});
  }
  if (options_.checkClientCertificates) {
    // The first client it meets joins the trust list: that list must be this simulator's own.
    if (options_.pkiDir.empty()) throw PeerError("checkClientCertificates needs a pkiDir");
    args.push_back("--check-client-certificates");
  }
  const std::filesystem::path pki = options_.pkiDir.empty() ? GW_PEERS_PKI_DIR : options_.pkiDir;
  args.insert(args.end(), {"--pki", pki.string()});
  for (const auto& node : options_.readOnlyNodes) args.insert(args.end(), {"--read-only", node});

  // Events can reach onEvent before this constructor returns, so the members it uses must already
  // exist. They do because process_ is declared last in the class, which also destroys it before
  // them.
  process_ = std::make_unique<PeerProcess>(PeerProcessOptions{
      .name = "plc",
      .script = "plc/server.js",
      .requiredModule = "node-opcua",
      .args = args,
      .peersDir = options_.peersDir,
      .log = options_.log,
      .startTimeout = std::chrono::seconds(60),
      .onEvent = [this](const nlohmann::json& e) { onEvent(e); },
  });
  std::lock_guard lock(mutex_);
  listening_ = process_->Listening();
}

PlcSim::~PlcSim() = default;

std::string PlcSim::EndpointUrl() const {
  std::lock_guard lock(mutex_);
  return listening_.value("endpointUrl", "");
}

int PlcSim::Port() const {
  std::lock_guard lock(mutex_);
  return listening_.value("port", 0);
}

std::vector<PlcEndpoint> PlcSim::Endpoints() const {
  std::lock_guard lock(mutex_);
  std::vector<PlcEndpoint> out;
  for (const auto& e : listening_.value("endpoints", nlohmann::json::array())) {
    out.push_back({e.value("url", ""), e.value("securityPolicy", ""), e.value("securityMode", ""),
                   e.value("securityLevel", 0)});
  }
  return out;
}

void PlcSim::Set(const std::string& node, const PlcValue& value) {
  Set({{node, value}});
}

// The values travel in one command and as an array, which keeps the caller's order; a JSON object
// would sort them by node.
void PlcSim::Set(const std::vector<std::pair<std::string, PlcValue>>& values) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [node, v] : values) {
    list.push_back({{"node", node}, {"type", v.type}, {"value", v.value}});
  }
  process_->Call({{"cmd", "set"}, {"values", list}});
}

PlcValue PlcSim::Get(const std::string& node) {
  auto r = process_->Call({{"cmd", "get"}, {"node", node}});
  return PlcValue{r.value("type", ""), r.value("value", nlohmann::json())};
}

void PlcSim::SetAccess(const std::string& node, bool writable, bool userWritable) {
  process_->Call(
      {{"cmd", "access"}, {"node", node}, {"write", writable}, {"userWrite", userWritable}});
}

void PlcSim::Remove(const std::string& node) {
  process_->Call({{"cmd", "remove"}, {"node", node}});
}

// Events and command replies travel on one ordered channel, so the reply to a command sent now
// comes after every write the simulator reported before it (it reports a write before answering
// the client that made it).
void PlcSim::catchUp() const {
  try {
    process_->Call({{"cmd", "status"}});
  } catch (const PeerError&) {
    // A stopped simulator reports nothing more: what was recorded is all there is.
  }
}

std::vector<PlcWrite> PlcSim::Writes() const {
  catchUp();
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<PlcWrite> PlcSim::WritesTo(const std::string& node) const {
  catchUp();
  std::lock_guard lock(mutex_);
  return Matching(writes_, [&](const PlcWrite& w) { return w.node == node; });
}

void PlcSim::ClearWrites() {
  std::lock_guard lock(mutex_);
  writes_.clear();
}

// The search covers writes recorded before the call, so an old match ends the wait at once.
std::optional<PlcWrite> PlcSim::WaitForWrite(const std::function<bool(const PlcWrite&)>& match,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return WaitForFirst(changed_, lock, writes_, match, timeout);
}

std::optional<PlcWrite> PlcSim::WaitForWrite(const std::string& node, const PlcValue& value,
                                             std::chrono::milliseconds timeout) {
  return WaitForWrite([&](const PlcWrite& w) { return w.node == node && w.value == value; },
                      timeout);
}

std::vector<PlcWrite> PlcSim::WaitForWrites(const std::string& node, std::size_t count,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return WaitForMatching(
      changed_, lock, writes_, [&](const PlcWrite& w) { return w.node == node; }, count, timeout);
}

void PlcSim::Script(const PlcRule& rule) {
  nlohmann::json cmd{{"cmd", "script"},
                     {"node", rule.node},
                     {"steps", stepsJson(rule.steps)},
                     {"times", rule.times}};
  // Optional parts are sent only when they differ from the defaults; without `on` the rule takes
  // any value.
  if (!rule.on.empty()) cmd["on"] = rule.on;
  if (rule.status != "Good") cmd["status"] = rule.status;
  if (!rule.instead.empty()) cmd["instead"] = stepsJson(rule.instead);
  process_->Call(cmd);
}

void PlcSim::ClearScripts(const std::string& node) {
  nlohmann::json cmd{{"cmd", "clearScripts"}};
  if (!node.empty()) cmd["node"] = node;
  process_->Call(cmd);
}

void PlcSim::Run(const std::vector<PlcStep>& steps) {
  process_->Call({{"cmd", "run"}, {"steps", stepsJson(steps)}});
}

std::vector<PlcSession> PlcSim::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void PlcSim::Restart(bool keepValues, std::chrono::milliseconds down) {
  // The downtime is part of the command, so it is added to the time allowed for the reply: with
  // `down` at 5 s the call waits up to 65 s.
  auto info =
      process_->Call({{"cmd", "restart"}, {"keepValues", keepValues}, {"downMs", down.count()}},
                     std::chrono::seconds(60) + down);
  std::lock_guard lock(mutex_);
  listening_ = std::move(info);
}

void PlcSim::Stop() {
  process_->Stop();
}

void PlcSim::onEvent(const nlohmann::json& e) {
  const std::string kind = e.value("event", "");
  std::lock_guard lock(mutex_);
  if (kind == "write") {
    // Milliseconds since the Unix epoch. The 64-bit default also sets the type value() returns; a
    // 32-bit int could not hold a present-day count.
    const auto ms = std::chrono::milliseconds(e.value("ms", std::int64_t{0}));
    writes_.push_back({e.value("node", ""),
                       {e.value("type", ""), e.value("value", nlohmann::json())},
                       e.value("status", ""),
                       std::chrono::system_clock::time_point(ms)});
  } else if (kind == "session") {
    // Stays empty unless the event carries an integer, so a session without a level is not
    // mistaken for level 0.
    std::optional<int> level;
    if (e.contains("level") && e["level"].is_number_integer()) level = e["level"].get<int>();
    sessions_.push_back({optionalText(e, "user"), e.value("policyId", ""), level,
                         e.value("securityPolicy", ""), e.value("securityMode", "")});
  } else {
    // Nothing was recorded, so no waiter needs waking.
    return;
  }
  changed_.notify_all();
}

}  // namespace peers
