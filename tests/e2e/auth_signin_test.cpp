// Sign-in, sign-out and session status over HTTP: every stored password
// form, the failures that must look alike, the throttle and its keys behind
// proxies, the cookie's attributes, and the bearer token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "access/attempt_limiter.h"
#include "access/password_hashing.h"
#include "e2e/auth_support.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

class SignInTest : public AuthServerTest {
 protected:
  void TearDown() override {
    clock.reset();
    loginAttemptLimiter().setClockForTesting({});
    AuthServerTest::TearDown();
  }

  // Moves the sign-in throttle onto a clock the test sets.
  void controlTime() {
    clock = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
    auto c = clock;
    loginAttemptLimiter().setClockForTesting([c] {
      return std::chrono::system_clock::time_point{} + std::chrono::seconds(c->load());
    });
  }
  void advance(std::chrono::seconds d) { *clock += d.count(); }

  std::shared_ptr<std::atomic<int64_t>> clock;
};

TEST_F(SignInTest, EveryStoredFormAndEveryFailure) {
  addUser("bea", "bcrypt pw");
  addUser("leo", "", "developer", true, legacySHA256("legacy pw"));
  addUser("pat", "", "developer", true, "plain pw");
  addUser("dis", "pw", "developer", false);
  addUser("nil", "x");
  ASSERT_TRUE(store->db->exec(base::Context::background(), "UPDATE users SET password_hash = '' WHERE username = 'nil'"));
  ASSERT_TRUE(reloadUsersFromStore().has_value());

  struct Case {
    std::string name, user, password;
    bool ok;
  } cases[] = {
      {"bcrypt", "bea", "bcrypt pw", true},
      {"legacy digest", "leo", "legacy pw", true},
      {"legacy plain text", "pat", "plain pw", true},
      {"wrong password", "bea", "bcrypt pw!", false},
      {"unknown user", "nobody", "bcrypt pw", false},
      {"other letter case", "Bea", "bcrypt pw", false},
      {"surrounding blanks", " bea", "bcrypt pw", false},
      {"disabled", "dis", "pw", false},
      {"empty stored hash", "nil", "", false},
  };
  for (const auto& k : cases) {
    Reply r = login(k.user, k.password);
    EXPECT_EQ(r.status, 200) << k.name;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << k.name;
    if (k.ok) {
      EXPECT_TRUE(r.success()) << k.name << r.body;
      EXPECT_EQ(*r.json.find("message")->asString(), "Login successful");
      EXPECT_FALSE(sessionCookie(r).empty()) << k.name;
      EXPECT_EQ(token(r).size(), 43u) << k.name;
    } else {
      EXPECT_EQ(r.body, "{\"success\":false,\"message\":\"\",\"error\":\"Invalid username or password\"}\n") << k.name;
      EXPECT_FALSE(r.headers.has("Set-Cookie")) << k.name;
    }
  }

  // Both legacy forms were moved to bcrypt in the store and keep working.
  for (std::string name : {"leo", "pat"}) {
    const std::string stored = text("SELECT password_hash FROM users WHERE username = '" + name + "'");
    EXPECT_TRUE(stored.starts_with("$2b$12$")) << name << " " << stored;
  }
  EXPECT_TRUE(login("leo", "legacy pw").success());
  EXPECT_TRUE(reloadUsersFromStore().has_value());
  EXPECT_TRUE(login("pat", "plain pw").success());
  EXPECT_FALSE(login("pat", "$2b$12$").success());
}

TEST_F(SignInTest, BadBodiesAreRefusedAlike) {
  addUser("bo", "pw");
  const std::string good = R"({"username":"bo","password":"pw"})";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"not JSON", "username=bea"},
      {"empty", ""},
      {"wrong type", R"({"username":5,"password":"pw"})"},
      {"past the cap", R"({"username":"bo","password":"pw","pad":")" + std::string(65536, 'x') + "\"}"},
  };
  for (const auto& k : cases) {
    Reply r = call("POST", "/api/auth/login", {}, k.body);
    EXPECT_EQ(r.status, 200) << k.name;
    EXPECT_EQ(r.error(), "Invalid request body") << k.name;
  }
  // Only the first value is read, and unknown members are ignored.
  EXPECT_TRUE(call("POST", "/api/auth/login", {}, good + " trailing").success());
  EXPECT_TRUE(call("POST", "/api/auth/login", {}, R"({"username":"bo","password":"pw","otp":1})").success());
}

