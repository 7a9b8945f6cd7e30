// The PLC's section of the check: what a start does up to the session, without its side effects
// (no certificate written, nothing stored in the trust store), then every node of the node map
// read, never written.

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "commissioning/check.hpp"
#include "commissioning/nodes.hpp"
#include "commissioning/probe.hpp"
#include "opcua/client.hpp"
#include "opcua/crypto.hpp"
#include "opcua/endpoints.hpp"
#include "opcua/services.hpp"
#include "opcua/status_codes.hpp"
#include "plc/certificate.hpp"
#include "plc/client_setup.hpp"
#include "plc/opcua_client.hpp"
#include "plc/trust_store.hpp"
#include "plc/utc_text.hpp"

namespace commissioning {
namespace {

constexpr const char* kPlcArea = "PLC";
// Key size of the temporary certificate that clientCertificate makes in memory.
constexpr int kRsaBits = 2048;

// Keeps what follows the last '#', so a URI ending in "SecurityPolicy#None" reads as "None". A URI
// without '#' is kept whole.
std::string policyName(std::string_view uri) {
  const auto hash = uri.rfind('#');
  return std::string(hash == std::string_view::npos ? uri : uri.substr(hash + 1));
}

std::string endpointText(const opcua::EndpointDescription& e) {
  return fmt::format("{}/{} (level {})", policyName(e.securityPolicyUri),
                     opcua::ToString(e.securityMode), e.securityLevel);
}

bool anyOf(opcua::StatusCode code, std::initializer_list<opcua::StatusCode> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// One pass over the PLC. Each step adds its own lines to the report and returns false when the
// later steps have nothing to build on, so the caller of a step only has to stop. It keeps
// references to the settings, the context and the report, which must outlive it.
class PlcCheck {
 public:
  PlcCheck(const configs::GlobalConfig& settings,
           const configs::SubstrateDeliveryServiceConfig* nodes, const PlcCheckContext& ctx,
           Report& report)
      : settings_(settings),
        nodes_(nodes),
        ctx_(ctx),
        report_(report),
        url_(plc::OpcuaEndpointUrl(settings)),
        client_(clientSettings(ctx)) {}

  // Closes the client however Run ended, also when it stopped before Connect was called.
  ~PlcCheck() { client_.Close(); }

  // The order is fixed: the address must answer before endpoints can be asked for, the endpoints
  // decide the security, the security fills the options, and the nodes are read over the session
  // opened with them. There is no return value; the result is what the report holds.
  void Run() {
    if (!reachable()) return;
    auto endpoints = client_.GetEndpoints(url_);
    if (!endpoints) {
      report_.Fail(kPlcArea, "endpoints",
                   fmt::format("error when receiving the end points: {}; the session and the "
                               "nodes were not checked",
                               endpoints.error().Text()));
      return;
    }
    std::string offered;
    for (const auto& e : endpoints.value()) {
      offered += (offered.empty() ? "" : ", ") + endpointText(e);
    }
    report_.Ok(kPlcArea, "endpoints", "offered: " + offered);

    // Starts from the configured address. The secured path adds the user, the endpoint's security
    // and the client certificate; the unsecured path leaves the rest at its defaults.
    opcua::ConnectOptions options;
    options.endpointUrl = url_;
    if (settings_.OpcuaTlsEnabled) {
      if (!secured(endpoints.value(), options)) return;
    } else if (!unsecured(endpoints.value())) {
      return;
    }
    if (!session(options)) return;
    // Without a node map the gateway reads no node; its line says so.
    if (nodes_ != nullptr) checkNodes();
  }

 private:
  // Static because it runs in the constructor's initialiser list, before the object is complete;
  // it may use only its argument.
  static opcua::ClientSettings clientSettings(const PlcCheckContext& ctx) {
    opcua::ClientSettings s;
    s.applicationUri = std::string(plc::kApplicationUri);
    s.productUri = std::string(plc::kProductUri);
    s.applicationName = std::string(plc::kApplicationName);
    s.locales = {"en-us"};
    s.timings.requestTimeout = ctx.timings.opcuaRequest;
    // The check reads once and closes; it never waits for a reconnection.
    s.timings.reconnectInterval = std::chrono::hours(1);
    return s;
  }

  // Resolving and connecting each get the connect timeout, so this step can take about twice that
  // time.
  bool reachable() {
    const std::string target = fmt::format("{}:{}", settings_.OpcuaIpAddress, settings_.OpcuaPort);
    auto addresses = Resolve(settings_.OpcuaIpAddress, settings_.OpcuaPort, ctx_.timings.connect);
    // Starts as an error and stays one when the name does not resolve, in which case no connection
    // is tried.
    common::Result<std::string> reached = common::Error();
    if (addresses)
      reached = ConnectTcp(addresses.value(), settings_.OpcuaPort, ctx_.timings.connect);
    // The resolver's error is looked at first, so the placeholder in `reached` is never reported
    // as the cause. The pointer refers to the locals above and is used only within this call.
    const common::Error* failure = !addresses ? &addresses.error()
                                   : !reached ? &reached.error()
                                              : nullptr;
    if (failure != nullptr) {
      report_.Fail(kPlcArea, "TCP",
                   fmt::format("cannot reach {} (opcua_ipaddress, opcua_port): {}; nothing "
                               "further of the PLC was checked",
                               url_, failure->Text()));
      return false;
    }
    report_.Ok(kPlcArea, "TCP", fmt::format("{} answers at {}", target, reached.value()));
    return true;
  }

  bool unsecured(const std::vector<opcua::EndpointDescription>& endpoints) {
    // Policy and mode must both be None on the same endpoint; one of them alone does not count.
    const bool none = std::any_of(endpoints.begin(), endpoints.end(), [](const auto& e) {
      return e.securityPolicyUri == opcua::kSecurityPolicyNoneUri &&
             e.securityMode == opcua::MessageSecurityMode::None;
    });
    if (!none) {
      report_.Fail(kPlcArea, "security",
                   "the PLC offers no unsecured endpoint (None/None), which the gateway uses while "
                   "opcua_tls_enabled is false; set opcua_tls_enabled with opcua_username and "
                   "opcua_password");
      return false;
    }
    report_.Ok(kPlcArea, "security",
               "None/None with an anonymous session, as opcua_tls_enabled is false");
    return true;
  }

  // Fills `options` for a session with a user name. It returns true only when an endpoint was
  // chosen, the server's certificate would be accepted and a client certificate is at hand.
  bool secured(const std::vector<opcua::EndpointDescription>& endpoints,
               opcua::ConnectOptions& options) {
    auto chosen = opcua::SelectEndpoint(endpoints);
    if (!chosen) {
      report_.Fail(kPlcArea, "security", chosen.error().Text() + "; a start ends here");
      return false;
    }
    const opcua::EndpointDescription& endpoint = chosen.value();
    report_.Ok(kPlcArea, "security", fmt::format("the gateway takes {}", endpointText(endpoint)));
    options.identity =
        opcua::UserNameIdentity{"", settings_.OpcuaUsername, settings_.OpcuaPassword, ""};
    opcua::ApplyEndpointSecurity(options, endpoint);
    // The server comes first: if its certificate is refused, no client certificate is loaded or
    // made, and Run stops before Connect.
    return serverCertificate(endpoint) && clientCertificate(options);
  }

  // What the trust store would do; the gateway sends no password to a server it refuses.
  bool serverCertificate(const opcua::EndpointDescription& endpoint) {
    auto cert = opcua::Certificate::FromDer(endpoint.serverCertificate.data);
    if (!cert) {
      report_.Fail(kPlcArea, "server certificate",
                   fmt::format("the PLC's endpoint holds no usable certificate ({}); the session "
                               "and the nodes were not checked",
                               cert.error().Text()));
      return false;
    }
    // A context without a log of its own falls back to the global one.
    plc::TrustStore store(ctx_.pkiDir, ctx_.log != nullptr ? *ctx_.log : utils::Log, ctx_.clock);
    // The decision is only asked for and then worded as what a start would do. Its outcome alone
    // settles whether the check goes on; the dates and the URI below only add notes.
    const plc::TrustDecision decision = store.Decide(cert.value());
    const opcua::Certificate& c = cert.value();
    const std::string validity =
        fmt::format("valid from {} to {}", plc::UtcText(c.NotBefore()), plc::UtcText(c.NotAfter()));
    // What a start accepts with a warning record: the pin is what counts.
    std::string notes;
    // The comparisons are strict, so at the very second of NotAfter or NotBefore the certificate
    // still counts as valid. The time comes from the context's clock, not from the system
    // directly.
    if (ctx_.clock.Now() > c.NotAfter())
      notes += fmt::format("; it expired on {}", plc::UtcText(c.NotAfter()));
    if (ctx_.clock.Now() < c.NotBefore()) {
      notes += fmt::format("; it is not valid before {}", plc::UtcText(c.NotBefore()));
    }
    if (c.ApplicationUri() != endpoint.server.applicationUri) {
      notes += fmt::format(
          "; it names the application URI \"{}\", the server's endpoint description \"{}\"",
          c.ApplicationUri(), endpoint.server.applicationUri);
    }
    // Added once after the last note, so it covers however many there are, and it stays away when
    // there are none.
    if (!notes.empty()) notes += " (a start accepts it with a warning record)";
    switch (decision.outcome) {
      case plc::TrustDecision::Outcome::Trusted:
        // A pinned certificate with a note is still accepted, but its line turns from Ok to Warn
        // so that the note is noticed.
        report_.Add(Check{notes.empty() ? Status::Ok : Status::Warn, kPlcArea, "server certificate",
                          fmt::format("trusted: SHA-256 thumbprint {}, subject \"{}\", {}, in {}{}",
                                      decision.thumbprint, decision.subject, validity,
                                      decision.trustedFile.string(), notes)});
        return true;
      case plc::TrustDecision::Outcome::TrustOnFirstUse:
        // A warning even without notes, because someone has to compare the thumbprint. It returns
        // true, as a start would go on as well, so the session and the nodes are still checked.
        report_.Warn(
            kPlcArea, "server certificate",
            fmt::format("would be trusted on first use: {} holds no certificate yet, so a start "
                        "stores this one as {}; SHA-256 thumbprint {}, subject \"{}\", {}: "
                        "compare it with the PLC's own before the first start{}",
                        store.TrustedDir().string(),
                        (store.TrustedDir() / plc::TrustStore::FileName(c)).string(),
                        decision.thumbprint, decision.subject, validity, notes));
        return true;
      case plc::TrustDecision::Outcome::Refused:
        // Leaves the switch for the failure below; an outcome without a case of its own would end
        // there too.
        break;
    }
    report_.Fail(kPlcArea, "server certificate",
                 fmt::format("would be refused: {}; a start ends here and keeps a copy as {}: if "
                             "it is the PLC's certificate, move that file into {}. The session "
                             "and the nodes were not checked",
                             decision.Refusal(),
                             (store.RejectedDir() / plc::TrustStore::FileName(c)).string(),
                             store.TrustedDir().string()));
    return false;
  }

  // Takes the certificate files in the working directory when a start would reuse them, else makes
  // a certificate in memory so that the session can be tried anyway. It sets
  // options.clientCertificate whenever it returns true.
  bool clientCertificate(opcua::ConnectOptions& options) {
    const std::filesystem::path certFile = ctx_.workDir / "cert.pem";
    const std::filesystem::path keyFile = ctx_.workDir / "key.pem";
    // Besides the verdict this gives the reason against reuse, which the lines below pass on to
    // the reader.
    const plc::CertificateReuse reuse = plc::ClientCertificateReuse(ctx_.workDir, ctx_.clock.Now());
    if (reuse.reuse) {
      auto loaded = opcua::LoadCertificateAndKey(certFile, keyFile);
      if (loaded) {
        options.clientCertificate = loaded.value();
        report_.Ok(
            kPlcArea, "client certificate",
            fmt::format("a start uses {} and {} as they are", certFile.string(), keyFile.string()));
        return true;
      }
      // Files that count as reusable but do not load are a failure. There is no fallback to a
      // temporary certificate, which would hide the fault in the files.
      report_.Fail(kPlcArea, "client certificate",
                   fmt::format("{} and {} cannot be loaded: {}; the session and the nodes were "
                               "not checked",
                               certFile.string(), keyFile.string(), loaded.error().Text()));
      return false;
    }
    auto made = plc::MakeCertificate(plc::kApplicationUri, kRsaBits);
    common::Result<opcua::ClientCertificate> temporary = common::Error();
    if (made)
      temporary = opcua::ClientCertificateFromPem(made.value().certificate, made.value().key);
    // Covers both steps: if making the certificate failed, `temporary` still holds its initial
    // error. The text therefore takes the error from `made` in that case and from `temporary` only
    // when the conversion failed.
    if (!temporary) {
      report_.Fail(
          kPlcArea, "client certificate",
          fmt::format("none to use ({}), and none could be made: {}; the session and the "
                      "nodes were not checked",
                      reuse.reason, made ? temporary.error().Text() : made.error().Text()));
      return false;
    }
    options.clientCertificate = temporary.value();
    // Read by session, whose advice on a refused certificate differs when cert.pem does not exist
    // in its final form yet.
    temporaryCertificate_ = true;
    report_.Warn(kPlcArea, "client certificate",
                 fmt::format("a start makes a new {} and {} ({}); this check used a temporary "
                             "certificate made in memory, so the PLC may have to trust cert.pem "
                             "once more after the first start",
                             certFile.string(), keyFile.string(), reuse.reason));
    return true;
  }

  // Opens the session and, on failure, sorts the error by its status code into a refused user, a
  // refused certificate or anything else, so that the line can say what to change.
  bool session(const opcua::ConnectOptions& options) {
    const std::string who =
        settings_.OpcuaTlsEnabled
            ? fmt::format("the user \"{}\" (opcua_username)", settings_.OpcuaUsername)
            : std::string("an anonymous session");
    auto connected = client_.Connect(options);
    if (connected) {
      report_.Ok(kPlcArea, "session", fmt::format("opened as {}", who));
      return true;
    }
    const common::Error& error = connected.error();
    // Empty when the error carries no status code; such errors end in the general text.
    const auto code = opcua::StatusOf(error);
    namespace st = opcua::status;
    std::string text;
    // Refusals of the identity are possible with and without a user, so this branch serves both
    // modes and only the advice differs.
    if (code && anyOf(*code, {st::BadUserAccessDenied, st::BadIdentityTokenInvalid,
                              st::BadIdentityTokenRejected})) {
      text = settings_.OpcuaTlsEnabled
                 ? fmt::format(
                       "the PLC refused opcua_username \"{}\" with this "
                       "opcua_password ({})",
                       settings_.OpcuaUsername, code->ToString())
                 : fmt::format(
                       "the PLC refused an anonymous session ({}); set "
                       "opcua_tls_enabled with opcua_username and opcua_password",
                       code->ToString());
    } else if (code && settings_.OpcuaTlsEnabled &&
               anyOf(*code, {st::BadCertificateUntrusted, st::BadSecurityChecksFailed,
                             st::BadCertificateInvalid, st::BadCertificateUriInvalid,
                             st::BadCertificateUseNotAllowed, st::BadCertificateTimeInvalid,
                             st::BadCertificateRevoked})) {
      // Reached only with opcua_tls_enabled, since without it no client certificate was put into
      // the options and this advice would mislead.
      text = fmt::format(
          "the PLC refused the gateway's client certificate ({}): trust cert.pem on the PLC{}",
          code->ToString(),
          temporaryCertificate_ ? " once a start has made it (this check used a temporary one)"
                                : "");
    } else {
      text = fmt::format("error in opcua client connecting :{}", error.Text());
    }
    report_.Fail(kPlcArea, "session", text + "; the nodes were not checked");
    return false;
  }

  // Reads the four attributes of each node, a few nodes to a request.
  std::vector<NodeAttributes> readAll(const std::vector<ExpectedNode>& nodes,
                                      std::vector<std::optional<common::Error>>& failures) {
    // Both results run parallel to `nodes`: failures[i] is set when the request for nodes[i]
    // failed, else found[i] holds its attributes. The caller must pass only node ids that parse,
    // because their values are taken below without a test; judge sorts out the others first.
    std::vector<NodeAttributes> found(nodes.size());
    failures.assign(nodes.size(), std::nullopt);
    // Four attributes per node make at most 32 items in a request.
    constexpr std::size_t kPerRequest = 8;
    // With 20 nodes the requests cover 0 to 7, 8 to 15 and 16 to 19; the minimum below cuts the
    // last one short.
    for (std::size_t first = 0; first < nodes.size(); first += kPerRequest) {
      const std::size_t end = std::min(nodes.size(), first + kPerRequest);
      std::vector<opcua::ReadValueId> items;
      for (std::size_t i = first; i < end; ++i) {
        const opcua::NodeId id = opcua::NodeId::Parse(nodes[i].nodeId).value();
        // This order must match the members of NodeAttributes, which are filled by position
        // further down. An attribute added here also changes the factor 4 there.
        for (uint32_t attribute :
             {opcua::kAttributeValue, opcua::kAttributeDataType, opcua::kAttributeAccessLevel,
              opcua::kAttributeUserAccessLevel}) {
          items.push_back(opcua::ReadValueId{id, attribute, {}, {}});
        }
      }
      auto read = client_.Read(items);
      for (std::size_t i = first; i < end; ++i) {
        if (!read) {
          // A failed request marks each of its nodes, and the loop goes on with the next group, so
          // one failure does not cost the other nodes their answers.
          failures[i] = read.error();
          continue;
        }
        // Answers are taken in the order of the items, four to a node. In the group that starts at
        // 8, node 10 has its answers at 4 * (10 - 8) = 8, that is 8 to 11.
        const opcua::DataValue* v = &read.value()[4 * (i - first)];
        found[i] = NodeAttributes{v[0], v[1], v[2], v[3]};
      }
    }
    return found;
  }

  // The line of a node that is not read: not set, or a node id that is not well formed.
  std::optional<Check> unread(const ExpectedNode& n) const {
    // Tested before the parse, so that a node left empty is reported as not set and not as badly
    // formed. Only here does `optional` matter.
    if (n.nodeId.empty()) {
      return n.optional ? Check{Status::Ok, kPlcArea, n.key,
                                "not set in the node map, which the gateway does without"}
                        : Check{Status::Fail, kPlcArea, n.key,
                                "not set in the node map; the gateway needs this node"};
    }
    if (!opcua::NodeId::Parse(n.nodeId)) {
      return Check{Status::Fail, kPlcArea, n.key,
                   "not read: its node id is not well formed (see the node map)"};
    }
    return std::nullopt;
  }

  // One line per node, in the order given. With `skipMissing` a node the PLC does not have gets
  // none; `present` counts those that do.
  void judge(const std::vector<ExpectedNode>& nodes, bool skipMissing, int* present = nullptr) {
    // Nodes without a usable id are left out of the reading but keep their place in the report,
    // which is why the list is walked twice.
    std::vector<ExpectedNode> toRead;
    for (const auto& n : nodes) {
      if (!unread(n)) toRead.push_back(n);
    }
    std::vector<std::optional<common::Error>> failures;
    const auto found = readAll(toRead, failures);
    // Empty stands for an anonymous session in the texts of JudgeNode.
    const std::string user = settings_.OpcuaTlsEnabled ? settings_.OpcuaUsername : "";
    // Counts only the nodes that were read, as the results are numbered like `toRead`. With A, an
    // empty B and C, A takes result 0, B none and C result 1.
    std::size_t i = 0;
    for (const auto& n : nodes) {
      if (auto line = unread(n)) {
        report_.Add(std::move(*line));
        continue;
      }
      // Must advance for each node that was read, before any of the `continue` lines below;
      // otherwise later nodes would be judged by another node's answers.
      const std::size_t k = i++;
      if (failures[k]) {
        report_.Fail(kPlcArea, NodeSubject(n.nodeId),
                     fmt::format("cannot be read: {} (node map {})", failures[k]->Text(), n.key));
        continue;
      }
      if (skipMissing && found[k].value.Status() == opcua::status::BadNodeIdUnknown) continue;
      // Counts a node as soon as the PLC knows it, even if JudgeNode then finds fault with it.
      if (present != nullptr) ++*present;
      report_.Add(JudgeNode(n, found[k], user));
    }
  }

  // The fixed nodes come first, then the pumping sources, whose treatment depends on where the
  // node map names them.
  void checkNodes() {
    judge(ExpectedNodes(*nodes_), false);

    const PumpingSources sources = PumpingSourceNodes(*nodes_, ctx_.templateStations);
    switch (sources.from) {
      case PumpingSources::From::None:
        report_.Fail(kPlcArea, "pumping sources",
                     "the node map names none (PumpingSourcesByFillingstation, "
                     "StartTransaction.PumpingSourceTemplate, StartTransaction.PumpingSource): "
                     "the gateway rejects every start of a transaction");
        return;
      case PumpingSources::From::Template: {
        // The template serves any filling station: those without a node are not errors, as long
        // as some have one.
        int present = 0;
        // Missing stations are passed over in silence, so the count is the only sign that the
        // template fits no station at all.
        judge(sources.nodes, true, &present);
        if (present == 0) {
          report_.Fail(kPlcArea, "pumping sources",
                       fmt::format("no node of StartTransaction.PumpingSourceTemplate \"{}\" "
                                   "exists on the PLC for filling stations 1 to {}: the gateway "
                                   "rejects the start of a transaction at those",
                                   nodes_->StartTransactionNode.PumpingSourceTemplate,
                                   ctx_.templateStations));
        }
        return;
      }
      case PumpingSources::From::Map:
      case PumpingSources::From::Single:
        // Here the node map names the nodes outright, so one that the PLC does not have is a
        // failure and is not skipped.
        judge(sources.nodes, false);
        return;
    }
  }

  const configs::GlobalConfig& settings_;
  // Null when there is no node map; Run then stops after the session, so checkNodes may
  // dereference it.
  const configs::SubstrateDeliveryServiceConfig* nodes_;
  const PlcCheckContext& ctx_;
  Report& report_;
  const std::string url_;
  opcua::Client client_;
  // Stays false when the files were reused and when no client certificate was needed.
  bool temporaryCertificate_ = false;
};

}  // namespace

void CheckPlc(const configs::GlobalConfig& settings,
              const configs::SubstrateDeliveryServiceConfig* nodes, const PlcCheckContext& ctx,
              Report& report) {
  // The temporary object lives until the end of this statement, so its destructor has closed the
  // client before CheckPlc returns.
  PlcCheck(settings, nodes, ctx, report).Run();
}

}  // namespace commissioning
