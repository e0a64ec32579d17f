#include "base/crypto/openssl_api.h"

#include <memory>

#include "base/dl/shared_library.h"

namespace tolvane::base::crypto::internal {

#define TOLVANE_OPENSSL_RESOLVE(name) \
  if (auto bound = lib->bind(#name, api->name); !bound) return std::unexpected(bound.error());

const Result<const LibCrypto*>& libCrypto() {
  // The function-local static makes the first caller load the table while
  // any other waits for it; the table is read-only afterwards and never
  // freed, like the library it points into.
  static const Result<const LibCrypto*> loaded = []() -> Result<const LibCrypto*> {
    auto lib = dl::SharedLibrary::open(TOLVANE_LIBCRYPTO_SONAME);
    if (!lib) return std::unexpected(lib.error());
    auto api = std::make_unique<LibCrypto>();
    TOLVANE_LIBCRYPTO_ENTRY_POINTS(TOLVANE_OPENSSL_RESOLVE)
    return api.release();
  }();
  return loaded;
}

const Result<const LibSsl*>& libSsl() {
  static const Result<const LibSsl*> loaded = []() -> Result<const LibSsl*> {
    const auto& crypto = libCrypto();
    if (!crypto) return std::unexpected(crypto.error());
    auto lib = dl::SharedLibrary::open(TOLVANE_LIBSSL_SONAME);
    if (!lib) return std::unexpected(lib.error());
    auto api = std::make_unique<LibSsl>();
    static_cast<LibCrypto&>(*api) = **crypto;
    TOLVANE_LIBSSL_ENTRY_POINTS(TOLVANE_OPENSSL_RESOLVE)
    // Loads the error strings and the configuration file once, here rather
    // than inside the first handshake.
    if (api->OPENSSL_init_ssl(0, nullptr) != 1) {
      const unsigned long code = api->ERR_get_error();
      const char* reason = code != 0 ? api->ERR_reason_error_string(code) : nullptr;
      return fail(dl::errLibraryUnavailable, fmt::format("cannot initialise {}: {}", lib->soname(),
                                                         reason != nullptr ? reason : "unknown error"));
    }
    return api.release();
  }();
  return loaded;
}

#undef TOLVANE_OPENSSL_RESOLVE

}  // namespace tolvane::base::crypto::internal
