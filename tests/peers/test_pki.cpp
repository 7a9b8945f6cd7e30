/*
 * Makes a small certificate authority for tests, plus two certificates signed by it, by running
 * the openssl program through the shell. MakeTestPki creates the CA first, because
 * signedCertificate reads ca.pem and ca.key from the same folder. Commands go through run(), which
 * turns a non-zero exit status into a PeerError.
 */
#include "peers/test_pki.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "peers/peer_process.hpp"

namespace peers {
namespace {

// Wraps text in single quotes for the shell. A quote inside it closes the string, adds an escaped
// quote and opens the string again: it's becomes 'it'\''s'.
std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw PeerError(fmt::format("test certificates: failed: {}", command));
  }
}

void signedCertificate(const std::filesystem::path& dir, const std::string& name,
                       const std::string& subject, const std::string& extensions) {
  const auto ext = dir / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // openssl reads the file.
  std::ofstream(ext) << extensions;
  run(fmt::format("openssl req -newkey rsa:2048 -nodes -keyout {} -out {} -subj {}",
                  quote(dir / (name + ".key")), quote(dir / (name + ".csr")), quote(subject)));
  run(fmt::format(
      "openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -out {} -extfile {}",
      quote(dir / (name + ".csr")), quote(dir / "ca.pem"), quote(dir / "ca.key"),
      quote(dir / (name + ".pem")), quote(ext)));
}

}  // namespace

TestPki MakeTestPki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  run(fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 2 -subj '/CN=Test CA' "
      "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'",
      quote(dir / "ca.key"), quote(dir / "ca.pem")));
  signedCertificate(dir, "server", "/CN=localhost",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  signedCertificate(dir, "client", "/CN=gateway", "extendedKeyUsage=clientAuth\n");
  return TestPki{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem",
                 dir / "client.key"};
}

}  // namespace peers
