// The threads of the running gateway, connected to both simulators with its request watchers
// running: every one named, and no more of them than the gateway's design allows (the table in
// the README). The names come from /proc/<pid>/task/<tid>/comm; the main thread carries the
// binary's own name. A few threads exist only while they work (a keep-alive read, a log file to
// compress): the count is that of the quietest of a few looks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peers/plc_sim.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "system/gateway_process.hpp"
#include "system/plc_requests.hpp"
#include "system/shared_peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::PlcValue;
using systest::Gateway;

// The most threads the connected gateway may run.
constexpr std::size_t kMaxThreads = 12;

// The name of every thread of process `pid`, sorted.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = testsupport::ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "  " + n + "\n";
  return out;
}

class ThreadsSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers("GW-T", "pw-t"); }
};

TEST_F(ThreadsSystemTest, ConnectedGatewayRunsFewNamedThreads) {
  plc_->Set({{systest::kAuthStatus, PlcValue::UInt16(0)},
             {systest::kStartStatus, PlcValue::UInt16(0)},
             {systest::kStopStatus, PlcValue::UInt16(0)}});
  cc_->Answer(systest::BootAnswer("Accepted", 1));
  Gateway g;
  StartRegistered(g, Options());
  if (HasFatalFailure()) return;
  // Registered and beating, the three watchers subscribed.
  ASSERT_EQ(cc_->WaitForCalls("Heartbeat", 2, 20s).size(), 2u) << g.Stderr();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string err = g.Stderr();
        std::size_t n = 0;
        for (auto at = err.find("Starting callback-based subscription"); at != std::string::npos;
             at = err.find("Starting callback-based subscription", at + 1))
          ++n;
        return n == 3;
      },
      20s))
      << g.Stderr();

  // The main thread keeps the name the kernel gave it from the binary; every other one names
  // itself, so none but the main thread carries that name.
  const std::string binary = fs::path(GW_GATEWAY_BINARY).filename().string().substr(0, 15);
  std::vector<std::string> quietest;
  for (int look = 0; look < 5; ++look) {
    const std::vector<std::string> names = threadNames(g.Pid());
    EXPECT_EQ(std::count(names.begin(), names.end(), binary), 1) << listed(names);
    if (quietest.empty() || names.size() < quietest.size()) quietest = names;
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "threads of the connected gateway (" << quietest.size() << "):\n"
            << listed(quietest);
  EXPECT_LE(quietest.size(), kMaxThreads) << listed(quietest);
  Interrupt(g);
}

}  // namespace
