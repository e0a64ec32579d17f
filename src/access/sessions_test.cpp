/*
 * Exercises the session and token tables, and the request, ticket and permission code that relies
 * on them, with a clock moved by hand and accounts loaded without a store. Tests start from alice,
 * bob and root, create sessions, shift time or swap accounts, and then check what the lookups
 * return. Tables, snapshot and clock are shared by the whole process, so the fixture has to empty
 * them after each test, and the tests cannot run side by side in one process.
 */
#include "access/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/http/recorder.h"
#include "server/operations_registry.h"
#include "server/roles.h"
#include "store/account_test_support.h"

namespace tolvane {
namespace {

using account_testing::account;
using namespace std::chrono_literals;

// A clock the tests move by hand.
SessionClock::time_point gFakeNow = SessionClock::time_point(std::chrono::hours(24 * 365 * 50));
// The clock hook is a plain function pointer and cannot carry state, so the time lives in a
// global. It carries over from test to test and only moves forward.
SessionClock::time_point fakeNow() { return gFakeNow; }

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Roles are loaded first because building the snapshot computes each account's effective
    // permissions from them.
    account_testing::loadDefaultRoles();
    setSessionClockForTesting(&fakeNow);
    User alice = account("alice", "developer");
    alice.TerminalAccess = "write";
    // Set so that creation can be seen to copy the flag, and the later refresh to an account
    // without it to clear it.
    alice.AWSWhitelistEnabled = true;
    replaceUserSnapshot({alice, account("bob", "viewer"), account("root", "admin")});
  }
  void TearDown() override {
    sweepExpiredSessions();
    // 1000 hours is far beyond the 24-hour lifetime these tests expect, so the second sweep
    // catches sessions made at the latest fake time. The fake clock must still be installed here.
    gFakeNow += 1000h;  // everything made here expires ...
    sweepExpiredSessions();  // ... and goes
    setSessionClockForTesting(nullptr);
    replaceUserSnapshot({});
  }
};

base::http::Request requestWith(std::initializer_list<std::pair<std::string, std::string>> headers,
                                std::string_view target = "/") {
  auto r = base::http::newRequest("GET", target);
  for (const auto& [k, v] : headers) r.headers().add(k, v);
  return r;
}

TEST_F(SessionsTest, CreateLooksUpTheUserAndCarriesItsRights) {
  EXPECT_EQ(createSession("nobody"), nullptr);
  SessionRef s = createSession("alice");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID.size(), 64u);
  EXPECT_EQ(s->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->Role, "developer");
  EXPECT_TRUE(s->AWSWhitelistEnabled);
  // Expires is Created plus the configured timeout, so this holds only while the configuration
  // gives 24 hours.
  EXPECT_EQ(s->Expires - s->Created, std::chrono::hours(24));
  EXPECT_NE(std::find(s->Permissions.begin(), s->Permissions.end(), "shell:write"), s->Permissions.end());
  // Comparing shared pointers compares addresses: the lookup returns the very object that was
  // created, not an equal copy.
  EXPECT_EQ(getSession(s->ID), s);

  auto token = generateAuthToken();
  ASSERT_TRUE(token.has_value());
  // 32 bytes are ten groups of three plus two bytes: 40 characters, then 3 more, with the padding
  // sign left out.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_of("+/="), std::string::npos);
}

TEST_F(SessionsTest, ExpiryCountsTheInstantAndDiffersForCookiesAndTokens) {
  SessionRef s = createSession("bob");
  registerTokenSession("tok-bob", s);
  gFakeNow = s->Expires;
  EXPECT_EQ(getSession(s->ID), s);              // at the instant it still counts
  EXPECT_EQ(lookupTokenSession("tok-bob"), nullptr);  // a token needs now < Expires
  gFakeNow += 1s;
  EXPECT_EQ(getSession(s->ID), nullptr);
  // registeredSession ignores expiry, so a nullptr here proves that the entry was erased and not
  // merely filtered out.
  EXPECT_EQ(registeredSession(s->ID), nullptr);  // the cookie lookup removed it
  EXPECT_EQ(lookupTokenSession(""), nullptr);
}

