// The trust store of PLC certificates on real files: what it accepts, what it writes, and that it
// never follows a symbolic link planted in it. Connecting through it: secure_peer_test.cpp.

#include "plc/trust_store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "support/capabilities.hpp"
#include "support/files.hpp"
#include "support/opcua_certificate.hpp"
#include "support/recording_logger.hpp"

namespace plc {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// MakeCertificate puts this URI into the certificates and Verify reports it as the server's own by
// default, so no URI warning appears unless a test passes another one.
constexpr const char* kUri = "urn:plc:test";

struct Made {
  std::string pem;
  opcua::Certificate cert;
};

// Each call generates a new certificate. The PEM text is kept beside the parsed form so that a
// test can write the very same certificate to disk as PEM.
Made MakeCertificate() {
  auto pem = testsupport::MakeTestCertificate(kUri, 2048).certPem;
  return Made{pem, opcua::Certificate::FromPem(pem).value()};
}

// Directory iteration has no defined order, so the names are sorted to let tests compare them with
// ElementsAre. Symbolic links are listed under their own names, dangling ones included.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A self-signed certificate carrying an extension of `padding` bytes, to reach a given size.
opcua::Certificate PaddedCertificate(size_t padding) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("padded"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
  const std::string fill(padding, 'x');
  ASN1_OCTET_STRING_set(bytes, reinterpret_cast<const unsigned char*>(fill.data()),
                        static_cast<int>(fill.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, bytes);
  X509_add_ext(x, ext, -1);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_EXTENSION_free(ext);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(bytes);
  X509_free(x);
  EVP_PKEY_free(key);
  return opcua::Certificate::FromDer(out).value();
}

// Sets the modification time of `p` (not following a link) to `seconds` after the epoch.
void SetMtime(const fs::path& p, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Uses lstat, so a link would show its own mode and not its target's. The mask 07777 drops the
// file type but keeps the setuid, setgid and sticky bits, so a result of 0700 also proves that
// none of those is set.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TrustStoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    made = {MakeCertificate(), MakeCertificate(), MakeCertificate(), MakeCertificate()};
    plcCert = &made[0].cert;
    otherCert = &made[1].cert;
  }
  static void TearDownTestSuite() { made.clear(); }

  common::Result<void> Verify(const opcua::Certificate& cert, bool reconnecting = false,
                              std::string_view serverUri = kUri) {
    return store.Verify(
        opcua::ServerCertificateCheck{cert, "opc.tcp://plc:4840", serverUri, reconnecting});
  }

  static inline std::vector<Made> made;
  static inline const opcua::Certificate* plcCert = nullptr;
  static inline const opcua::Certificate* otherCert = nullptr;
  testsupport::TempDir dir;
  testsupport::RecordingLogger log{utils::Level::Debug};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  TrustStore store{dir / "pki", log.log, common::WallClock([this] { return now; })};
};

TEST_F(TrustStoreTest, FirstCertificateIsPinnedAndOnlyItIsAcceptedAfterwards) {
  // Neither pki nor its subdirectories exist yet: this call has to create them, which is why their
  // modes are checked right after it.
  ASSERT_TRUE(Verify(*plcCert));
  EXPECT_EQ(ModeOf(dir / "pki"), 0700u);
  EXPECT_EQ(ModeOf(store.TrustedDir()), 0700u);
  EXPECT_EQ(ModeOf(store.RejectedDir()), 0700u);
  const std::string name = plcCert->Sha256Hex() + ".der";
  EXPECT_THAT(Names(store.TrustedDir()), ElementsAre(name));
  EXPECT_EQ(testsupport::ReadFile(store.TrustedDir() / name), plcCert->Der());
  auto warnings = log.Messages(utils::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("on first use"));
  EXPECT_THAT(warnings[0], HasSubstr(plcCert->Sha256Hex()));
  EXPECT_THAT(warnings[0], HasSubstr("subject \"" + plcCert->Subject() + "\""));

  // Again: accepted silently.
  ASSERT_TRUE(Verify(*plcCert));
  EXPECT_EQ(log.Messages(utils::Level::Warning).size(), 1u);

  // Another one: refused, kept in rejected/, and the text says what to do.
  auto refused = Verify(*otherCert);
  ASSERT_FALSE(refused);
  const std::string otherName = otherCert->Sha256Hex() + ".der";
  EXPECT_THAT(refused.error().Text(), HasSubstr("not trusted"));
  EXPECT_THAT(refused.error().Text(), HasSubstr(otherCert->Sha256Hex()));
  EXPECT_THAT(refused.error().Text(), HasSubstr("trusted: " + plcCert->Sha256Hex() + ";"));
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("move " + (store.RejectedDir() / otherName).string() + " into " +
                        store.TrustedDir().string()));
  EXPECT_THAT(Names(store.RejectedDir()), ElementsAre(otherName));
  EXPECT_EQ(testsupport::ReadFile(store.RejectedDir() / otherName), otherCert->Der());
  EXPECT_THAT(Names(store.TrustedDir()), ElementsAre(name));
  // At start-up the caller reports it; when reconnecting the store does.
  EXPECT_THAT(log.Messages(utils::Level::Error), IsEmpty());
  ASSERT_FALSE(Verify(*otherCert, true));
  EXPECT_EQ(log.Messages(utils::Level::Error).size(), 1u);

