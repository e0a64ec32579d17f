// Two small guards shared by every writer under the managed root.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// The process-wide lock of a path; paths that clean to the same text share
// one lock ("a/b/../c" and "a/c"). Locks live for the whole process.
std::mutex& lockPath(std::string_view path);

// Runs a change under the managed root exactly once and returns its result
// unchanged. Builds that align ownership after changes hook in here; this
// one changes nothing around the mutation, and `path` is not used.
base::Result<> repairingMutation(std::string_view path, const std::function<base::Result<>()>& mutate);

}  // namespace tolvane
