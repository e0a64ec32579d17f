// The origin policy shared by the CORS middleware and the WebSocket
// upgrader: which browser origins may call the console, read once from
// TOLVANE_ALLOWED_ORIGINS on first use.
#pragma once

#include <string_view>

#include "base/http/request.h"

namespace tolvane {

// The origin verdict: requests without an Origin pass; the request's own
// host, allow-all mode, a listed origin and (in localhost mode) a localhost
// origin are allowed. `origin` views the request's header.
struct OriginVerdict {
  bool allowed = false;
  std::string_view origin;
};
OriginVerdict originAllowed(const base::http::Request& request);

// True when TOLVANE_ALLOWED_ORIGINS is "*" (every origin allowed, and
// answered with a wildcard rather than echoed).
bool allOriginsAllowed();

// The origin, lower-cased and without its scheme and anything from the
// first "/", "?" or "#", equals the trimmed, lower-cased host.
bool hostMatches(std::string_view origin, std::string_view host);
// http(s)://localhost or http(s)://127.0.0.1, alone or followed by ":" or
// "/", in any letter case.
bool isLocalhostOrigin(std::string_view origin);

// Re-reads TOLVANE_ALLOWED_ORIGINS as on first use (with its warning
// line). The settings are otherwise read once per process.
void reloadOriginSettingsForTesting();

}  // namespace tolvane
