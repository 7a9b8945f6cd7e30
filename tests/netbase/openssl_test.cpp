/*
 * Drives OpenSSL's error queue, the PEM readers over memory BIOs and the whole-file reader through
 * good and failing input. The queue belongs to the thread and outlives a single call, so one
 * test's leftovers could pass for another's result. The tests therefore clear or drain it around
 * each check that depends on it.
 */
#include "netbase/openssl.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "netbase/file.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"

namespace netbase {
namespace {

// Two failures in a row leave two errors queued, the older one first.
void queueTwoErrors() {
  ERR_clear_error();
  auto bio = MemoryBio("no PEM here");
  EXPECT_FALSE(ReadPemCertificate(bio.get()));
  ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT, "second");
  // With a single queued error both peeks would return the same code, and taking one error could
  // not be told from taking them all.
  ASSERT_NE(ERR_peek_error(), ERR_peek_last_error());
}

TEST(OpenSslTest, ErrorTextsTakeTheOldestOrAllAndEmptyTheQueue) {
  queueTwoErrors();
  // Peeking leaves the entry queued, so the call below still finds it.
  const unsigned long oldest = ERR_peek_error();
  const std::string one = TakeOpenSslError();
  EXPECT_EQ(one, ERR_error_string(oldest, nullptr));
  EXPECT_EQ(ERR_peek_error(), 0u);

  queueTwoErrors();
  const std::string all = TakeOpenSslErrors();
  // The same two failures are queued again, so the joined text must begin with the text taken
  // before.
  EXPECT_EQ(all.find(one), 0u) << all;
  EXPECT_NE(all.find("; "), std::string::npos) << all;
  EXPECT_EQ(ERR_peek_error(), 0u);

  EXPECT_EQ(TakeOpenSslError(), "unknown error");
  EXPECT_EQ(TakeOpenSslErrors(), "unknown OpenSSL error");
}

TEST(OpenSslTest, ReadsPemCertificatesAndKeysButNoEncryptedKey) {
  const auto pair = testsupport::MakeSelfSigned("urn:test", 1024);
  // Each read consumes one certificate from the BIO, so two succeed and the third meets the end.
  const std::string two = pair.certificate + pair.certificate;
  auto certBio = MemoryBio(two);
  EXPECT_TRUE(ReadPemCertificate(certBio.get()));
  EXPECT_TRUE(ReadPemCertificate(certBio.get()));
  EXPECT_FALSE(ReadPemCertificate(certBio.get()));
  EXPECT_FALSE(ReadPemCertificate(nullptr));
  // The refused reads above may leave errors queued, which would satisfy the last check of this
  // test without the encrypted key having caused any.
  ERR_clear_error();

  const std::string pkcs8 = testsupport::Pkcs8Pem(pair.key);
  for (const std::string& pem : {pair.key, pkcs8}) {
    auto keyBio = MemoryBio(pem);
    EXPECT_TRUE(ReadPemPrivateKey(keyBio.get())) << pem;
  }
  auto keyBio = MemoryBio(pair.key);
  PkeyPtr key = ReadPemPrivateKey(keyBio.get());
  ASSERT_TRUE(key);
  BioPtr encrypted(BIO_new(BIO_s_mem()));
  char password[] = "secret";
  // With neither key string nor callback given, OpenSSL takes the last argument as the
  // null-terminated passphrase.
  ASSERT_EQ(PEM_write_bio_PrivateKey(encrypted.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                     nullptr, password),
            1);
  // Refused at once, without a prompt on the terminal.
  EXPECT_FALSE(ReadPemPrivateKey(encrypted.get()));
  EXPECT_NE(TakeOpenSslError(), "unknown error");
}

TEST(FileTest, ReadsAWholeFileOrSaysWhyNot) {
  testsupport::TempDir dir;
  // The explicit length 4 keeps the zero byte and the three letters after it. The file then has
  // 10004 bytes, and a reader that stops at a zero byte would return only 10000.
  const std::string big = std::string(10000, 'x') + std::string("\0end", 4);
  const auto file = dir.path() / "ca.pem";
  std::ofstream(file, std::ios::binary) << big;
  auto read = ReadFile(file.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value(), big);

  const auto missing = (dir.path() / "missing.pem").string();
  auto none = ReadFile(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "open " + missing + ": no such file or directory");
  // A directory can be opened for reading and fails only at the read, hence the different verb in
  // the message.
  auto folder = ReadFile(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace netbase
