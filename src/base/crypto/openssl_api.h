// OpenSSL's libcrypto and libssl, opened on first use. Internal to src/base:
// only the authenticated encryption (crypto.cpp) and the SMTP client's TLS
// (mail/smtp.cpp) include this header.
//
// The console does not link OpenSSL. Mapping the two libraries costs every
// console about 2 MB of resident memory at start-up (their relocations and
// symbol tables), while only those two rare features call them; so each
// library is opened by the first call that needs it, its entry points are
// resolved into a table once, and the callers go through that table. A
// system without the libraries gets a clear error from those calls, never a
// console that does not start.
//
// OpenSSL macros that expand to a *_ctrl call (SSL_CTX_set_mode,
// SSL_CTX_set_min_proto_version, SSL_set_tlsext_host_name, ...) would call
// the linked function: callers spell them as the ctrl call through the table
// instead, with the same SSL_CTRL_* code the macro uses.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace tolvane::base::crypto::internal {

// The libcrypto entry points called through the table.
#define TOLVANE_LIBCRYPTO_ENTRY_POINTS(X)                                                                      \
  X(EVP_aes_256_gcm)                                                                                           \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl)                                          \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex)                                            \
  X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex)                                            \
  X(ERR_get_error) X(ERR_peek_error) X(ERR_clear_error) X(ERR_reason_error_string)                             \
  X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string)

// The libssl entry points called through the table.
#define TOLVANE_LIBSSL_ENTRY_POINTS(X)                                                                         \
  X(OPENSSL_init_ssl) X(TLS_client_method)                                                                     \
  X(SSL_CTX_new) X(SSL_CTX_ctrl) X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_set_default_verify_paths) \
  X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_fd) X(SSL_get0_param)                                           \
  X(SSL_connect) X(SSL_get_error) X(SSL_get_verify_result) X(SSL_read_ex) X(SSL_write_ex)

#define TOLVANE_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;

struct LibCrypto {
  TOLVANE_LIBCRYPTO_ENTRY_POINTS(TOLVANE_OPENSSL_MEMBER)
};

// libssl's entry points beside the libcrypto ones a TLS client needs too.
struct LibSsl : LibCrypto {
  TOLVANE_LIBSSL_ENTRY_POINTS(TOLVANE_OPENSSL_MEMBER)
};

#undef TOLVANE_OPENSSL_MEMBER

// Opens libcrypto and resolves its table on the first call; every later
// call, from any thread, returns the first outcome (a library that failed to
// load is not tried again). Refuses (dl::errLibraryUnavailable) with
// `cannot load libcrypto.so.3: <the loader's reason>` or
// `libcrypto.so.3 has no <entry point>`. The table lives for the process.
const Result<const LibCrypto*>& libCrypto();

// As libCrypto for libssl (and the libcrypto it stands on), after which
// OpenSSL's TLS library is initialised; that failing refuses as well.
const Result<const LibSsl*>& libSsl();

}  // namespace tolvane::base::crypto::internal
