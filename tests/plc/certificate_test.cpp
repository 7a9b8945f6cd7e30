// The client certificate and key files, read back with OpenSSL.

#include "plc/certificate.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>

#include "opcua/crypto.hpp"
#include "plc/opcua_client.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace plc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr ReadCert(const std::filesystem::path& p) {
  const std::string pem = testsupport::ReadFile(p);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

PkeyPtr ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// "IP:10.0.0.5", "DNS:plc-a", "URI:plc-a", in the certificate's order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* str = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(str)),
                      static_cast<size_t>(ASN1_STRING_length(str)));
    if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    } else if (type == GEN_DNS) {
      out.push_back("DNS:" + bytes);
    } else if (type == GEN_URI) {
      out.push_back("URI:" + bytes);
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class CertificateTest : public ::testing::Test {
 protected:
  // Modes are checked as created, before any umask.
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }

  static mode_t Mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  testsupport::TempDir dir;
  testsupport::RecordingLogger log{utils::Level::Info};
  mode_t oldMask_ = 0;
};

TEST_F(CertificateTest, CertificateForAHostList) {
  const auto certFile = dir / "cert.pem";
  const auto keyFile = dir / "key.pem";
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(generate_cert("10.0.0.5,plc-a", 2048, certFile, keyFile, log.log));

  EXPECT_THAT(log.Messages(),
              ElementsAre("wrote " + certFile.string() + "\n", "wrote " + keyFile.string() + "\n"));
  EXPECT_EQ(Mode(certFile), 0666u);
  EXPECT_EQ(Mode(keyFile), 0600u);

  X509Ptr cert = ReadCert(certFile);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Self-signed, the subject one Organization entry.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char org[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_organizationName, org, sizeof org);
  EXPECT_EQ(std::string(org), kCertificateOrganization);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

  EXPECT_THAT(AltNames(cert.get()),
              ElementsAre("IP:10.0.0.5", "URI:10.0.0.5", "DNS:plc-a", "URI:plc-a"));

  // Key usage 0x2f: digital signature, content commitment, key and data encipherment, cert sign.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                  KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_TRUE(X509_get_extension_flags(cert.get()) & EXFLAG_BCONS);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // Serial in [0, 2^128).
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // One year from now.
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(seconds, 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), 0);
  std::time_t early = before - 5;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(cert.get()), &early), 0);

  // The key file: PKCS #1 PEM, the certificate's own key.
  const std::string keyPem = testsupport::ReadFile(keyFile);
  EXPECT_THAT(keyPem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  PkeyPtr key = ReadKey(keyPem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

// The certificate of a check that finds none yet: the same kind as a start writes, in memory only.
TEST_F(CertificateTest, MadeInMemoryServesAsClientCertificate) {
  auto made = plc::MakeCertificate("urn:velto:gw", 2048);
  ASSERT_TRUE(made) << made.error();
  auto client = opcua::ClientCertificateFromPem(made.value().certificate, made.value().key);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(opcua::CertificateApplicationUri(client.value().certificate).value(), "urn:velto:gw");
  EXPECT_EQ(client.value().privateKey.Bits(), 2048u);
  EXPECT_THAT(testsupport::TreeState(dir.path()), testing::IsEmpty());
  EXPECT_THAT(log.Lines(), testing::IsEmpty());

  auto none = plc::MakeCertificate("", 2048);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Missing required host parameter");
}

TEST_F(CertificateTest, FilesAreWrittenAnewAndTheKeyKeptPrivate) {
  const auto certFile = dir / "cert.pem";
  const auto keyFile = dir / "key.pem";
  testsupport::WriteFile(keyFile, "old key, readable by all");
  ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
  ASSERT_TRUE(generate_cert("plc-a", 1024, certFile, keyFile, log.log));
  X509Ptr first = ReadCert(certFile);
  const std::string firstKey = testsupport::ReadFile(keyFile);
  ASSERT_TRUE(generate_cert("plc-a", 1024, certFile, keyFile, log.log));
  X509Ptr second = ReadCert(certFile);
  ASSERT_TRUE(first && second);

  EXPECT_EQ(Mode(keyFile), 0600u);
  EXPECT_NE(testsupport::ReadFile(keyFile), firstKey);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())),
      0);
  EXPECT_EQ(X509_check_private_key(second.get(), ReadKey(testsupport::ReadFile(keyFile)).get()), 1);
}

