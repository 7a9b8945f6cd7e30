#pragma once
// A small HTTP(S) server on 127.0.0.1 for tests: records every request and answers with a fixed
// status and body, or never answers. Runs on its own thread; the destructor stops and joins it.
// Asio and Beast stay in http_server.cpp (library test_support_http).

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Options {
    unsigned status = 200;
    std::string body = "ok";
    bool neverAnswer = false;
    std::string certFile, keyFile;  // both set: TLS
  };

  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  unsigned short Port() const;
  std::string Url(const std::string& host = "127.0.0.1") const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Request> Requests();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
