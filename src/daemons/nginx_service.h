// The privileged Nginx request mode (-service nginx-api).
#pragma once

#include <istream>

namespace tolvane {

// Reads one JSON Nginx request (at most 64 KiB, unknown members refused)
// from `input` and runs it. Returns 2 when the request cannot be read
// ("Invalid Nginx API request: ..." on standard error), else 0 on success
// and 1 on failure.
int dispatchNginxAPIService(std::istream& input);

}  // namespace tolvane
