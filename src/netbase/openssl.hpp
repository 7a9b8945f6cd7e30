#pragma once
// OpenSSL objects owned by std::unique_ptr, the thread's OpenSSL error queue as text, and
// certificates and keys read from PEM text. Thread-safety: the error functions act on the calling
// thread's own error queue; everything here is reentrant.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

namespace netbase {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The text of the oldest error in the thread's queue, "unknown error" when it is empty. The queue
// is emptied, so that nothing left in it is taken for the cause of a later failure.
std::string TakeOpenSslError();
// The texts of all queued errors, oldest first and joined by "; ", "unknown OpenSSL error" when
// there is none; the queue is emptied.
std::string TakeOpenSslErrors();

// A read-only memory BIO over `text`, which must outlive it; null when OpenSSL has no memory.
BioPtr MemoryBio(std::string_view text);

// The next certificate of the PEM text in `bio`; null (with the reason queued) at the end of the
// text, at a block that is no certificate, or when `bio` is null.
X509Ptr ReadPemCertificate(BIO* bio);
// The next private key of the PEM text in `bio` (PKCS #1, PKCS #8 or SEC 1); null (with the reason
// queued) when there is none or `bio` is null. An encrypted key is refused: OpenSSL never asks
// for a password on the terminal.
PkeyPtr ReadPemPrivateKey(BIO* bio);

}  // namespace netbase
