// Sequential reads of one node against our fast OPC UA test server (tests/peers/uaserver), in one
// run: our client (the stack's Client::Read and the PLC layer's ReadValue), node-opcua's client
// (tests/peers/plc/bench_client.js) and, as the floor, a bare TCP ping-pong of a real Read's byte
// counts on the same loopback; each with policy None and with Basic256Sha256 SignAndEncrypt. The
// machine is shared and noisy, so the cases take turns in rounds, and differences and ratios
// are taken within a round.
//
//   build/bench/opcua/bench_opcua_read_round_trip [--rounds 5] [--reads 5000] [--node-reads 2000]
//                                                 [--cases floor,read,readvalue,node]
//                                                 [--policies none,secure]
//
// --cases and --policies pick what runs (all by default), for example to profile one client.
// Figures: reads per second (median of the rounds), median and 99th percentile of the round
// trips (all rounds together), CPU per read of the reading process (every thread; for our client
// also the calling thread alone), the time over the floor (median of the rounds' differences of
// medians) and the ratio of our rate to node-opcua's client's (median of the rounds' ratios; and
// of the ratios of their median round trips, which stalls of a busy machine move less).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "opcua/client.hpp"
#include "opcua/endpoints.hpp"
#include "peers/uaserver/server.hpp"
#include "peers/uaserver/uaserver_process.hpp"
#include "plc/client_setup.hpp"
#include "support/opcua_certificate.hpp"
#include "support/opcua_secure.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kNode = R"(ns=3;s="GetStorageLevelData"."level")";
const std::string kUser = "operator";
const std::string kPassword = "bench-Pa55";
constexpr size_t kNodeWarmup = 500;  // reads node-opcua's client makes before it measures

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the floor: a blocking echo peer in a child process

struct EchoPeer {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Each connection first says how many bytes a request and a response have, then sends requests
// of that size, each answered with a response of that size. A process per connection, so that
// each is a plain blocking loop.
void serveEcho(int listener) {
  for (;;) {
    int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) continue;
    const pid_t child = ::fork();
    if (child != 0) {
      ::close(s);
      continue;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(listener);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t sizes[2];
    if (::recv(s, sizes, sizeof sizes, MSG_WAITALL) == sizeof sizes) {
      std::vector<char> in(sizes[0]), out(sizes[1], 'x');
      while (::recv(s, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(in.size()) &&
             ::send(s, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
      }
    }
    ::_exit(0);
  }
}

// Forked before any thread exists; ends with this process.
EchoPeer StartEchoPeer() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("echo peer: cannot listen");
  }
  EchoPeer peer;
  peer.port = ntohs(addr.sin_port);
  peer.pid = ::fork();
  if (peer.pid < 0) die("echo peer: fork failed");
  if (peer.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGCHLD, SIG_IGN);  // the connections' processes reap themselves
    serveEcho(listener);
  }
  ::close(listener);
  return peer;
}

class PingPong {
 public:
  PingPong(uint16_t port, uint32_t requestBytes, uint32_t responseBytes)
      : request_(requestBytes, 'r'), response_(responseBytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint32_t sizes[2] = {requestBytes, responseBytes};
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, sizes, sizeof sizes, 0) != sizeof sizes) {
      die("ping-pong: cannot connect to the echo peer");
    }
  }
  ~PingPong() { ::close(fd_); }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  bool RoundTrip() {
    return ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request_.size()) &&
           ::recv(fd_, response_.data(), response_.size(), MSG_WAITALL) ==
               static_cast<ssize_t>(response_.size());
  }

 private:
  int fd_ = -1;
  std::vector<char> request_, response_;
};

