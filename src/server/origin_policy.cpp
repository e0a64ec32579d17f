/*
 * Turns one environment setting into the answer whether a browser origin may call the console. The
 * setting is parsed on first use into one of three forms: localhost mode when empty, allow-all for
 * "*", else a set of lower-cased origins. `originAllowed` then tries the grants in order and
 * refuses when none applies. Requests without an Origin and those from the console's own host pass
 * in each form.
 */
#include "server/origin_policy.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/text/strings.h"
#include "server/env.h"

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;

struct OriginSettings {
  std::unordered_set<std::string> allowed;
  bool allowAll = false;
  bool localhostMode = false;
};

OriginSettings loadAllowedOrigins() {
  OriginSettings s;
  const std::string value = appEnv("TOLVANE_ALLOWED_ORIGINS");
  if (value.empty()) {
    s.localhostMode = true;
    base::log::print(
        "WARNING: TOLVANE_ALLOWED_ORIGINS is not set; allowing same-origin and localhost origins only. Set this env "
        "var in production.");
    return s;
  }
  if (value == "*") {
    s.allowAll = true;
    base::log::print("WARNING: TOLVANE_ALLOWED_ORIGINS=*; CORS is permissive. Use only for development.");
    return s;
  }
  // Blank pieces are dropped, so a value of "," leaves the set empty with both flags off; then
  // only same-host requests and those without an Origin pass.
  for (std::string_view piece : text::split(value, ",")) {
    piece = text::trimSpace(piece);
    // Stored lower-cased because `originAllowed` lower-cases the header before its lookup. The
    // match covers the whole text, scheme and port included.
    if (!piece.empty()) s.allowed.insert(text::toLower(piece));
  }
  return s;
}

std::once_flag gOriginOnce;
const OriginSettings* gOrigins = nullptr;

const OriginSettings& originSettings() {
  // Concurrent first callers wait for a single parse. The object is never deleted, so returned
  // references stay valid until exit.
  std::call_once(gOriginOnce, [] { gOrigins = new OriginSettings(loadAllowedOrigins()); });
  return *gOrigins;
}

}  // namespace

bool allOriginsAllowed() { return originSettings().allowAll; }

bool hostMatches(std::string_view origin, std::string_view host) {
  std::string o = text::toLower(origin);
  std::string_view rest = o;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest == text::toLower(text::trimSpace(host));
}

bool isLocalhostOrigin(std::string_view origin) {
  const std::string o = text::toLower(origin);
  for (std::string_view base : {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1"}) {
    if (o == base) return true;
    if (o.size() > base.size() && o.starts_with(base) && (o[base.size()] == ':' || o[base.size()] == '/')) {
      return true;
    }
  }
  return false;
}

OriginVerdict originAllowed(const http::Request& r) {
  const OriginSettings& s = originSettings();
  const std::string_view origin = r.headers().get("Origin");
  if (origin.empty()) return {true, {}};
  if (hostMatches(origin, r.host())) {
    return {true, origin};
  }
  if (s.allowAll) return {true, origin};
  if (!s.allowed.empty() && s.allowed.contains(text::toLower(origin))) return {true, origin};
  if (s.localhostMode && isLocalhostOrigin(origin)) return {true, origin};
  return {false, {}};
}

void reloadOriginSettingsForTesting() {
  originSettings();
  *const_cast<OriginSettings*>(gOrigins) = loadAllowedOrigins();
}

}  // namespace tolvane
