/*
 * Creates a self-signed RSA certificate, writes it and its key as PEM files, and decides whether a
 * pair already on disk can serve again. generate_cert drives the first path: MakeCertificate
 * generates the key and a random serial number, makeCertificate builds and signs the X.509
 * structure, EncodePem turns both into text, and the files are written, the certificate before the
 * key. CheckCertificateReuse reads such a pair back and stops at the first test it fails, with the
 * reason in words. The two paths do not call each other.
 */
#include "plc/certificate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "common/sys_error.hpp"
#include "netbase/openssl.hpp"
#include "opcua/crypto.hpp"
#include "plc/file_io.hpp"
#include "plc/utc_text.hpp"

namespace plc {
namespace {

using netbase::BioPtr;
using netbase::BnPtr;
using netbase::PkeyPtr;
using netbase::X509Ptr;

// This file's failures name every queued OpenSSL error, not only the oldest.
std::string opensslError() {
  return netbase::TakeOpenSslErrors();
}

common::Error fatal(utils::Logger& log, std::string text) {
  log.Fatal(text);
  return common::Error(std::move(text));
}

// A scheme starts with a letter; digits, '+', '-' and '.' may follow. The casts to unsigned char
// are needed because the ctype functions are undefined for negative values other than EOF.
bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Whether `s` is a URI reference: an absolute URI or a relative reference, whose first path
// segment cannot hold a colon. Characters outside the URI set and broken percent escapes fail.
bool isUriReference(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~:/?#@!$&'()*+,;=";
  size_t colon = s.find(':');
  size_t delimiter = s.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < delimiter) {
    if (colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(s[i], i == 0)) return false;
    }
  }
  // IP literals in brackets may appear in the authority only.
  size_t authorityStart = std::string_view::npos, authorityEnd = std::string_view::npos;
  size_t rest = colon != std::string_view::npos && colon < delimiter ? colon + 1 : 0;
  if (s.substr(rest, 2) == "//") {
    authorityStart = rest + 2;
    authorityEnd = s.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = s.size();
  }
  bool fragment = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '[' || c == ']') {
      if (i < authorityStart || i >= authorityEnd) return false;
      continue;
    }
    if (c == '#') {
      if (fragment) return false;
      fragment = true;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The subject alternative names of a comma separated host list.
common::Result<netbase::GeneralNamesPtr> altNames(std::string_view host) {
  netbase::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return common::Error(opensslError());
  // Ownership moves in two steps: until GENERAL_NAME_set0_value both objects are freed by hand,
  // after it gn owns str, and after the push the stack owns gn. That is why the second failure
  // path frees gn alone. IP addresses are octet strings, DNS names and URIs IA5 strings.
  auto add = [&](int type, std::string_view bytes) -> common::Result<void> {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* str = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    if (gn == nullptr || str == nullptr ||
        ASN1_STRING_set(str, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(str);
      return common::Error(opensslError());
    }
    GENERAL_NAME_set0_value(gn, type, str);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return common::Error(opensslError());
    }
    return common::Ok();
  };
  size_t start = 0;
  // The <= works with start = end + 1: the last piece sets start to size + 1 and ends the loop.
  // Blanks around a comma are not trimmed and stay part of the name.
  while (start <= host.size()) {
    size_t end = host.find(',', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string piece(host.substr(start, end - start));
    start = end + 1;
    // An empty entry is not a valid name of any kind.
    if (piece.empty()) continue;
    unsigned char ip[16];
    // IPv4 is tried first, then IPv6, and what is neither counts as a DNS name. inet_pton writes 4
    // or 16 bytes in network order, the form the certificate holds.
    if (inet_pton(AF_INET, piece.c_str(), ip) == 1) {
      GW_TRYV(add(GEN_IPADD, std::string_view(reinterpret_cast<char*>(ip), 4)));
    } else if (inet_pton(AF_INET6, piece.c_str(), ip) == 1) {
      GW_TRYV(add(GEN_IPADD, std::string_view(reinterpret_cast<char*>(ip), 16)));
    } else {
      GW_TRYV(add(GEN_DNS, piece));
    }
    if (isUriReference(piece)) {
      GW_TRYV(add(GEN_URI, piece));
    }
  }
  return names;
}

// The certificate is passed as issuer and subject alike, as it signs itself. X509_add_ext stores a
// copy, so ext is freed here in either case, and -1 appends it at the end.
common::Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  netbase::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return common::Error(opensslError());
  return common::Ok();
}

// Fills in the fields first and signs last, because the signature covers them; a change after
// X509_sign would invalidate it. On failure the X509Ptr releases the half-built certificate.
common::Result<X509Ptr> makeCertificate(EVP_PKEY* key, BIGNUM* serial, std::string_view host) {
  X509Ptr cert(X509_new());
  // Valid from now for 8760 * 3600 = 31536000 seconds, which is 365 days.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 8760L * 3600L) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return common::Error(opensslError());
  }
  // This pointer belongs to the certificate, so the entry is added to the subject in place and
  // nothing is freed. The issuer is a copy of it and must be set after the entry is in.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string org(kCertificateOrganization);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return common::Error(opensslError());
  }
  // 0x2f: digital signature, content commitment, key and data encipherment, certificate signing.
  GW_TRYV(addExtension(
      cert.get(), NID_key_usage,
      "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign"));
  GW_TRYV(addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  GW_TRYV(addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  GW_TRY(names, altNames(host));
  if (sk_GENERAL_NAME_num(names.get()) > 0 &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
          1) {
    return common::Error(opensslError());
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return common::Error(opensslError());
  return cert;
}

// The content of the regular file `path`, never through a symbolic link; nullopt and `why` ("does
// not exist", "is a symbolic link", ...) when it cannot be had.
std::optional<std::string> readPemFile(const std::filesystem::path& path, std::string& why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    why = err == ENOENT ? "does not exist" : "cannot be read: " + common::ErrnoText(err);
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
    return std::nullopt;
  }
  // The name can come to mean another file between lstat and open. O_NOFOLLOW makes open fail on a
  // link put there meanwhile, and O_NONBLOCK keeps it from hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    why = "cannot be read: " + common::ErrnoText(err);
    return std::nullopt;
  }
  std::optional<std::string> data = ReadRegularFile(fd, why);
  ::close(fd);
  return data;
}

}  // namespace