  // Moved across by the operator: both are trusted.
  fs::rename(store.RejectedDir() / otherName, store.TrustedDir() / otherName);
  // The same store object accepts the moved file without being rebuilt, so a change in trusted/
  // takes effect at the next Verify.
  EXPECT_TRUE(Verify(*otherCert));
  EXPECT_TRUE(Verify(*plcCert));
}

TEST_F(TrustStoreTest, CertificatesPutThereByHandAnyNameDerOrPem) {
  // The directory is filled before the first Verify, so the pin-on-first-use path must not be
  // taken even though this store object has accepted nothing yet.
  fs::create_directories(store.TrustedDir());
  testsupport::WriteFile(store.TrustedDir() / "plc.pem", made[0].pem);
  testsupport::WriteFile(store.TrustedDir() / "spare.der", otherCert->Der());
  testsupport::WriteFile(store.TrustedDir() / "notes.txt", "not a certificate");
  EXPECT_TRUE(Verify(*plcCert));
  EXPECT_TRUE(Verify(*otherCert));
  // Nothing was pinned on first use: the store was not empty.
  EXPECT_THAT(Names(store.TrustedDir()), ElementsAre("notes.txt", "plc.pem", "spare.der"));
  // Files with names of their own are listed with that name in brackets, whereas a file named
  // after its thumbprint, as in the pinning test, is listed by thumbprint alone.
  auto refused = Verify(made[2].cert);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("trusted: " + plcCert->Sha256Hex() + " (plc.pem), " +
                        otherCert->Sha256Hex() + " (spare.der);"));
  EXPECT_THAT(log.Messages(utils::Level::Warning),
              Contains(HasSubstr("notes.txt holds no certificate")));
}

TEST_F(TrustStoreTest, SymbolicLinksAreNeverFollowed) {
  fs::create_directories(store.TrustedDir());
  fs::create_directories(store.RejectedDir());
  // A link in trusted/, even to a copy of the very certificate the server presents, trusts
  // nothing; and with it there, nothing is trusted on first use either.
  testsupport::WriteFile(dir / "elsewhere.der", plcCert->Der());
  fs::create_symlink(dir / "elsewhere.der", store.TrustedDir() / "linked.der");
  auto refused = Verify(*plcCert);
  ASSERT_FALSE(refused);
  EXPECT_THAT(
      refused.error().Text(),
      HasSubstr("; trusted: none; unusable entry: " + (store.TrustedDir() / "linked.der").string() +
                " is a symbolic link, which the trust store does not follow; "));
  EXPECT_THAT(Names(store.TrustedDir()), ElementsAre("linked.der"));
  EXPECT_FALSE(Verify(*otherCert));

  // A dangling link under the name a refused certificate is kept under is replaced, never
  // written through.
  const std::string otherName = otherCert->Sha256Hex() + ".der";
  fs::remove(store.RejectedDir() / otherName);
  fs::create_symlink(dir / "outside.der", store.RejectedDir() / otherName);
  EXPECT_FALSE(Verify(*otherCert));
  EXPECT_FALSE(fs::exists(dir / "outside.der"));
  EXPECT_EQ(testsupport::ReadFile(store.RejectedDir() / otherName), otherCert->Der());

  // The store's directories themselves must not be links.
  TrustStore linked(dir / "pki2", log.log);
  fs::create_directories(dir / "pki2");
  fs::create_directories(dir / "real-trusted");
  fs::create_directory_symlink(dir / "real-trusted", dir / "pki2" / "trusted");
  auto r =
      linked.Verify(opcua::ServerCertificateCheck{*plcCert, "opc.tcp://plc:4840", kUri, false});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("symbolic link"));
  EXPECT_THAT(Names(dir / "real-trusted"), IsEmpty());
}

