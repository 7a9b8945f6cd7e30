/*
 * Wraps OpenSSL's C calls so that parsed objects come back as owning pointers and queued errors as
 * text. A reader that returns null leaves its reason in the thread's queue, where either error
 * function can collect it.
 */
#include "netbase/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace netbase {
namespace {

std::string errorText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Passed in place of a null callback, with which OpenSSL would prompt; -1 makes decryption of the
// block fail.
int noPassword(char*, int, int, void*) {
  return -1;
}

}  // namespace

std::string TakeOpenSslError() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  return code != 0 ? errorText(code) : std::string("unknown error");
}

std::string TakeOpenSslErrors() {
  std::string text;
  // Each call removes the oldest entry, and 0 marks the empty queue.
  while (const unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    text += errorText(code);
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr ReadPemCertificate(BIO* bio) {
  return X509Ptr(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, noPassword, nullptr) : nullptr);
}

PkeyPtr ReadPemPrivateKey(BIO* bio) {
  return PkeyPtr(bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr)
                                : nullptr);
}

}  // namespace netbase
