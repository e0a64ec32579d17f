/*
 * Runs resolveNginxServiceOptions over a table of accepted and refused inputs, then once more with
 * an administrator e-mail in the environment. Accepted rows compare the canonical upstream texts
 * and refused rows the exact error message, so a change of wording or of the order of checks shows
 * up here. The environment is process-wide, so both e-mail variables are cleared before the table
 * runs, and the one set later is cleared at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemons/nginx_options.h"

namespace tolvane {
namespace {

TEST(NginxOptions, ResolvesAndRefuses) {
  ::unsetenv("TOLVANE_ADMIN_EMAIL");
  ::unsetenv("QUENDRILL_ADMIN_EMAIL");
  // Each refused row breaks one rule and keeps the rest valid, because only the first failure is
  // returned. The row with 16 commas is an exception: it has empty pieces too, and shows that the
  // count is checked before them.
  struct Case {
    std::string domain, upstream, email, upload;
    std::string error;                    // "" when accepted
    std::vector<std::string> upstreams;   // when accepted
  } cases[] = {
      {" App.Example.COM ", "http://127.0.0.1:3000/api?x=1", "", "", "", {"http://127.0.0.1:3000/api?x=1"}},
      {"example.com", "http://a.local:1 weight=3 backup, http://a.local:1, http://b.local:2 max_fails=0", "", "20m", "",
       {"http://a.local:1 weight=3 backup", "http://b.local:2 max_fails=0"}},
      {"example.com", "https://[::1]:8443", "ops@example.com", "4096", "", {"https://[::1]:8443"}},
      {"example.com", "http://h:1 fail_timeout=250ms down resolve,http://h:2", "", "", "",
       {"http://h:1 fail_timeout=250ms down resolve", "http://h:2"}},
      {"localhost", "http://h", "", "", "-domain must be a valid fully qualified domain name", {}},
      {"example.com.", "http://h", "", "", "-domain must be a valid fully qualified domain name", {}},
      {"example.c0m", "http://h", "", "", "-domain must be a valid fully qualified domain name", {}},
      {"example.com", "  ", "", "", "-upstream is required", {}},
      {"example.com", std::string(16, ',') + "http://h", "", "", "-upstream accepts at most 16 URLs", {}},
      {"example.com", "http://h,", "", "", "-upstream contains an empty URL", {}},
      {"example.com", "http://h weight=0", "", "", "upstream \"http://h weight=0\": weight must be an integer of 1 or more", {}},
      {"example.com", "http://h weight=1 weight=2", "", "", "upstream \"http://h weight=1 weight=2\": upstream parameter \"weight\" is repeated", {}},
      {"example.com", "http://h Weight=1", "", "", "upstream \"http://h Weight=1\": unknown upstream parameter \"Weight\"; supported: weight, max_fails, fail_timeout, max_conns, backup, down, resolve", {}},
      {"example.com", "http://h backup=", "", "", "upstream \"http://h backup=\": backup is a flag and takes no value", {}},
      {"example.com", "http://h fail_timeout=1.5s", "", "", "upstream \"http://h fail_timeout=1.5s\": fail_timeout must be an nginx time such as 30s, 1m, or 10", {}},
      {"example.com", "http://h/$x", "", "", "invalid upstream URL \"http://h/$x\"", {}},
      {"example.com", "ftp://h", "", "", "upstream \"ftp://h\" must be an http:// or https:// URL", {}},
      {"example.com", "http://user:pw@h", "", "", "upstream \"http://user:pw@h\" must not contain credentials or a fragment", {}},
      {"example.com", "http://exa_mple", "", "", "upstream \"http://exa_mple\" has an invalid host", {}},
      {"example.com", "http://h:0", "", "", "upstream \"http://h:0\" has an invalid port", {}},
      {"example.com", "http://h:65536", "", "", "upstream \"http://h:65536\" has an invalid port", {}},
      {"example.com", "http://h/api weight=2", "", "", "pooled or parameterized upstream URLs cannot include paths", {}},
      {"example.com", "http://h/?q=1,http://g", "", "", "pooled or parameterized upstream URLs cannot include query strings", {}},
      {"example.com", "http://h,https://g", "", "", "multiple upstream URLs must use the same scheme", {}},
      {"example.com", "http://h backup", "", "", "at least one upstream server must be neither backup nor down", {}},
      {"example.com", "http://h", "Ops <ops@example.com>", "", "-email must be a plain valid email address", {}},
      {"example.com", "http://h", "a..b@example.com", "", "-email must be a plain valid email address", {}},
      {"example.com", "http://h", "", "10mb", "-upload must be an Nginx size such as 10m, 100M, or 1g", {}},
  };
  for (const auto& k : cases) {
    auto r = resolveNginxServiceOptions(k.domain, k.upstream, k.email, k.upload);
    if (k.error.empty()) {
      // ASSERT ends the test at the first wrong outcome, since reading the value of a failed
      // result on the next line would not be valid.
      ASSERT_TRUE(r.has_value()) << k.upstream << ": " << r.error().message();
      EXPECT_EQ(r->upstreams, k.upstreams);
    } else {
      ASSERT_FALSE(r.has_value()) << k.upstream;
      EXPECT_EQ(r.error().message(), k.error);
    }
  }
  ::setenv("QUENDRILL_ADMIN_EMAIL", "admin@example.com", 1);
  // The e-mail of one space is trimmed to nothing, so the environment is asked. Only the QUENDRILL
  // name is set, which shows that looking up TOLVANE_ADMIN_EMAIL also finds a value under that
  // second name.
  auto fallback = resolveNginxServiceOptions("example.com", "http://h", " ", "");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->email, "admin@example.com");
  EXPECT_EQ(fallback->domain, "example.com");
  ::unsetenv("QUENDRILL_ADMIN_EMAIL");
}

}  // namespace
}  // namespace tolvane