TEST_F(TrustStoreTest, AnEntryThatCannotBeUsedKeepsTrustOnFirstUseOff) {
  // A pin the operator put there must never count as "no pin" because the gateway cannot use it.
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& aside)> make;
    std::string why;
    bool withoutFileAccessOverride = false;
  };
  const std::string der = plcCert->Der();
  std::string garbled = made[0].pem;
  garbled.replace(garbled.size() / 2, 40, std::string(40, '#'));
  const std::vector<Case> cases{
      {"a link to a copy of the certificate",
       [&](const fs::path& file, const fs::path& aside) {
         testsupport::WriteFile(aside / "copy.der", der);
         fs::create_symlink(aside / "copy.der", file);
       },
       "is a symbolic link, which the trust store does not follow"},
      {"a dangling link",
       [](const fs::path& file, const fs::path& aside) { fs::create_symlink(aside / "x", file); },
       "is a symbolic link, which the trust store does not follow"},
      {"a garbled certificate",
       [&](const fs::path& file, const fs::path&) { testsupport::WriteFile(file, garbled); },
       "holds no certificate (DER or PEM)"},
      {"an empty file",
       [](const fs::path& file, const fs::path&) { testsupport::WriteFile(file, ""); },
       "holds no certificate (DER or PEM)"},
      // The service runs as root without CAP_DAC_OVERRIDE: another owner's private file is
      // closed to it.
      {"another user's file with mode 0600",
       [&](const fs::path& file, const fs::path&) {
         testsupport::WriteFile(file, der);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << "the test runs as root";
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       },
       "cannot be read: permission denied", true},
      {"a directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
       "is not a regular file"},
      {"a named pipe",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a file above 1 MiB",
       [](const fs::path& file, const fs::path&) {
         testsupport::WriteFile(file, std::string((1 << 20) + 1, 'x'));
       },
       "is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir caseDir;
    testsupport::RecordingLogger caseLog{utils::Level::Debug};
    TrustStore s(caseDir / "pki", caseLog.log);
    fs::create_directories(s.TrustedDir());
    const fs::path pin = s.TrustedDir() / "plcA.pem";
    c.make(pin, caseDir.path());
    if (HasFatalFailure()) return;
    std::optional<testsupport::WithoutFileAccessOverride> reduced;
    if (c.withoutFileAccessOverride) {
      reduced.emplace();
      const int fd = ::open(pin.c_str(), O_RDONLY);
      ASSERT_LT(fd, 0) << "still readable without CAP_DAC_OVERRIDE";
    }
    const std::string entry = "unusable entry: " + pin.string() + " " + c.why;

    // The query and the verifier agree: refused, naming the entry.
    const TrustDecision d = s.Decide(*plcCert);
    EXPECT_EQ(d.outcome, TrustDecision::Outcome::Refused);
    ASSERT_EQ(d.unusable.size(), 1u);
    EXPECT_EQ(d.unusable[0].Text(), pin.string() + " " + c.why);
    EXPECT_THAT(d.pinned, IsEmpty());
    auto refused =
        s.Verify(opcua::ServerCertificateCheck{*plcCert, "opc.tcp://plc:4840", kUri, true});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Text(), HasSubstr("not trusted"));
    EXPECT_THAT(refused.error().Text(), HasSubstr("; trusted: none; " + entry + "; "));
    EXPECT_THAT(caseLog.Messages(utils::Level::Error), ElementsAre(refused.error().Text()));
    EXPECT_THAT(Names(s.TrustedDir()), ElementsAre("plcA.pem"));
    EXPECT_THAT(Names(s.RejectedDir()), ElementsAre(plcCert->Sha256Hex() + ".der"));

    // A usable pin beside it still matches (with a warning about the other), and only it.
    testsupport::WriteFile(s.TrustedDir() / "plcB.der", otherCert->Der());
    caseLog.Clear();
    EXPECT_TRUE(
        s.Verify(opcua::ServerCertificateCheck{*otherCert, "opc.tcp://plc:4840", kUri, false}));
    EXPECT_THAT(caseLog.Messages(utils::Level::Warning),
                ElementsAre(pin.string() + " " + c.why +
                            "; ignored, since the PLC's server certificate is trusted as " +
                            (s.TrustedDir() / "plcB.der").string()));
    refused = s.Verify(opcua::ServerCertificateCheck{*plcCert, "opc.tcp://plc:4840", kUri, false});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Text(),
                HasSubstr("; trusted: " + otherCert->Sha256Hex() + " (plcB.der); " + entry));
  }
}