TEST_F(SessionsTest, RevocationRemovesSessionsWithTheirTokens) {
  SessionRef a1 = createSession("alice");
  // A second session of the same user shows that revoking by ID leaves the user's other sign-ins
  // alone.
  SessionRef a2 = createSession("alice");
  SessionRef b = createSession("bob");
  registerTokenSession("tok-a1", a1);
  registerTokenSession("tok-a2", a2);
  registerTokenSession("tok-b", b);

  revokeSessionByID(a1->ID);  // cookie sign-out also ends the tokens of that sign-in
  EXPECT_EQ(getSession(a1->ID), nullptr);
  EXPECT_EQ(lookupTokenSession("tok-a1"), nullptr);
  EXPECT_NE(lookupTokenSession("tok-a2"), nullptr);

  // Only the token is given, yet the cookie session behind it has to disappear as well.
  revokeSessionByToken("tok-a2");
  EXPECT_EQ(getSession(a2->ID), nullptr);
  EXPECT_EQ(lookupTokenSession("tok-a2"), nullptr);

  // The counter is read under the name with its spaces, because the terminals are stopped by the
  // name as given while the tables are matched against the trimmed "bob".
  const uint64_t before = operationsGeneration("  bob ");
  revokeUserSessions("  bob ");
  EXPECT_EQ(operationsGeneration("  bob "), before + 1);  // the untrimmed name's terminals
  EXPECT_EQ(getSession(b->ID), nullptr);
  EXPECT_EQ(lookupTokenSession("tok-b"), nullptr);

  SessionRef c = createSession("bob");
  // Three spaces trim to an empty name, which returns before either table is touched.
  revokeUserSessions("   ");
  EXPECT_EQ(getSession(c->ID), c);
}

TEST_F(SessionsTest, RefreshRewritesLiveSessionsAndTheirTokens) {
  // Stands for a request that is still holding its session while the refresh runs.
  SessionRef held = createSession("alice");
  registerTokenSession("tok-alice", held);
  SessionRef other = createSession("bob");

  User renamed = account("alicia", "viewer");
  // The new accounts have to be in place before the refresh, which takes the permissions and the
  // AWS flag from the snapshot.
  replaceUserSnapshot({renamed, account("bob", "viewer")});
  refreshActiveSessions("alice", "alicia", "viewer");

  SessionRef now = getSession(held->ID);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Username, "alicia");
  EXPECT_EQ(now->Role, "viewer");
  EXPECT_FALSE(now->AWSWhitelistEnabled);
  EXPECT_EQ(now->Expires, held->Expires);
  EXPECT_EQ(lookupTokenSession("tok-alice"), now);  // the token follows the replacement
  EXPECT_EQ(held->Username, "alice");               // a held copy never changes
  // The same pointer as before: a session of another user is neither copied nor replaced.
  EXPECT_EQ(getSession(other->ID), other);

  // A name no longer in the snapshot takes the role's list as it stands.
  refreshActiveSessions("alicia", "ghost", "operator");
  // The ID survives both refreshes, so the first handle still leads to the session, now under the
  // name "ghost".
  SessionRef ghost = getSession(held->ID);
  EXPECT_EQ(ghost->Permissions, roleTable().at("operator").Permissions);
}

TEST_F(SessionsTest, SweepDropsExpiredEntries) {
  SessionRef s = createSession("bob");
  registerTokenSession("tok-old", s);
  // At exactly this instant the old session is stale for the sweep, while the one created next has
  // a full lifetime ahead, so a single sweep separates the two.
  gFakeNow = s->Expires;
  SessionRef fresh = createSession("bob");
  sweepExpiredSessions();
  EXPECT_EQ(registeredSession(s->ID), nullptr);
  EXPECT_EQ(lookupTokenSession("tok-old"), nullptr);
  EXPECT_NE(registeredSession(fresh->ID), nullptr);
}

TEST_F(SessionsTest, CredentialsFromRequests) {
  SessionRef s = createSession("alice");
  registerTokenSession("tok", s);
  const std::string cookie = "session=" + s->ID;
  struct Case {
    std::string name;
    base::http::Request request;
    bool found;
  };
  // A "Bearer" header in that exact case decides alone, even when its token is blank or unknown.
  // With another scheme, or with "bearer" in lower case, the cookie is used instead.
  Case cases[] = {
      {"cookie", requestWith({{"Cookie", cookie}}), true},
      {"bearer", requestWith({{"Authorization", "Bearer tok"}}), true},
      {"bearer trimmed", requestWith({{"Authorization", "Bearer    tok  "}}), true},
      {"unknown bearer hides a valid cookie", requestWith({{"Authorization", "Bearer nope"}, {"Cookie", cookie}}),
       false},
      {"blank bearer", requestWith({{"Authorization", "Bearer    "}, {"Cookie", cookie}}), false},
      {"lower-case scheme falls back to the cookie", requestWith({{"Authorization", "bearer nope"}, {"Cookie", cookie}}),
       true},
      {"other scheme falls back to the cookie", requestWith({{"Authorization", "Basic eDp5"}, {"Cookie", cookie}}), true},
      {"empty cookie", requestWith({{"Cookie", "session="}}), false},
      {"nothing", requestWith({}), false},
  };
  for (auto& c : cases) EXPECT_EQ(httpSessionFromRequest(c.request) != nullptr, c.found) << c.name;
}