TEST_F(CertificateTest, NamesOfEachKindOfHostListEntry) {
  struct Case {
    std::string host;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      // The fixed application URN: a DNS name entry and a URI entry.
      {"urn:velto:substrate-delivery-gateway",
       {"DNS:urn:velto:substrate-delivery-gateway", "URI:urn:velto:substrate-delivery-gateway"}},
      // "::1" is no URI reference (empty scheme); "fe80::1" is one, with the scheme "fe80".
      {"::1,fe80::1", {"IP:::1", "IP:fe80::1", "URI:fe80::1"}},
      {"opc.tcp://plc-a:4840/path?q#f",
       {"DNS:opc.tcp://plc-a:4840/path?q#f", "URI:opc.tcp://plc-a:4840/path?q#f"}},
      {"http://[::1]:80/", {"DNS:http://[::1]:80/", "URI:http://[::1]:80/"}},
      // Characters outside URIs, broken escapes, a colon in a relative path: DNS only.
      {"plc a,x%zz,1:2,a#b#c", {"DNS:plc a", "DNS:x%zz", "DNS:1:2", "DNS:a#b#c"}},
      {"x%41", {"DNS:x%41", "URI:x%41"}},
      // Empty pieces name nothing.
      {"plc-a,,", {"DNS:plc-a", "URI:plc-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(generate_cert(c.host, 1024, dir / "c.pem", dir / "k.pem", log.log));
    X509Ptr cert = ReadCert(dir / "c.pem");
    ASSERT_TRUE(cert);
    EXPECT_EQ(AltNames(cert.get()), c.names);
  }
}

TEST_F(CertificateTest, Failures) {
  const auto missingDir = dir / "missing";
  struct Case {
    std::string name;
    std::string host;
    std::filesystem::path cert, key;
    std::vector<std::string> messages;
    std::vector<int> exits;
  };
  const std::vector<Case> cases = {
      {"no host", "", dir / "c.pem", dir / "k.pem", {"Missing required host parameter"}, {1}},
      {"certificate file cannot be opened",
       "plc-a",
       missingDir / "c.pem",
       dir / "k.pem",
       {"failed to open " + (missingDir / "c.pem").string() + " for writing: open " +
        (missingDir / "c.pem").string() + ": no such file or directory"},
       {1}},
      // The key file alone goes on without a key.
      {"key file cannot be opened",
       "plc-a",
       dir / "c.pem",
       dir.path(),
       {"wrote " + (dir / "c.pem").string() + "\n", "failed to open " + dir.path().string() +
                                                        " for writing: open " +
                                                        dir.path().string() + ": is a directory"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RecordingLogger caseLog{utils::Level::Info};
    auto r = generate_cert(c.host, 1024, c.cert, c.key, caseLog.log);
    EXPECT_EQ(r.has_value(), c.exits.empty());
    EXPECT_EQ(caseLog.Messages(), c.messages);
    EXPECT_EQ(caseLog.Exits(), c.exits);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "k.pem"));
}

TEST_F(CertificateTest, SymbolicLinksAtTheFileNamesAreNeverWrittenThrough) {
  // Links planted where the two files go, pointing at files that do not exist yet (the process
  // runs as root: following them would create or overwrite any file on the machine).
  std::filesystem::create_directory(dir / "outside");
  std::filesystem::create_symlink(dir / "outside" / "cert", dir / "cert.pem");
  std::filesystem::create_symlink(dir / "outside" / "key", dir / "key.pem");
  const auto refused = [](const std::filesystem::path& file) {
    return "failed to open " + file.string() + " for writing: open " + file.string() +
           ": too many levels of symbolic links";
  };

  // A refused certificate file ends the start.
  testsupport::RecordingLogger certLog{utils::Level::Info};
  EXPECT_FALSE(generate_cert("plc-a", 1024, dir / "cert.pem", dir / "k.pem", certLog.log));
  EXPECT_EQ(certLog.Messages(), std::vector<std::string>{refused(dir / "cert.pem")});
  EXPECT_EQ(certLog.Exits(), std::vector<int>{1});

  // A refused key file goes on without the key, as any key file that cannot be opened.
  testsupport::RecordingLogger keyLog{utils::Level::Info};
  EXPECT_TRUE(generate_cert("plc-a", 1024, dir / "c.pem", dir / "key.pem", keyLog.log));
  EXPECT_EQ(keyLog.Messages(), (std::vector<std::string>{"wrote " + (dir / "c.pem").string() + "\n",
                                                         refused(dir / "key.pem")}));

  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "cert.pem"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "key.pem"));
}

TEST_F(CertificateTest, FilesOfAnEarlierStartAreReusedWhileTheyServe) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  const std::string uri(kApplicationUri);
  const auto now = std::chrono::system_clock::now();
  constexpr auto kDay = std::chrono::hours(24);
  // Files as a start makes them, in `d`; others are made from them.
  const auto made = [&](const fs::path& d, const std::string& host = std::string(kApplicationUri)) {
    fs::create_directories(d);
    testsupport::RecordingLogger quiet{utils::Level::Info};
    ASSERT_TRUE(generate_cert(host, 1024, d / "cert.pem", d / "key.pem", quiet.log));
  };
  const auto writeKey = [](const fs::path& file, const std::string& pem) {
    testsupport::WriteFile(file, pem);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  };
  // The certificate's end of validity, as the reason gives it.
  const auto notAfter = [](const fs::path& file) {
    X509Ptr cert = ReadCert(file);
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm), 1);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };

  struct Case {
    std::string name;
    std::function<void(const fs::path& d)> prepare;
    std::chrono::system_clock::duration later{};  // the start this long after the files were made
    std::string reason;                           // empty: reused; "<d>" stands for the directory
  };
  const std::vector<Case> cases{
      {"good", [&](const fs::path& d) { made(d); }, {}, ""},
      {"good for 31 more days", [&](const fs::path& d) { made(d); }, (365 - 31) * kDay, ""},
      {"missing",
       [](const fs::path& d) { fs::create_directories(d); },
       {},
       "<d>/cert.pem does not exist"},
      {"key missing",
       [&](const fs::path& d) {
         made(d);
         fs::remove(d / "key.pem");
       },
       {},
       "<d>/key.pem does not exist"},
      {"garbled certificate",
       [&](const fs::path& d) {
         made(d);
         std::string pem = testsupport::ReadFile(d / "cert.pem");
         pem.replace(100, 30, std::string(30, '#'));
         testsupport::WriteFile(d / "cert.pem", pem);
       },
       {},
       "<d>/cert.pem holds no certificate in PEM form"},
      {"garbled key",
       [&](const fs::path& d) {
         made(d);
         writeKey(d / "key.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n");
       },
       {},
       "<d>/key.pem holds no private key in PEM form"},
      {"key of another certificate",
       [&](const fs::path& d) {
         made(d);
         made(d / "other");
         fs::rename(d / "other" / "key.pem", d / "key.pem");
       },
       {},
       "the key in <d>/key.pem does not belong to the certificate in <d>/cert.pem"},
      {"not an RSA key",
       [&](const fs::path& d) {
         fs::create_directories(d);
         auto pair =
             testsupport::MakeSelfSigned(uri, 0, testsupport::KeyKind::Ec, true, 400 * kDay);
         testsupport::WriteFile(d / "cert.pem", pair.certificate);
         writeKey(d / "key.pem", pair.key);
       },
       {},
       "the key in <d>/key.pem is not an RSA key"},
      {"other application URI",
       [&](const fs::path& d) { made(d, "urn:other:client"); },
       {},
       "<d>/cert.pem names the application URI \"urn:other:client\", not \"" + uri + "\""},
      {"no application URI",
       [&](const fs::path& d) { made(d, "plc a"); },
       {},
       "<d>/cert.pem names no application URI (this gateway's is \"" + uri + "\")"},
      {"expiring within 30 days", [&](const fs::path& d) { made(d); }, (365 - 29) * kDay,
       "<d>/cert.pem expires on "},
      {"expired", [&](const fs::path& d) { made(d); }, 366 * kDay, "<d>/cert.pem expired on "},
      {"key open to other users",
       [&](const fs::path& d) {
         made(d);
         ASSERT_EQ(::chmod((d / "key.pem").c_str(), 0640), 0);
       },
       {},
       "<d>/key.pem is open to other users (mode 0640)"},
      {"certificate through a link",
       [&](const fs::path& d) {
         made(d / "real");
         fs::create_symlink(d / "real" / "cert.pem", d / "cert.pem");
         fs::rename(d / "real" / "key.pem", d / "key.pem");
       },
       {},
       "<d>/cert.pem is a symbolic link"},
      {"key through a link",
       [&](const fs::path& d) {
         made(d / "real");
         fs::rename(d / "real" / "cert.pem", d / "cert.pem");
         fs::create_symlink(d / "real" / "key.pem", d / "key.pem");
       },
       {},
       "<d>/key.pem is a symbolic link"},
      {"key is a directory",
       [&](const fs::path& d) {
         made(d);
         fs::remove(d / "key.pem");
         fs::create_directory(d / "key.pem");
       },
       {},
       "<d>/key.pem is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir / c.name;
    c.prepare(d);
    if (HasFatalFailure()) return;
    std::string want = c.reason;
    for (auto at = want.find("<d>"); at != std::string::npos; at = want.find("<d>")) {
      want.replace(at, 3, d.string());
    }
    if (want.ends_with(" on ")) want += notAfter(d / "cert.pem");
    const std::string certBefore = testsupport::ReadFile(d / "cert.pem");
    const auto r = CheckCertificateReuse(d / "cert.pem", d / "key.pem", uri, now + c.later);
    EXPECT_EQ(r.reuse, want.empty()) << r.reason;
    EXPECT_EQ(r.reason, want);
    // Only read.
    EXPECT_EQ(testsupport::ReadFile(d / "cert.pem"), certBefore);
  }
}