TEST_F(TrustStoreTest, CertificatesAbove64KiBAreRefusedAndNeverStored) {
  const auto big = PaddedCertificate(66 * 1024);
  const auto near = PaddedCertificate(63 * 1024);
  ASSERT_GT(big.Der().size(), TrustStore::kMaxCertificateBytes);
  ASSERT_LE(near.Der().size(), TrustStore::kMaxCertificateBytes);

  // Not even on first use, and nothing is written for it.
  auto refused = Verify(big, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the PLC's server certificate is not trusted: SHA-256 thumbprint " + big.Sha256Hex() +
                ", subject \"O=padded\"; it has " + std::to_string(big.Der().size()) +
                " bytes, more than the 65536 a certificate may have here; it is not kept");
  EXPECT_THAT(log.Messages(utils::Level::Error), ElementsAre(refused.error().Text()));
  EXPECT_THAT(Names(store.TrustedDir()), IsEmpty());
  EXPECT_THAT(Names(store.RejectedDir()), IsEmpty());

  // One within the bound is a certificate like any other.
  ASSERT_TRUE(Verify(near));
  EXPECT_THAT(Names(store.TrustedDir()), ElementsAre(near.Sha256Hex() + ".der"));
  EXPECT_FALSE(Verify(big));
  EXPECT_THAT(Names(store.RejectedDir()), IsEmpty());
}