CertificateReuse CheckCertificateReuse(const std::filesystem::path& certFile,
                                       const std::filesystem::path& keyFile,
                                       std::string_view applicationUri,
                                       common::SystemClock::time_point now) {
  const auto notUsed = [](std::string reason) {
    return CertificateReuse{false, std::move(reason)};
  };
  std::string why;
  const auto certPem = readPemFile(certFile, why);
  if (!certPem) return notUsed(certFile.string() + " " + why);
  auto cert = opcua::Certificate::FromPem(*certPem);
  if (!cert) return notUsed(certFile.string() + " holds no certificate in PEM form");
  struct stat st {};
  // A permission bit for group or others disqualifies the key: 0640 & 077 is 040 and fails, 0600
  // passes. When lstat fails or finds no regular file the test is skipped, and readPemFile words
  // the reason.
  if (::lstat(keyFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    return notUsed(fmt::format("{} is open to other users (mode {:04o})", keyFile.string(),
                               st.st_mode & 07777));
  }
  auto keyPem = readPemFile(keyFile, why);
  if (!keyPem) return notUsed(keyFile.string() + " " + why);
  auto key = opcua::PrivateKey::FromPem(*keyPem);
  // The wipe precedes the check of the result so that the failure path is covered too.
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  if (!key) return notUsed(keyFile.string() + " holds no private key in PEM form");
  if (!cert.value().Matches(key.value())) {
    return notUsed(fmt::format("the key in {} does not belong to the certificate in {}",
                               keyFile.string(), certFile.string()));
  }
  if (!key.value().IsRsa()) {
    return notUsed(fmt::format("the key in {} is not an RSA key", keyFile.string()));
  }
  const std::string uri = cert.value().ApplicationUri();
  if (uri.empty()) {
    return notUsed(fmt::format("{} names no application URI (this gateway's is \"{}\")",
                               certFile.string(), applicationUri));
  }
  if (uri != applicationUri) {
    return notUsed(fmt::format("{} names the application URI \"{}\", not \"{}\"", certFile.string(),
                               uri, applicationUri));
  }
  const auto notAfter = cert.value().NotAfter();
  // A certificate inside the renewal margin is turned down while still valid; the comparison with
  // now alone then picks "expires" over "expired" for the reason.
  if (notAfter < now + kCertificateRenewalMargin) {
    return notUsed(fmt::format("{} {} on {}", certFile.string(),
                               notAfter < now ? "expired" : "expires", UtcText(notAfter)));
  }
  return CertificateReuse{true, {}};
}

// Returns an empty string on failure, which generate_cert relies on to notice a missing key text.
std::string EncodePem(const PemBlock& block) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), block.Type.c_str(), "",
                            reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                            static_cast<long>(block.Bytes.size())) <= 0) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Gives nullopt for a null key, for a type other than RSA or EC, and for an RSA key that cannot be
// encoded; an EC key that cannot be encoded leads to ExitProcess(2).
std::optional<PemBlock> pemBlockForKey(EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return std::nullopt;
  // The type-specific DER form: PKCS #1 for RSA, SEC 1 for EC.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) {
    if (type == EVP_PKEY_EC) {
      std::fprintf(stderr, "Unable to marshal ECDSA private key: %s\n", opensslError().c_str());
      utils::ExitProcess(2);
    }
    return std::nullopt;
  }
  PemBlock block{type == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "EC PRIVATE KEY",
                 std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))};
  // block holds its own copy by now, so this wipes and frees the buffer OpenSSL allocated; the
  // caller has to wipe the copy.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return block;
}

