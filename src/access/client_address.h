// The client's address behind trusted reverse proxies: the one rule used by
// the audit recorder, the sign-in throttles and everything else that needs
// to know who is calling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"

namespace tolvane {

// TOLVANE_TRUST_PROXY_HEADERS (default "false"), read on every call: "1",
// "t", "T", "TRUE", "true" and "True" are true, anything else false.
bool trustProxyHeaders();
// TOLVANE_TRUSTED_PROXY_COUNT (default "1"), read on every call; a value
// that is not an integer or is below 1 gives 1.
int trustedProxyCount();

// An IPv4 or IPv6 address (an IPv6 zone accepted) in its canonical text
// form, IPv4-mapped IPv6 addresses as plain IPv4; nullopt when `text`,
// trimmed, is not an address.
std::optional<std::string> parseHeaderIPAddress(std::string_view text);
// The X-Forwarded-For entry that `count` trusted proxies point at: entry
// n - count of n (counted from 0), or the first when that is negative. Only
// that entry is tried.
std::optional<std::string> clientForwardedForIP(std::string_view headerValue, int count);

// With trusted proxy headers: the first of CF-Connecting-IP, X-Real-IP and
// X-Client-IP that holds an address, else the X-Forwarded-For entry chosen
// by the proxy count. Otherwise, or when none gives one: the host of the
// connection's peer address. nullopt when no address can be found.
std::optional<std::string> requestSourceIPAddress(const base::http::Request& request);

}  // namespace tolvane