TEST_F(TrustStoreTest, RejectedKeepsTheNewest16Files) {
  ASSERT_TRUE(Verify(*plcCert));  // pinned
  const fs::path rejected = store.RejectedDir();
  constexpr time_t kYear2020 = 1577836800;
  constexpr time_t kYear2037 = 2114380800;  // still within a 32-bit time_t
  constexpr time_t kDay = 86400;
  std::vector<std::string> old;
  for (int i = 0; i < 16; ++i) {
    old.push_back(fmt::format("old-{:02}.der", i));
    testsupport::WriteFile(rejected / old.back(), "refused earlier");
    SetMtime(rejected / old.back(), kYear2020 + i * kDay);
  }
  // What is not a regular file, or is a dot file, neither counts nor goes.
  testsupport::WriteFile(dir / "outside.der", "not the store's");
  fs::create_symlink(dir / "outside.der", rejected / "aaa-link.der");
  fs::create_directory(rejected / "aaa-dir");
  testsupport::WriteFile(rejected / ".aaa.tmp", "unfinished");
  for (const char* name : {"aaa-link.der", "aaa-dir", ".aaa.tmp"}) SetMtime(rejected / name, 0);
  const std::vector<std::string> others{".aaa.tmp", "aaa-dir", "aaa-link.der"};

  const auto regularFiles = [&] {
    std::vector<std::string> names;
    for (const auto& n : Names(rejected)) {
      if (n[0] != '.' && fs::is_regular_file(fs::symlink_status(rejected / n))) names.push_back(n);
    }
    return names;
  };
  const auto expectKept = [&](std::vector<std::string> files) {
    std::vector<std::string> all = others;
    all.insert(all.end(), files.begin(), files.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(Names(rejected), all);
  };
  const std::string second = made[1].cert.Sha256Hex() + ".der";
  const std::string third = made[2].cert.Sha256Hex() + ".der";
  const std::string fourth = made[3].cert.Sha256Hex() + ".der";

  // Each new refused certificate pushes out the oldest file.
  EXPECT_FALSE(Verify(made[1].cert));
  std::vector<std::string> want(old.begin() + 1, old.end());
  want.push_back(second);
  expectKept(want);
  EXPECT_FALSE(Verify(made[2].cert));
  want.erase(want.begin());
  want.push_back(third);
  expectKept(want);
  // One kept already is not stored again, and nothing goes.
  EXPECT_FALSE(Verify(made[1].cert));
  expectKept(want);
  EXPECT_EQ(testsupport::ReadFile(dir / "outside.der"), "not the store's");

  // After the clock was set back, the file just stored is the "oldest"; it stays all the same.
  const auto files = regularFiles();
  ASSERT_EQ(files.size(), 16u);
  for (size_t i = 0; i < files.size(); ++i) {
    SetMtime(rejected / files[i], kYear2037 + static_cast<time_t>(i) * kDay);
  }
  EXPECT_FALSE(Verify(made[3].cert));
  want.assign(files.begin() + 1, files.end());
  want.push_back(fourth);
  expectKept(want);
}

TEST_F(TrustStoreTest, DecideOnlyReads) {
  TrustStore absent(dir / "absent" / "pki", log.log);
  EXPECT_EQ(absent.Decide(*plcCert).outcome, TrustDecision::Outcome::TrustOnFirstUse);
  EXPECT_FALSE(fs::exists(dir / "absent"));

  ASSERT_TRUE(Verify(*plcCert));
  log.Clear();
  const TrustDecision trusted = store.Decide(*plcCert);
  EXPECT_EQ(trusted.outcome, TrustDecision::Outcome::Trusted);
  EXPECT_EQ(trusted.trustedFile, store.TrustedDir() / (plcCert->Sha256Hex() + ".der"));
  const TrustDecision refused = store.Decide(*otherCert);
  EXPECT_EQ(refused.outcome, TrustDecision::Outcome::Refused);
  EXPECT_EQ(refused.Refusal(), "the PLC's server certificate is not trusted: SHA-256 thumbprint " +
                                   otherCert->Sha256Hex() + ", subject \"" + otherCert->Subject() +
                                   "\"; trusted: " + plcCert->Sha256Hex());
  EXPECT_THAT(Names(store.RejectedDir()), IsEmpty());
  EXPECT_THAT(log.Messages(), IsEmpty());

  // A store directory that is a link refuses every certificate, and is left as it is.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked-pki");
  const TrustDecision viaLink = TrustStore(dir / "linked-pki", log.log).Decide(*plcCert);
  EXPECT_EQ(viaLink.outcome, TrustDecision::Outcome::Refused);
  EXPECT_EQ(viaLink.problem, (dir / "linked-pki").string() +
                                 " is a symbolic link, which the trust store does not follow");
}

TEST_F(TrustStoreTest, ValidityBeyond2038IsReadAsItIs) {
  // PLC certificates often run for decades; a 32-bit time_t must not cut them short.
  constexpr auto kYear = std::chrono::hours(24 * 365);
  auto pem =
      testsupport::MakeTestCertificate(kUri, 2048, testsupport::KeyKind::Rsa, true, 30 * kYear)
          .certPem;
  auto longLived = opcua::Certificate::FromPem(pem).value();
  EXPECT_GT(longLived.NotAfter(), std::chrono::system_clock::now() + 29 * kYear);
  ASSERT_TRUE(Verify(longLived));
  EXPECT_THAT(log.Messages(utils::Level::Warning), ElementsAre(HasSubstr("valid from ")));
  EXPECT_THAT(log.Messages(utils::Level::Warning)[0],
              ::testing::ContainsRegex(" to 20[5-9][0-9]-"));
}

// Each case shifts only the store's clock or the reported URI; the certificate stays the same and
// has to be accepted every time. The two-hour shifts rely on a default test certificate starting
// less than two hours before its creation and ending less than two hours after it.
TEST_F(TrustStoreTest, DatesAndApplicationUriOnlyWarn) {
  struct Case {
    const char* name;
    std::chrono::hours shift;
    std::string serverUri;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"in time, same URI", std::chrono::hours(0), kUri, {}},
      {"expired", std::chrono::hours(2), kUri, {"expired on"}},
      {"not yet valid", std::chrono::hours(-2), kUri, {"is not valid before"}},
      {"other URI",
       std::chrono::hours(0),
       "urn:plc:other",
       {"names the application URI \"urn:plc:test\", the server's endpoint description "
        "\"urn:plc:other\""}},
  };
  // Pinning logs a warning of its own, so it is done before the loop, where each case starts by
  // clearing the log.
  ASSERT_TRUE(Verify(*plcCert));  // pinned
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    now = std::chrono::system_clock::now() + c.shift;
    ASSERT_TRUE(Verify(*plcCert, false, c.serverUri));
    auto warnings = log.Messages(utils::Level::Warning);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
      EXPECT_THAT(warnings[i], HasSubstr(plcCert->Sha256Hex()));
    }
  }
}

}  // namespace
}  // namespace plc
