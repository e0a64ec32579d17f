// One command terminal through the real executable: an administrator signs
// in, opens /ws/terminal, runs a command that sees none of the console's
// settings, one that the command limit ends, and finds the session in the
// list while it is open.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;

// A missing key and a value that is not a string both give "", so a comparison with an expected
// type fails plainly instead of dereferencing null.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->asString() ? std::string(*m->asString()) : std::string();
}

TEST(TerminalSession, RunsCommandsForAnAdministrator) {
  ConsoleRun c;
  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/projects";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  // This limit is what ends the `sleep 30` at the end of the session.
  c.env["TOLVANE_COMMAND_TIMEOUT"] = "1s";
  // A marker secret in the console's own environment; the test searches both the command's output
  // and the console's stderr for it.
  c.env["SUDO_PASSWORD"] = "never-shown";

  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient http(console.address());
    auto login = http.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                              R"({"username":"admin","password":"correct horse"})");
    ASSERT_TRUE(login.has_value());
    const std::string cookie = sessionCookie(*login);
    ASSERT_FALSE(cookie.empty()) << login->status << " " << login->body;

    auto ws = WsTestClient::connect(console.address(), "/ws/terminal", {{"Cookie", cookie}});
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    // Takes exactly one message per call. A failed read or unparsable text comes back as a default
    // Value, so callers that loop must check for it.
    auto next = [&] {
      auto m = (*ws)->read();
      EXPECT_TRUE(m.has_value());
      auto v = m ? json::parse(m->data) : base::Result<json::Value>(json::Value());
      return v ? *v : json::Value();
    };
    // The greeting has to be consumed here, or the reads below would be one message behind.
    EXPECT_EQ(member(next(), "type"), "connected");

    auto sessions = http.get("/api/terminal/sessions", {{"Cookie", cookie}});
    ASSERT_TRUE(sessions.has_value());
    EXPECT_NE(sessions->body.find("\"owner\":\"admin\",\"kind\":\"restricted\""), std::string::npos)
        << sessions->body;

    ASSERT_TRUE((*ws)->writeText(R"({"type":"execute","command":"env","args":[]})").has_value());
    std::vector<std::string> lines;
    json::Value m;
    // A default Value has no type and would never equal "complete", so the null check in the body
    // keeps a broken connection from looping forever.
    while (member(m = next(), "type") != "complete") {
      if (member(m, "type") == "output") lines.push_back(member(m, "message"));
      if (m.isNull()) break;
    }
    // Without any output the loop below would pass having checked nothing.
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines) {
      EXPECT_FALSE(l.starts_with("TOLVANE_") || l.starts_with("SUDO_PASSWORD=")) << l;
    }

    ASSERT_TRUE((*ws)->writeText(R"({"type":"execute","command":"sleep","args":["30"]})").has_value());
    EXPECT_EQ(member(next(), "type"), "start");
    const json::Value done = next();
    EXPECT_EQ(member(done, "type"), "complete");
    // The fallback is 0 so that a missing or non-integer exit_code fails against the expected -1.
    EXPECT_EQ(done.find("exit_code") ? done.find("exit_code")->asInt64().value_or(0) : 0, -1);
    (void)(*ws)->close(1000, "");
  });
  // An ASSERT inside the lambda leaves only the lambda, so this check runs even after a failed
  // session.
  EXPECT_EQ(run.err.find("never-shown"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::testing