TEST_F(SignInTest, TheEleventhAttemptIsRefusedAndRefusalsDoNotCount) {
  addUser("tom", "pw");
  controlTime();
  for (int i = 0; i < 10; ++i) {
    // Unknown names count against the key like wrong passwords.
    Reply r = i % 2 ? login("tom", "wrong") : login(" TOM ", "pw");
    EXPECT_EQ(r.status, 200) << i;
    advance(1s);
  }
  Reply refused = login("tom", "pw");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            "{\"success\":false,\"message\":\"\",\"error\":\"Too many login attempts. Please wait and try again.\"}\n");
  advance(10min);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("tom", "pw").status, 429);

  // 15 minutes after the first failure it ages out: exactly one attempt is
  // open again, since the refused ones were not counted.
  advance(15min - 10min - 10s);
  EXPECT_EQ(login("tom", "wrong").status, 200);
  EXPECT_EQ(login("tom", "pw").status, 429);
  advance(1s);
  Reply ok = login("tom", "pw");
  EXPECT_TRUE(ok.success()) << ok.body;
  // A success clears the key.
  EXPECT_EQ(login("tom", "wrong").status, 200);
  EXPECT_TRUE(login("tom", "pw").success());
}

// Guesses sent all at once: each is counted before its comparison, so the
// throttle stops them at the limit however many are in flight.
TEST_F(SignInTest, ParallelGuessesReachTheComparisonAtMostTenTimes) {
  // A real cost, so that the guesses overlap in their comparisons.
  addUser("pia", "", "developer", true, base::crypto::bcryptHash("the password", 10).value());
  const std::string body =
      base::json::encode(base::json::Value::object().set("username", "pia").set("password", "a guess"));
  std::atomic<bool> go{false};
  std::atomic<int> compared{0}, refused{0}, other{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 50; ++i) {
    guesses.emplace_back([&] {
      HttpTestClient client(address);
      while (!go.load()) std::this_thread::yield();
      auto res = client.request("POST", "/api/auth/login", {}, body);
      if (res && res->status == 200 && res->body.find("Invalid username or password") != std::string::npos) {
        ++compared;
      } else if (res && res->status == 429 && res->body.find("Too many login attempts") != std::string::npos) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  go = true;
  for (auto& t : guesses) t.join();
  EXPECT_EQ(compared.load(), 10);
  EXPECT_EQ(refused.load(), 40);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(login("pia", "the password").status, 429);
}

// While every hashing slot and queue place is taken, a sign-in is refused
// like a throttled one, and the refusal does not count against the key.
TEST_F(SignInTest, SaturatedHashingIsRefusedWithoutCounting) {
  addUser("ned", "pw");
  PasswordHashingGate& gate = passwordHashingGate();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  gate.configure(0, 0);
  for (int i = 0; i < 15; ++i) {
    Reply r = login("ned", "pw");
    EXPECT_EQ(r.status, 429) << i;
    EXPECT_EQ(r.error(), "Too many login attempts. Please wait and try again.") << i;
  }
  gate.configure(2 * cores, 2 * cores);
  EXPECT_TRUE(login("ned", "pw").success());
}

// Keys nobody uses again leave with the sweep.
TEST_F(SignInTest, TheSweepDropsExpiredKeys) {
  addUser("una", "pw");
  controlTime();
  ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", "true"}};
  attemptLimiter& limiter = loginAttemptLimiter();
  const size_t before = limiter.keyCount();
  for (int i = 0; i < 30; ++i) login("una", "wrong", {{"X-Real-IP", "203.0.113." + std::to_string(i + 1)}});
  EXPECT_EQ(limiter.keyCount(), before + 30);
  advance(15min);
  EXPECT_GE(sweepAttemptLimiters(), 30u);
  EXPECT_LE(limiter.keyCount(), before);
}

// What a browser on another site, or someone who planted a cookie, can do
// with a signed-in user's browser: nothing.
TEST_F(SignInTest, SessionsComeOnlyFromSignInAndStayOnTheirSite) {
  addUser("val", "pw");

  // A cookie planted before the sign-in is not adopted: the sign-in makes
  // its own session, and the planted value never becomes one.
  const std::string planted(64, 'a');
  Reply r = login("val", "pw", {{"Cookie", "session=" + planted}});
  ASSERT_TRUE(r.success()) << r.body;
  const std::string issued = sessionCookie(r);
  EXPECT_NE(issued, planted);
  EXPECT_EQ(call("GET", "/api/auth/status", {{"Cookie", "session=" + planted}}).error(), "Session expired");
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Cookie", "session=" + planted}}).status, 401);

  // A mutating request with the cookie from a page of another origin is
  // refused before it reaches its handler.
  const std::string cookie = "session=" + issued;
  Reply crossSite = call("PUT", "/api/account/settings", {{"Cookie", cookie}, {"Origin", "https://evil.example"}},
                         R"({"username":"mallory","email":"val@example.com"})");
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.body, "origin not allowed\n");
  EXPECT_EQ(text("SELECT username FROM users WHERE email = 'val@example.com'"), "val");
  Reply sameSite = call("POST", "/api/account/reload", {{"Cookie", cookie}, {"Origin", "http://" + address}});
  EXPECT_EQ(sameSite.status, 200) << sameSite.body;

  // Replies under /api/auth/ carry tokens and session state: never cached.
  const struct {
    std::string method, target, body;
    std::string cacheControl;
  } replies[] = {
      {"POST", "/api/auth/login", R"({"username":"val","password":"pw"})", "no-store"},
      {"POST", "/api/auth/login", R"({"username":"val","password":"wrong"})", "no-store"},
      {"GET", "/api/auth/status", "", "no-store"},
      {"POST", "/api/auth/ws-ticket", "", "no-store"},
      {"POST", "/api/auth/logout", "", "no-store"},
      {"GET", "/api/account/settings", "", ""},
  };
  for (const auto& c : replies) {
    Reply got = call(c.method, c.target, {{"Cookie", cookie}}, c.body);
    EXPECT_EQ(got.headers.get("Cache-Control"), c.cacheControl) << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(SignInTest, ThrottleKeysFollowTheTrustedClientAddress) {
  addUser("kim", "pw");
  const HeaderList chainA = {{"X-Forwarded-For", "9.9.9.9, 10.0.0.1, 10.0.0.2"}};
  const HeaderList chainSameB = {{"X-Forwarded-For", "7.7.7.7, 10.0.0.1, 10.0.0.3"}};
  const HeaderList chainOtherB = {{"X-Forwarded-For", "10.0.0.1, 10.0.0.5, 10.0.0.2"}};

  {
    // Not trusted: every forwarding header is ignored, so all share the key
    // of the peer address.
    ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", std::nullopt}};
    for (int i = 0; i < 10; ++i) login("kim", "wrong", i % 2 ? chainA : chainOtherB);
    EXPECT_EQ(login("kim", "pw", chainSameB).status, 429);
    EXPECT_EQ(login("kim", "pw").status, 429);
  }
  {
    // Trusted with two proxies: the second entry from the end decides.
    ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", "true"}, {"TOLVANE_TRUSTED_PROXY_COUNT", "2"}};
    for (int i = 0; i < 10; ++i) login("kim", "wrong", chainA);
    EXPECT_EQ(login("kim", "pw", chainSameB).status, 429);
    EXPECT_TRUE(login("kim", "pw", chainOtherB).success());
    // With one proxy the last entry decides, and 10.0.0.2 is a new client.
    ScopedEnv one{{"TOLVANE_TRUSTED_PROXY_COUNT", "1"}};
    EXPECT_TRUE(login("kim", "pw", chainA).success());
  }
}

TEST_F(SignInTest, CookieAttributesFollowTheSetting) {
  addUser("cora", "pw");
  struct Case {
    const char* name;
    std::optional<std::string> secureCookie;
    std::optional<std::string> trustProxy;
    HeaderList headers;
    bool secure;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, {}, false},
      {"true", "true", std::nullopt, {}, true},
      {"any non-empty value, even false", "false", std::nullopt, {}, true},
      {"forwarded https, untrusted", std::nullopt, std::nullopt, {{"X-Forwarded-Proto", "https"}}, false},
      {"forwarded https, trusted", std::nullopt, "true", {{"X-Forwarded-Proto", " HTTPS "}}, true},
  };
  for (const auto& k : cases) {
    ScopedEnv env{{"TOLVANE_SECURE_COOKIE", k.secureCookie}, {"TOLVANE_TRUST_PROXY_HEADERS", k.trustProxy}};
    Reply r = login("cora", "pw", k.headers);
    ASSERT_TRUE(r.success()) << k.name;
    const std::string set(r.headers.get("Set-Cookie"));
    const std::string id = sessionCookie(r);
    EXPECT_EQ(id.size(), 64u) << k.name;
    EXPECT_TRUE(set.starts_with("session=" + id + "; Path=/; Expires=")) << k.name << ": " << set;
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << k.name << ": " << set;
    EXPECT_TRUE(set.ends_with(k.secure ? "; HttpOnly; Secure; SameSite=Strict" : "; HttpOnly; SameSite=Strict"))
        << k.name << ": " << set;
    EXPECT_EQ(set.find("Max-Age"), std::string::npos) << k.name;
    EXPECT_EQ(set.find("Domain"), std::string::npos) << k.name;

    Reply out = call("POST", "/api/auth/logout", k.headers);
    const std::string cleared(out.headers.get("Set-Cookie"));
    EXPECT_EQ(cleared, std::string("session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly") +
                           (k.secure ? "; Secure" : "") + "; SameSite=Strict")
        << k.name;
  }
}

TEST_F(SignInTest, TokenAndCookieAuthenticateUntilLogout) {
  addUser("tess", "pw");
  Reply r = login("tess", "pw");
  ASSERT_TRUE(r.success());
  const std::string cookie = "session=" + sessionCookie(r);
  const std::string bearer = "Bearer " + token(r);
  EXPECT_EQ(*r.data("username")->asString(), "tess");
  EXPECT_EQ(*r.data("role")->asString(), "developer");
  EXPECT_TRUE(r.data("permissions")->isArray());
  EXPECT_TRUE(r.data("expires")->asString().has_value());

  EXPECT_EQ(call("GET", "/api/account/settings", {{"Authorization", bearer}}).status, 200);
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Cookie", cookie}}).status, 200);
  Reply status = call("GET", "/api/auth/status", {{"Authorization", bearer}});
  EXPECT_TRUE(status.success()) << status.body;
  EXPECT_EQ(*status.data("email")->asString(), "tess@example.com");
  EXPECT_EQ(*status.data("domain_access_level")->asString(), "read");

  // An unknown token decides even next to a valid cookie.
  EXPECT_EQ(call("GET", "/api/auth/status", {{"Authorization", "Bearer nope"}, {"Cookie", cookie}}).error(),
            "Session expired");

  // Signing out with the cookie also ends the token of the same sign-in.
  Reply out = call("POST", "/api/auth/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out.body, "{\"success\":true,\"message\":\"Logout successful\"}\n");
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Authorization", bearer}}).status, 401);
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(call("GET", "/api/auth/status", {{"Cookie", cookie}}).error(), "Session expired");

  // Signing out with the token alone ends the cookie too; without any
  // session the reply is the same.
  Reply again = login("tess", "pw");
  EXPECT_EQ(call("POST", "/api/auth/logout", {{"Authorization", "Bearer " + token(again)}}).status, 200);
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Cookie", "session=" + sessionCookie(again)}}).status, 401);
  EXPECT_EQ(call("POST", "/api/auth/logout").body, out.body);
}

TEST_F(SignInTest, AdministratorsSeeEveryDomain) {
  addUser("root", "pw", "Admin");
  Reply r = login("root", "pw");
  ASSERT_TRUE(r.success());
  EXPECT_EQ(base::json::encode(*r.data("domain_names")), "[]");
  EXPECT_EQ(*r.data("domain_access_mode")->asString(), "all");
  Reply status = call("GET", "/api/auth/status", {{"Cookie", "session=" + sessionCookie(r)}});
  EXPECT_EQ(*status.data("domain_access_mode")->asString(), "all");
  EXPECT_EQ(*status.data("domain_access_level")->asString(), "write");
  EXPECT_EQ(base::json::encode(*status.data("domain_names")), "[]");
}

}  // namespace
}  // namespace tolvane::testing