TEST_F(SessionsTest, AdministratorTestReadsTheLiveRecord) {
  SessionRef root = createSession("root");
  SessionRef bob = createSession("bob");
  auto asRoot = requestWith({{"Cookie", "session=" + root->ID}});
  auto asBob = requestWith({{"Cookie", "session=" + bob->ID}});
  EXPECT_TRUE(isAdminRequest(asRoot));
  EXPECT_FALSE(isAdminRequest(asBob));
  // Sessions stay as they were and only the snapshot is swapped, so a changed answer can come only
  // from the live record.
  replaceUserSnapshot({account("root", "ADMIN"), account("bob", "viewer")});
  EXPECT_TRUE(isAdminRequest(asRoot));  // any letter case
  // Root's session keeps its administrator role and bob's keeps "viewer", yet the results are the
  // reverse of what those stored roles would give.
  replaceUserSnapshot({account("bob", "admin")});
  EXPECT_FALSE(isAdminRequest(asRoot));  // gone from the snapshot, session still there
  EXPECT_TRUE(isAdminRequest(asBob));    // the session's own role is not used
}

TEST_F(SessionsTest, TicketsAreSingleUseShortLivedAndBoundToTheSession) {
  SessionRef s = createSession("alice");
  const std::string t1 = issueWSTicket(s);
  EXPECT_EQ(t1.size(), 64u);
  auto ws = [](std::string_view target, std::initializer_list<std::pair<std::string, std::string>> h = {}) {
    return requestWith(h, target);
  };
  auto first = ws("/ws/shell?ticket=" + t1);
  EXPECT_EQ(resolveWSAuth(first), s);
  // The same ticket again, with no time passed: the first use consumed it.
  auto second = ws("/ws/shell?ticket=" + t1);
  EXPECT_EQ(resolveWSAuth(second), nullptr);

  const std::string late = issueWSTicket(s);
  // Exactly the ticket's lifetime. Refusal at 30 seconds shows that a ticket needs the time to be
  // strictly before its end.
  gFakeNow += 30s;
  auto lateReq = ws("/ws/shell?ticket=" + late);
  EXPECT_EQ(resolveWSAuth(lateReq), nullptr);

  const std::string revoked = issueWSTicket(s);
  // The ticket is fresh and unused, so the missing session is what makes it fail.
  revokeSessionByID(s->ID);
  auto revokedReq = ws("/ws/shell?ticket=" + revoked);
  EXPECT_EQ(resolveWSAuth(revokedReq), nullptr);

  // A non-blank ticket decides alone; a blank one leaves it to the cookie.
  SessionRef b = createSession("bob");
  auto unknown = ws("/ws/shell?ticket=zzz", {{"Cookie", "session=" + b->ID}});
  EXPECT_EQ(resolveWSAuth(unknown), nullptr);
  // %20 decodes to one space, which counts as blank.
  auto blank = ws("/ws/shell?ticket=%20", {{"Cookie", "session=" + b->ID}});
  EXPECT_EQ(resolveWSAuth(blank), b);

  // After a refresh the ticket yields the session as it is now.
  const std::string afterRefresh = issueWSTicket(b);
  // Same name, new role: the role argument is taken as given although the snapshot still lists bob
  // as a viewer. The session's ID does not change, which lets the ticket find the replacement.
  refreshActiveSessions("bob", "bob", "operator");
  auto refreshed = ws("/ws/x?ticket=" + afterRefresh);
  SessionRef got = resolveWSAuth(refreshed);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Role, "operator");
}

TEST_F(SessionsTest, WebSocketPermissionSplit) {
  SessionRef alice = createSession("alice");
  registerTokenSession("tok-ws", alice);
  auto r = requestWith({{"Authorization", "Bearer tok-ws"}});
  EXPECT_NE(authenticateWebSocketWithPermission(r, "shell:write"), nullptr);
  EXPECT_EQ(authenticateWebSocketWithPermission(r, "system:read"), nullptr);
  // The snapshot accepts a disabled record as given, so alice is still found but no longer
  // enabled. Her session keeps the permissions it was created with.
  replaceUserSnapshot({account("alice", "developer", /*enabled=*/false)});
  EXPECT_EQ(authenticateWebSocketWithPermission(r, "shell:read"), nullptr);  // live record decides
  EXPECT_NE(authenticateWebSocketWithPermission(r, "index:read"), nullptr);  // the session's list decides
}

TEST_F(SessionsTest, TicketEndpointReplies) {
  SessionRef s = createSession("alice");
  auto r = requestWith({{"Cookie", "session=" + s->ID}});
  base::http::ResponseRecorder ok;
  issueWSTicketHandler(ok, r);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.headers().get("Content-Type"), "application/json");
  // Only the beginning is compared, because the ticket that follows is random.
  EXPECT_TRUE(ok.body().starts_with("{\"success\":true,\"message\":\"\",\"data\":{\"expires_in\":30,\"ticket\":\""))
      << ok.body();

  auto anonymous = requestWith({});
  base::http::ResponseRecorder refused;
  issueWSTicketHandler(refused, anonymous);
  EXPECT_EQ(refused.status(), 401);
  // This reply has no variable part, so it is compared in full, including the closing newline.
  EXPECT_EQ(refused.body(), "{\"success\":false,\"message\":\"\",\"error\":\"Unauthorized\"}\n");
}

}  // namespace
}  // namespace tolvane
