// The write check of the managed root: a real create, rename, read and
// delete cycle with entries named ".tolvane-permission-check-<16 hex>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/runtime_identity.h"

namespace tolvane {

inline constexpr std::string_view kWriteCheckPrefix = ".tolvane-permission-check-";

// 16 lower-case hex digits from 8 random bytes.
base::Result<std::string> writeCheckSuffix();

// Removes every entry of `root` whose name starts with the write-check prefix
// and is longer than it, with everything below; failures are ignored.
void cleanStaleWriteChecks(const std::string& root);

// Writes, renames, reads back and deletes a test file, then a test directory
// with a file inside; stops at the first failure and leaves nothing behind.
base::Result<> verifyRootPathWritable(const std::string& root);

// The advice printed after a failed write check.
std::string writeFailureHint(std::string_view root, const runtimeIdentity& identity);

}  // namespace tolvane
