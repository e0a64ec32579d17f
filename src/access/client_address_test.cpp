/*
 * Checks how the client address is chosen, using a table of requests that differ in environment,
 * headers and peer address. Each row sets its own environment, builds a request and compares the
 * single resulting address. A few direct calls to the parser follow, for zones, canonical spelling
 * and an incomplete IPv4 address.
 */
#include "access/client_address.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

TEST(ClientAddress, ProxyHeadersOnlyWhenTrusted) {
  struct Case {
    std::string name;
    // For trust and count, nullopt leaves the setting to its default: headers ignored, one proxy.
    std::optional<std::string> trust;
    std::optional<std::string> count;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    // nullopt means that no address is found, as for the peer "@", which has no IP address to
    // parse.
    std::optional<std::string> want;
  } cases[] = {
      {"untrusted ignores headers", std::nullopt, std::nullopt, {{"X-Real-IP", "10.0.0.9"}}, "192.0.2.1:1234",
       "192.0.2.1"},
      {"trusted CF first", "true", std::nullopt, {{"X-Real-IP", "10.0.0.9"}, {"CF-Connecting-IP", " 10.0.0.8 "}},
       "192.0.2.1:1", "10.0.0.8"},
      {"mapped address unmapped", "1", std::nullopt, {{"CF-Connecting-IP", "::ffff:10.1.2.3"}}, "192.0.2.1:1",
       "10.1.2.3"},
      {"unparsable header skipped", "T", std::nullopt, {{"X-Real-IP", "nope"}, {"X-Client-IP", "2001:db8::1"}},
       "192.0.2.1:1", "2001:db8::1"},
      {"forwarded count 1 takes the last", "True", std::nullopt, {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3"}},
       "192.0.2.1:1", "3.3.3.3"},
      {"forwarded count 2", "true", "2", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3"}}, "192.0.2.1:1",
       "2.2.2.2"},
      {"forwarded count beyond takes the first", "true", "5", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3"}},
       "192.0.2.1:1", "1.1.1.1"},
      {"bad count is 1", "true", "0", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "192.0.2.1:1", "2.2.2.2"},
      {"chosen entry bad falls back to the peer", "true", std::nullopt, {{"X-Forwarded-For", "1.1.1.1, junk"}},
       "192.0.2.1:1", "192.0.2.1"},
      {"yes is not true", "yes", std::nullopt, {{"X-Real-IP", "10.0.0.9"}}, "[::1]:80", "::1"},
      {"unix socket peer", std::nullopt, std::nullopt, {}, "@", std::nullopt},
  };
  for (const auto& c : cases) {
    // Set inside the loop so that each row's environment ends with its iteration and cannot leak
    // into the next.
    ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", c.trust}, {"TOLVANE_TRUSTED_PROXY_COUNT", c.count},
                  {"QUENDRILL_TRUST_PROXY_HEADERS", std::nullopt}, {"QUENDRILL_TRUSTED_PROXY_COUNT", std::nullopt}};
    auto r = base::http::newRequest("GET", "/");
    // Headers are added in the order listed. The row that puts X-Real-IP before CF-Connecting-IP
    // thus shows that the fixed precedence decides, not the order of arrival.
    for (const auto& [k, v] : c.headers) r.headers().add(k, v);
    r.setRemoteAddr(c.remote);
    EXPECT_EQ(requestSourceIPAddress(r), c.want) << c.name;
  }
  EXPECT_EQ(parseHeaderIPAddress("fe80::1%eth0"), "fe80::1%eth0");
  EXPECT_EQ(parseHeaderIPAddress("2001:0db8:0:0::0001"), "2001:db8::1");
  // Three parts are not accepted as shorthand for a full IPv4 address.
  EXPECT_EQ(parseHeaderIPAddress("1.2.3"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