common::Result<CertificatePem> MakeCertificate(std::string_view host, int rsaBits) {
  if (host.empty()) return common::Error("Missing required host parameter");
  // 0 selects 2048 bits. A negative size skips the generation below, as the cast to size_t would
  // turn it into a huge number, and ends in the same error as a failed one.
  if (rsaBits == 0) rsaBits = 2048;
  PkeyPtr key(rsaBits > 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits))
                          : nullptr);
  if (!key) return common::Errorf("failed to generate private key: {}", opensslError());

  unsigned char random[16];
  BnPtr serial;
  // Read as an unsigned big-endian number, the 16 bytes give a serial that is not negative. If
  // RAND_bytes fails, serial stays null, and the check below catches both cases.
  if (RAND_bytes(random, sizeof random) == 1)
    serial.reset(BN_bin2bn(random, sizeof random, nullptr));
  if (!serial) return common::Errorf("failed to generate serial number: {}", opensslError());

  auto cert = makeCertificate(key.get(), serial.get(), host);
  if (!cert) return common::Errorf("Failed to create certificate: {}", cert.error().Text());
  unsigned char* der = nullptr;
  int derSize = i2d_X509(cert.value().get(), &der);
  if (derSize <= 0) return common::Errorf("Failed to create certificate: {}", opensslError());
  CertificatePem made;
  made.certificate = EncodePem(
      {"CERTIFICATE", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derSize))});
  OPENSSL_free(der);
  // An RSA key always has a block; without one the key text stays empty.
  if (auto block = pemBlockForKey(key.get())) {
    made.key = EncodePem(*block);
    OPENSSL_cleanse(block->Bytes.data(), block->Bytes.size());
  }
  return made;
}

// Opens no file until MakeCertificate has succeeded, so a failure there leaves existing files as
// they were. Empty paths mean cert.pem and key.pem in the working directory.
common::Result<void> generate_cert(std::string_view host, int rsaBits,
                                   const std::filesystem::path& certFile,
                                   const std::filesystem::path& keyFile, utils::Logger& log) {
  const std::filesystem::path certPath = certFile.empty() ? "cert.pem" : certFile;
  const std::filesystem::path keyPath = keyFile.empty() ? "key.pem" : keyFile;
  auto made = MakeCertificate(host, rsaBits);
  if (!made) return fatal(log, made.error().Text());
  const std::string& certPem = made.value().certificate;
  std::string& keyPem = made.value().key;

  // Both files are rewritten in place; a symbolic link under either name is refused, never
  // written through (the process runs as root).
  int fd = ::open(certPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fatal(log, fmt::format("failed to open {} for writing: {}", certPath.string(),
                                  common::SysError("open", certPath.string(), errno)));
  }
  if (!WriteAll(fd, certPem)) {
    const int err = errno;
    ::close(fd);
    return fatal(log, fmt::format("failed to write data to {}: {}", certPath.string(),
                                  common::SysError("write", certPath.string(), err)));
  }
  // Some file systems report a failed write as late as close, so its result counts.
  if (::close(fd) != 0) {
    return fatal(log, fmt::format("error closing {}: {}", certPath.string(),
                                  common::SysError("close", certPath.string(), errno)));
  }
  log.Infof("wrote {}\n", certPath.string());

  // A new key file gets 0600, which passes the permission test in CheckCertificateReuse; the
  // certificate is public and is created with 0666 less the umask.
  fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Infof("failed to open {} for writing: {}", keyPath.string(),
              common::SysError("open", keyPath.string(), errno));
    return common::Ok();
  }
  // A key file left from before with wider permissions keeps them through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fatal(log, fmt::format("failed to write data to {}: {}", keyPath.string(),
                                  common::SysError("chmod", keyPath.string(), err)));
  }
  // An empty text means that encoding the key failed earlier. No system call has set errno for
  // that, so EINVAL is reported.
  if (keyPem.empty() || !WriteAll(fd, keyPem)) {
    const int err = keyPem.empty() ? EINVAL : errno;
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    ::close(fd);
    return fatal(log, fmt::format("failed to write data to {}: {}", keyPath.string(),
                                  common::SysError("write", keyPath.string(), err)));
  }
  // The key text is wiped on this path as on the failing one above, before a failed close can
  // return early.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (::close(fd) != 0) {
    return fatal(log, fmt::format("error closing {}: {}", keyPath.string(),
                                  common::SysError("close", keyPath.string(), errno)));
  }
  log.Infof("wrote {}\n", keyPath.string());
  return common::Ok();
}

}  // namespace plc