TEST(PemBlockForKeyTest, KeyTypes) {
  struct Case {
    const char* algorithm;
    std::optional<std::string> type;
    // The DER's first bytes after the outer SEQUENCE header: version and the next field's tag.
    std::string afterHeader;
  };
  const std::vector<Case> cases = {
      // PKCS #1: version 0, then the modulus (an INTEGER), not PKCS #8's algorithm SEQUENCE.
      {"RSA", "RSA PRIVATE KEY", std::string("\x02\x01\x00\x02", 4)},
      // SEC 1: version 1, then the private key OCTET STRING.
      {"EC", "EC PRIVATE KEY", std::string("\x02\x01\x01\x04", 4)},
      {"ED25519", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    PkeyPtr key(
        std::string(c.algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})
        : std::string(c.algorithm) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key);
    auto block = pemBlockForKey(key.get());
    ASSERT_EQ(block.has_value(), c.type.has_value());
    if (!block) continue;
    EXPECT_EQ(block->Type, *c.type);
    // A long-form length for RSA (0x30 0x82 hi lo), a short one for a P-256 key (0x30 len).
    const size_t header = static_cast<uint8_t>(block->Bytes[1]) & 0x80
                              ? 2 + (static_cast<uint8_t>(block->Bytes[1]) & 0x7f)
                              : 2;
    EXPECT_EQ(block->Bytes.substr(header, 4), c.afterHeader);
    const std::string pem = EncodePem(*block);
    EXPECT_THAT(pem, StartsWith("-----BEGIN " + *c.type + "-----\n"));
    PkeyPtr back = ReadKey(pem);
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);
  }
}

}  // namespace
}  // namespace plc