// ---- measuring

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of a single-threaded process, in seconds (the scheduler's own count, in ns).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

struct Run {
  std::vector<double> micros;    // each round trip
  double seconds = 0;            // wall time of the run
  double cpuSeconds = 0;         // the reading process
  double threadCpuSeconds = -1;  // the calling thread alone; < 0: not measured
  double serverCpuSeconds = 0;
  size_t reads = 0;
  size_t serverReads = 0;   // reads the server answered meanwhile (with unmeasured ones)
  double p50 = 0, p99 = 0;  // when the reader measured them itself (node-opcua)
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `count` calls of `once`, timed one by one.
Run Measure(size_t count, pid_t server, const std::function<bool()>& once) {
  Run r;
  r.reads = r.serverReads = count;
  r.micros.reserve(count);
  const double cpu0 = CpuSeconds(RUSAGE_SELF), thread0 = CpuSeconds(RUSAGE_THREAD);
  const double server0 = ProcessCpuSeconds(server);
  const auto start = Clock::now();
  auto last = start;
  for (size_t i = 0; i < count; ++i) {
    if (!once()) die("a read failed");
    const auto now = Clock::now();
    r.micros.push_back(std::chrono::duration<double, std::micro>(now - last).count());
    last = now;
  }
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.cpuSeconds = CpuSeconds(RUSAGE_SELF) - cpu0;
  r.threadCpuSeconds = CpuSeconds(RUSAGE_THREAD) - thread0;
  r.serverCpuSeconds = ProcessCpuSeconds(server) - server0;
  return r;
}

Run NodeOpcuaReads(const std::string& url, bool secure, size_t count, pid_t server) {
  std::string command = "node '" GW_SOURCE_DIR "/tests/peers/plc/bench_client.js' --endpoint " +
                        url + " --count " + std::to_string(count) + " --warmup " +
                        std::to_string(kNodeWarmup);
  if (secure) command += " --secure --user " + kUser + " --password " + kPassword;
  command += " 2>/dev/null";
  const double server0 = ProcessCpuSeconds(server);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  pipe.reset();
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.contains("p99Micros")) {
    die("node-opcua's client gave no result (run scripts/setup): " + out);
  }
  Run r;
  r.reads = count;
  r.serverReads = count + kNodeWarmup;
  r.seconds = json["seconds"].get<double>();
  r.p50 = json["p50Micros"].get<double>();
  r.p99 = json["p99Micros"].get<double>();
  r.cpuSeconds = json["cpuMicrosPerRead"].get<double>() * static_cast<double>(count) / 1e6;
  // With the warm-up reads and the server's share of the connection set-up, which is small
  // beside thousands of reads.
  r.serverCpuSeconds = ProcessCpuSeconds(server) - server0;
  return r;
}

// ---- clients

utils::Logger& QuietLog() {
  static utils::Logger log(utils::LoggerOptions{
      utils::Level::Warning, utils::TimeLayout::Rfc3339, nullptr, nullptr, nullptr, {}});
  return log;
}

std::unique_ptr<opcua::Client> StackClient(const std::string& url, bool secure) {
  auto client = std::make_unique<opcua::Client>();
  opcua::ConnectOptions o;
  o.endpointUrl = url;
  if (secure) {
    auto secured = testsupport::SecureConnectOptions(
        *client, url, opcua::UserNameIdentity{"", kUser, kPassword, ""},
        testsupport::MakeTestCertificate("urn:velto:gateway:bench").pair);
    if (!secured) die(secured.error().Text());
    o = std::move(secured).value();
  }
  if (auto r = client->Connect(o); !r) die(r.error().Text());
  return client;
}

// The network loop of the PLC layer's clients; it outlives them.
common::concurrency::Loop& PlcLoop() {
  static common::concurrency::Loop loop("plc-loop");
  return loop;
}

std::shared_ptr<plc::OpcuaClient> PlcClient(const std::string& url, bool secure,
                                            const std::filesystem::path& dir) {
  plc::OpcuaSetup setup;
  setup.loop = &PlcLoop();
  setup.settings.OpcuaTlsEnabled = secure;
  setup.settings.OpcuaUsername = kUser;
  setup.settings.OpcuaPassword = kPassword;
  setup.workDir = dir;
  setup.log = &QuietLog();
  auto client = plc::NewOpcuaClient(url, setup);
  if (!client) die("the PLC layer could not connect");
  return client;
}

// Request and response bytes of a Read of kNode, as the server counted them.
std::pair<uint32_t, uint32_t> ReadSizes(opcua::Client& client) {
  const auto node = opcua::NodeId::Parse(kNode).value();
  if (!client.Read(node)) die("read failed");
  auto sizes = client.Read(uaserver::kLastReadSizesNode);
  if (!sizes || !sizes.value().value || sizes.value().value->Elements().size() != 2) {
    die("the server did not tell the sizes of a read");
  }
  const auto& e = sizes.value().value->Elements();
  return {std::get<uint32_t>(e[0]), std::get<uint32_t>(e[1])};
}

// ---- the report

struct Case {
  std::string name;
  bool secure = false;
  enum Kind { Floor, Ours, NodeOpcua } kind = Ours;
  std::function<Run()> run;
  std::vector<Run> runs;
  std::string key;  // as --cases names it
};

std::string Thousands(double v) {
  std::string digits = std::to_string(static_cast<long long>(v + 0.5));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

std::string Micros(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 100 ? "%.1f µs" : "%.0f µs", v);
  return buf;
}

std::string Range(const std::vector<double>& v, const char* format) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

double RunMedian(const Run& r) {
  return r.micros.empty() ? r.p50 : Median(r.micros);
}

void Report(std::vector<Case>& cases, int rounds) {
  const auto find = [&](Case::Kind kind, bool secure) -> Case* {
    for (auto& c : cases) {
      if (c.kind == kind && c.secure == secure) return &c;
    }
    return nullptr;
  };
  std::printf(
      "\n| client → fast server | reads/s (median; min–max of rounds) | median | p99 | CPU/read "
      "(process; calling thread) | over the floor (median) | ours / node-opcua (rate) | server "
      "CPU/read |\n|---|---|---|---|---|---|---|---|\n");
  for (auto& c : cases) {
    std::vector<double> rates, pooled, p99s, overFloor, ratio, medianRatio;
    double cpu = 0, threadCpu = 0, serverCpu = 0;
    size_t reads = 0, serverReads = 0;
    for (int i = 0; i < rounds; ++i) {
      const Run& r = c.runs[static_cast<size_t>(i)];
      rates.push_back(static_cast<double>(r.reads) / r.seconds);
      pooled.insert(pooled.end(), r.micros.begin(), r.micros.end());
      p99s.push_back(r.p99);
      cpu += r.cpuSeconds;
      threadCpu += r.threadCpuSeconds;
      serverCpu += r.serverCpuSeconds;
      reads += r.reads;
      serverReads += r.serverReads;
      if (const Case* floor = find(Case::Floor, c.secure); floor && c.kind != Case::Floor) {
        overFloor.push_back(RunMedian(r) - RunMedian(floor->runs[static_cast<size_t>(i)]));
      }
      if (const Case* node = find(Case::NodeOpcua, c.secure); node && c.kind == Case::Ours) {
        const Run& n = node->runs[static_cast<size_t>(i)];
        ratio.push_back(rates.back() / (static_cast<double>(n.reads) / n.seconds));
        medianRatio.push_back(RunMedian(n) / RunMedian(r));
      }
    }
    const double n = static_cast<double>(reads);
    const bool selfTimed = c.kind != Case::NodeOpcua;
    // node-opcua's client times itself: the median of its rounds' medians and p99s.
    std::vector<double> p50s;
    for (const auto& r : c.runs) p50s.push_back(r.p50);
    const double p50 = selfTimed ? Median(pooled) : Median(p50s);
    const double p99 = selfTimed ? Percentile(pooled, 0.99) : Median(p99s);
    std::string cpuText = Micros(cpu / n * 1e6);
    if (c.kind == Case::Ours) cpuText += "; " + Micros(threadCpu / n * 1e6);
    std::printf(
        "| %s | %s | %s | %s | %s | %s | %s | %s |\n", c.name.c_str(),
        (Thousands(Median(rates)) + " (" +
         Thousands(*std::min_element(rates.begin(), rates.end())) + "–" +
         Thousands(*std::max_element(rates.begin(), rates.end())) + ")")
            .c_str(),
        Micros(p50).c_str(), Micros(p99).c_str(), cpuText.c_str(),
        overFloor.empty() ? "" : Micros(Median(overFloor)).c_str(),
        ratio.empty()
            ? ""
            : (Range(ratio, "%.2f× (%.2f–%.2f)") + "; " + Range(medianRatio, "%.2f× by medians"))
                  .c_str(),
        c.kind == Case::Floor ? ""
                              : Micros(serverCpu / static_cast<double>(serverReads) * 1e6).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  size_t reads = 5000, nodeReads = 2000;
  std::string only = "floor,read,readvalue,node", policies = "none,secure";
  const char* usage =
      "usage: [--rounds N] [--reads N] [--node-reads N] [--cases floor,read,readvalue,node] "
      "[--policies none,secure]";
  if (argc % 2 == 0) die(usage);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--cases") {
      only = argv[i + 1];
      continue;
    }
    if (arg == "--policies") {
      policies = argv[i + 1];
      continue;
    }
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) die(usage);
    if (arg == "--rounds") {
      rounds = static_cast<int>(v);
    } else if (arg == "--reads") {
      reads = static_cast<size_t>(v);
    } else if (arg == "--node-reads") {
      nodeReads = static_cast<size_t>(v);
    } else {
      die(usage);
    }
  }
  const auto listed = [](const std::string& list, const std::string& item) {
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
  };

  // Before any thread starts.
  const EchoPeer echo = StartEchoPeer();
  peers::UaServerProcess server({"--user", kUser, "--password", kPassword});
  const std::string url = server.EndpointUrl();
  const pid_t serverPid = server.Pid();
  const auto workDir =
      std::filesystem::temp_directory_path() / ("velto-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(workDir / "none");
  std::filesystem::create_directories(workDir / "secure");

  auto stackNone = StackClient(url, false);
  auto stackSecure = StackClient(url, true);
  auto plcNone = PlcClient(url, false, workDir / "none");
  auto plcSecure = PlcClient(url, true, workDir / "secure");
  const auto [noneRequest, noneResponse] = ReadSizes(*stackNone);
  const auto [secureRequest, secureResponse] = ReadSizes(*stackSecure);
  PingPong floorNone(echo.port, noneRequest, noneResponse);
  PingPong floorSecure(echo.port, secureRequest, secureResponse);
  const opcua::NodeId node = opcua::NodeId::Parse(kNode).value();

  std::vector<Case> cases;
  for (bool secure : {false, true}) {
    if (!listed(policies, secure ? "secure" : "none")) continue;
    const std::string policy = secure ? "Basic256Sha256 SignAndEncrypt" : "None";
    PingPong& floor = secure ? floorSecure : floorNone;
    opcua::Client& stack = secure ? *stackSecure : *stackNone;
    plc::OpcuaClient& layer = secure ? *plcSecure : *plcNone;
    const uint32_t req = secure ? secureRequest : noneRequest;
    const uint32_t resp = secure ? secureResponse : noneResponse;
    cases.push_back({"bare TCP ping-pong " + std::to_string(req) + "/" + std::to_string(resp) +
                         " bytes (the floor)",
                     secure,
                     Case::Floor,
                     [&floor, reads, pid = echo.pid] {
                       return Measure(reads, pid, [&] { return floor.RoundTrip(); });
                     },
                     {},
                     "floor"});
    cases.push_back({"ours, Client::Read, " + policy,
                     secure,
                     Case::Ours,
                     [&stack, &node, reads, serverPid] {
                       return Measure(reads, serverPid,
                                      [&] { return static_cast<bool>(stack.Read(node)); });
                     },
                     {},
                     "read"});
    cases.push_back({"ours, OpcuaClient::ReadValue, " + policy,
                     secure,
                     Case::Ours,
                     [&layer, reads, serverPid] {
                       return Measure(reads, serverPid,
                                      [&] { return static_cast<bool>(layer.ReadValue(kNode)); });
                     },
                     {},
                     "readvalue"});
    cases.push_back({"node-opcua client, " + policy,
                     secure,
                     Case::NodeOpcua,
                     [url, secure, nodeReads, serverPid] {
                       return NodeOpcuaReads(url, secure, nodeReads, serverPid);
                     },
                     {},
                     "node"});
  }
  cases.erase(std::remove_if(cases.begin(), cases.end(),
                             [&](const Case& c) { return !listed(only, c.key); }),
              cases.end());
  if (cases.empty()) die(usage);

  std::printf(
      "Sequential reads of %s against the fast test server, %d rounds in turn; %zu reads "
      "a run (node-opcua's client: %zu after %zu unmeasured)\n",
      kNode.c_str(), rounds, reads, nodeReads, kNodeWarmup);
  std::printf("A Read on the wire: %u/%u bytes (None), %u/%u bytes (Basic256Sha256)\n", noneRequest,
              noneResponse, secureRequest, secureResponse);
  for (auto& c : cases) {
    if (c.kind != Case::NodeOpcua) c.run();  // warm-up of both ends
  }
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with another case, so no case always follows the same one.
    for (size_t i = 0; i < cases.size(); ++i) {
      auto& c = cases[(i + static_cast<size_t>(round)) % cases.size()];
      c.runs.push_back(c.run());
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  Report(cases, rounds);
  std::printf(
      "\nTargets: over the floor at most 15 µs (median), CPU per read at most 8 µs, at least 5× "
      "node-opcua's client; secured CPU per read within 2× of None.\n");

  plcNone->Stop();
  plcSecure->Stop();
  stackNone->Close();
  stackSecure->Close();
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
  ::kill(echo.pid, SIGKILL);
  ::waitpid(echo.pid, nullptr, 0);
  return 0;
}
