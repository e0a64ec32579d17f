// The real executable with a managed root and a bootstrap administrator
// ("admin", "correct horse"), driven through its JSON API over the wire: for
// the end-to-end tests that register projects and give users rights.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {

struct AdminConsole : ConsoleRun {
  AdminConsole() {
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  }
};

// A reply: its status, its body as sent, and that body parsed (null when it
// is not JSON).
struct ApiReply {
  int status = 0;
  std::string raw;
  base::json::Value body;
  // A text member of the envelope, or "".
  std::string text(std::string_view key) const {
    const auto* v = body.find(key);
    return v && v->asString() ? std::string(*v->asString()) : std::string();
  }
};

// One request; a request that gets no reply fails the test.
inline ApiReply callApi(HttpTestClient& client, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body = {}) {
  ApiReply out;
  auto r = client.request(method, target, headers, body);
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  if (!r) return out;
  out.status = r->status;
  out.raw = r->body;
  if (auto parsed = base::json::parse(r->body)) out.body = std::move(*parsed);
  return out;
}

// Signs `user` in on `client`: the session cookie, or "" when the sign-in
// got no reply or gave no session.
inline std::string signIn(HttpTestClient& client, const std::string& user, const std::string& password) {
  auto login =
      client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                     base::json::encode(base::json::Value::object().set("username", user).set("password", password)));
  return login ? sessionCookie(*login) : "";
}

}  // namespace tolvane::testing
