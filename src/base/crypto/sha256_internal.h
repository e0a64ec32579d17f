// SHA-256's two block functions, for the test that holds them to each
// other. Not for use outside src/base/crypto.
#pragma once

#include <string_view>

#include "base/crypto/crypto.h"

namespace tolvane::base::crypto::internal {

// Whether `sha256` and its kin hash blocks with the processor's SHA
// extensions (x86-64 processors that have them).
bool sha256Accelerated();

// SHA-256 of `data` with the plain C++ block function only.
Sha256Digest sha256Portable(std::string_view data);

}  // namespace tolvane::base::crypto::internal
