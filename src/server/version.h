// The version compiled into this executable. Kept alone so that a version
// bump recompiles only the few files that print it.
#pragma once

#include <string_view>


namespace tolvane {

inline constexpr std::string_view kCompiledVersion = "1.3.20";

}  // namespace tolvane
