// Holds a connected PLC client with three watched nodes, as the gateway's request watchers do, for
// the memory figure of bench_plc_read: prints "ready" once every subscription has delivered its
// first value, then waits until its standard input closes.
//
//   bench_plc_rss_helper opc.tcp://127.0.0.1:4840

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plc/client_setup.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <endpoint url>\n", argv[0]);
    return 2;
  }
  utils::Logger log(utils::LoggerOptions{
      utils::Level::Warning, utils::TimeLayout::Rfc3339, nullptr, nullptr, nullptr, {}});
  common::concurrency::Loop loop("net-loop");
  plc::OpcuaSetup setup;
  setup.log = &log;
  setup.loop = &loop;
  auto client = plc::NewOpcuaClient(argv[1], setup);
  if (!client) return 1;

  const std::vector<std::string> nodes = {
      R"(ns=3;s="Authorization"."requestStatus")",
      R"(ns=3;s="StartTransaction"."requestStatus")",
      R"(ns=3;s="StopTransaction"."requestStatus")",
  };
  std::mutex mu;
  std::condition_variable cv;
  size_t first = 0;
  std::vector<std::shared_ptr<bool>> seen;
  for (const auto& node : nodes) {
    auto mine = seen.emplace_back(std::make_shared<bool>(false));
    auto watched = client->MonitorNode(
        node, [&, mine](const plc::Subscription&, const plc::DataChangeMessage&) {
          if (*mine) return;
          *mine = true;
          std::lock_guard lock(mu);
          ++first;
          cv.notify_all();
        });
    if (!watched) {
      std::fprintf(stderr, "cannot watch %s\n", node.c_str());
      return 1;
    }
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return first == nodes.size(); })) {
      std::fprintf(stderr, "no first notification from every subscription\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  client->Stop();
  return 0;
}
