// The trust store of PLC certificates on real files: what it accepts, what it writes, and that it
// never follows a symbolic link planted in it. Connecting through it: secure_peer_test.cpp.

#include "plc/trust_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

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

// Uses lstat, so a link would show its own mode and not its target's. The mask 07777 drops the
// file type but keeps the setuid, setgid and sticky bits, so a result of 0700 also proves that
// none of those is set.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The certificates are shared by the suite because generating 2048-bit keys is slow, while each
// test gets a fresh directory, log, clock and store.
class TrustStoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // plcCert and otherCert point into this vector, so it must not grow or be reassigned while
    // tests run. The third certificate serves as a stranger where the first two are already
    // trusted.
    made = {MakeCertificate(), MakeCertificate(), MakeCertificate()};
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
  // Declared last because it is built from dir and log, and members are initialised in declaration
  // order. The lambda reads now at each call, so a test moves the store's clock just by assigning
  // to now.
  TrustStore store{dir / "pki", log.log, [this] { return now; }};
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
  // A link in trusted/ to a copy of the certificate elsewhere trusts nothing; with no real
  // certificate there, the first one seen is pinned as a file of its own.
  testsupport::WriteFile(dir / "elsewhere.der", otherCert->Der());
  fs::create_symlink(dir / "elsewhere.der", store.TrustedDir() / "linked.der");
  ASSERT_TRUE(Verify(*plcCert));
  // The pinned name sorts first because it starts with a hexadecimal digit, which comes before the
  // "l" of linked.der.
  EXPECT_THAT(Names(store.TrustedDir()), ElementsAre(plcCert->Sha256Hex() + ".der", "linked.der"));
  EXPECT_FALSE(Verify(*otherCert));

  // A dangling link under the name a refused certificate is kept under is replaced, never
  // written through.
  const std::string otherName = otherCert->Sha256Hex() + ".der";
  // The refusal just above has already stored a real file under this name, and create_symlink
  // fails if the name exists.
  fs::remove(store.RejectedDir() / otherName);
  fs::create_symlink(dir / "outside.der", store.RejectedDir() / otherName);
  EXPECT_FALSE(Verify(*otherCert));
  // With the link's target still missing, the successful read on the next line shows that the name
  // now holds the certificate itself and no longer a link.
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
