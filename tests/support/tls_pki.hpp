#pragma once
// A certificate authority made on the spot, for TLS tests: EC P-256 keys, certificates valid from
// an hour ago for a day. Thread-safety: const methods may be called from any thread.

#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace test_support {

struct PemPair {
  std::string certificate;
  std::string key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "gateway test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertificatePem() const { return pem_.certificate; }
  // A certificate for a server or client with these subject alternative names.
  PemPair Issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  PemPair pem_;
};

// A TLS server context presenting `identity`; when `clientCaPem` is not empty it demands a client
// certificate issued by that CA.
std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const PemPair& identity,
                                                            const std::string& clientCaPem = "");

}  // namespace test_support
