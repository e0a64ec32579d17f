/*
 * Runs session proxies on loopback against a test HTTPS git host and checks what git is told, what
 * the remote receives, and what reaches the recorder, the log and the event store. Most tests
 * build a `GitProxyRig`, publish accounts with `replaceUserSnapshot`, start a proxy for an account
 * and send it single requests through `ask`; the last one runs real git through `runLeaseGit`. The
 * account snapshot and the environment belong to the whole process, so tests must not run side by
 * side in it. Each recorder is declared before its proxies, so it is still alive when they close.
 */
#include "sandbox/project_git_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/http/listener.h"
#include "git/git_credentials.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "server/server_test_support.h"
#include "store/account_test_support.h"
#include "support/executable.h"
#include "support/git_fixtures.h"
#include "support/git_https_host.h"
#include "support/http_test_client.h"

namespace tolvane {
namespace {

using account_testing::account;
using testing::HeaderList;

// The test host and the proxy's environment are both given this pair, so the remote accepts the
// proxy's login until a test changes one side.
constexpr char kDeployUser[] = "deploy";
constexpr char kDeployPassword[] = "s3cret-token";

// Keeps every failure a proxy records, in order.
class CollectingRecorder : public gitAuthFailureRecorder {
 public:
  // Runs on the proxy's connection threads, hence the lock. The proxy records a failure before it
  // writes the reply, so a test that holds the reply can look here without waiting.
  void recordGitAuthFailure(gitAuthFailure failure) override {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(failure));
  }
  // Returns a copy, so the caller can examine it without the lock while the proxy is still
  // running.
  std::vector<gitAuthFailure> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<gitAuthFailure> failures_;
};

// The environment the proxy reads: the git host and its credential, the
// test CA, and no proxy variables.
void configureGitHost(ScopedEnv& env, const std::string& hostPort, const std::string& caFile) {
  env.set("TOLVANE_GIT_HOST", hostPort);
  env.set("TOLVANE_GIT_USERNAME", kDeployUser);
  env.set("TOLVANE_GIT_PASSWORD", kDeployPassword);
  env.set("SSL_CERT_FILE", caFile);
  // A proxy variable inherited from the machine could send the requests for the test host
  // somewhere else. Both spellings are removed, as programs differ in which one they read.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy"}) {
    env.set(name, std::nullopt);
  }
  snapshotGitCredentialFiles();
}

// A git host holding Org/Repo.git and other/repo.git, a project root, and
// accounts assigned to that root with the rights and remote each test asks
// for.
class GitProxyRig {
 public:
  GitProxyRig() : host(repos.path(), kDeployUser, kDeployPassword) {
    account_testing::loadDefaultRoles();
    testing::makeBareRepository(repos.path() + "/Org/Repo.git", {"main"});
    // A second repository on the same host, behind the same credential: the path tricks in the
    // tests aim at it, and only the proxy's own check keeps them out.
    testing::makeBareRepository(repos.path() + "/other/repo.git", {"main"});
    configureGitHost(env, host.hostPort(), host.caFile());
    root = work.path() + "/app";
    EXPECT_TRUE(base::fsx::mkdirAll(root).has_value());
  }
  // The snapshot outlives the rig, so the accounts are taken out again before another test runs.
  ~GitProxyRig() { replaceUserSnapshot({}); }

  // Builds an account but does not publish it; the caller passes it to `replaceUserSnapshot`. An
  // empty `remote` stands for the rig's Org/Repo.git.
  User user(std::string name, std::string terminal, std::string git, std::string remote = {}, bool enabled = true) {
    User u = account(std::move(name), "developer", enabled);
    u.TerminalAccess = std::move(terminal);
    if (remote.empty()) remote = host.url("Org/Repo.git");
    // `git` becomes the project's GitAccess, the right the proxy checks for fetches and pushes.
    // The project ID 7 and the name "app" come back in the rejection event.
    u.Repositories.push_back(
        RepositoryConfig{remote, "main", root, "app", ProjectPermissions{7, "read", "read", std::move(git), "none"}});
    return u;
  }

  // GoogleTest's fatal assertions cannot be used in a function that returns a value, so this one
  // only notes a failure and callers stop with their own ASSERT_NE.
  std::unique_ptr<sessionGitProxy> start(const std::string& username, gitAuthFailureRecorder& recorder) {
    auto proxy = startGitProxy(username, root, 1, recorder);
    EXPECT_TRUE(proxy.has_value()) << proxy.error().message();
    EXPECT_NE(proxy->get(), nullptr);
    return proxy ? std::move(*proxy) : nullptr;
  }

  // The order of the members matters: `host` is constructed from the path of `repos`, and on
  // destruction it goes before the folder it serves.
  testing::TempDir repos;
  testing::TempDir work;
  testing::GitHttpsHost host;
  ScopedEnv env;
  std::string root;
};

// A request to the proxy with the lease header (unless `lease` is empty).
base::Result<testing::HttpResponse> ask(const sessionGitProxy& proxy, std::string_view method, std::string_view target,
                                        std::optional<std::string> lease, HeaderList headers = {}) {
  // Only an absent value leaves the header out; an empty string would still be sent as an empty
  // header.
  if (lease) headers.emplace_back("X-Tolvane-Git-Lease", *lease);
  testing::HttpTestClient client(proxy.address());
  return client.request(method, target, headers);
}

// Each refused case is built to pass the checks before the one it names, so the message in the
// reply shows which check stopped it.
TEST(SessionGitProxy, ChecksEachRequestInOrder) {
  GitProxyRig rig;
  // Apart from "writer", each account falls short in one respect. "reader" has full terminal
  // access but may only read with Git, and "sshuser" names the same repository through an SSH
  // remote, which the proxy does not accept as a match.
  replaceUserSnapshot({rig.user("writer", "write", "write"), rig.user("reader", "full", "read"),
                       rig.user("termread", "read", "write"), rig.user("off", "write", "write", {}, false),
                       rig.user("nogit", "write", "none"),
                       rig.user("sshuser", "write", "write", "git@127.0.0.1:Org/Repo.git")});
  // Each proxy keeps a reference to its recorder. A std::map does not move its elements when
  // others are added, so those references stay valid while the loop fills it.
  std::map<std::string, CollectingRecorder> recorders;
  std::map<std::string, std::unique_ptr<sessionGitProxy>> proxies;
  for (const char* name : {"writer", "reader", "termread", "off", "nogit", "sshuser"}) {
    proxies[name] = rig.start(name, recorders[name]);
    ASSERT_NE(proxies[name], nullptr);
  }
  const std::string h = "/" + rig.host.hostPort();
  const std::string refs = "/info/refs?service=git-upload-pack";
  // A wrong lease header is answered without going through `deny`, so this is the one refusal in
  // the table that is not recorded.
  const std::string other = "Tolvane: this Git proxy belongs to another session\n";
  const std::string onlyHost = "Tolvane: the session Git proxy authenticates only " + rig.host.hostPort() + "\n";
  const std::string terminal = "Tolvane: Terminal Write or Full access is required for network Git\n";
  const std::string noGit = "Tolvane: Git access is not enabled for this project\n";
  const std::string push = "Tolvane: pushing requires Git write access on this project\n";
  const std::string remotes = "Tolvane: the session Git proxy authenticates only this project's configured remotes\n";

  // A secret has 64 characters, so the two near misses send 63 and 65: neither a matching prefix
  // nor a full match with something after it may pass.
  enum class Lease { good, missing, shortByOne, longByOne };
  // The "/objects/" case shows why odd paths are refused before repositories are compared.
  // `Org/Repo/objects/../../../other/repo/objects/pack/p.pack` is cut at the first "/objects/",
  // which leaves `Org/Repo`, the project's own, although a remote resolving the dots would open
  // other/repo. Letter case and a missing ".git" do not matter: `org/repo` matches too and is
  // forwarded, whatever the remote then says.
  struct Case {
    std::string name;
    std::string user;
    std::string method;
    std::string target;
    Lease lease;
    int status;           // 0: whatever the remote answers
    std::string body;     // "" when the remote answers
    bool recorded;
  } cases[] = {
      {"no lease header", "writer", "GET", h + "/Org/Repo.git" + refs, Lease::missing, 403, other, false},
      {"lease header one short", "writer", "GET", h + "/Org/Repo.git" + refs, Lease::shortByOne, 403, other, false},
      {"lease header one long", "writer", "GET", h + "/Org/Repo.git" + refs, Lease::longByOne, 403, other, false},
      {"the host alone", "writer", "GET", h, Lease::good, 403, onlyHost, true},
      {"the host and a slash", "writer", "GET", h + "/", Lease::good, 403, onlyHost, true},
      {"another host", "writer", "GET", "/example.com/Org/Repo.git" + refs, Lease::good, 403, onlyHost, true},
      {"terminal read", "termread", "GET", h + "/Org/Repo.git" + refs, Lease::good, 403, terminal, true},
      {"a disabled account", "off", "GET", h + "/Org/Repo.git" + refs, Lease::good, 403, terminal, true},
      {"git none", "nogit", "GET", h + "/Org/Repo.git" + refs, Lease::good, 403, noGit, true},
      {"a reader's push", "reader", "POST", h + "/Org/Repo.git/git-receive-pack", Lease::good, 403, push, true},
      {"a reader's push advertisement", "reader", "GET", h + "/Org/Repo.git/info/refs?service=git-receive-pack",
       Lease::good, 403, push, true},
      {"a reader's fetch", "reader", "GET", h + "/Org/Repo.git" + refs, Lease::good, 200, "", false},
      {"org/repo", "writer", "GET", h + "/org/repo", Lease::good, 0, "", false},
      {"org/repo.git", "writer", "GET", h + "/org/repo.git", Lease::good, 0, "", false},
      {"Org/Repo/info/refs", "writer", "GET", h + "/Org/Repo" + refs, Lease::good, 200, "", false},
      {"a pack of org/repo.git", "writer", "GET", h + "/org/repo.git/objects/pack/pack-1.pack", Lease::good, 0, "",
       false},
      {"another repository", "writer", "GET", h + "/other/repo.git" + refs, Lease::good, 403, remotes, true},
      {"an ssh remote", "sshuser", "GET", h + "/Org/Repo.git" + refs, Lease::good, 403, remotes, true},
      {"dot segments past /objects/", "writer", "GET",
       h + "/Org/Repo/objects/../../../other/repo/objects/pack/p.pack", Lease::good, 403, remotes, true},
      {"encoded dot segments", "writer", "GET", h + "/Org/Repo.git/%2e%2e/%2E%2E/other/repo.git" + refs, Lease::good,
       403, remotes, true},
      {"a single dot segment", "writer", "GET", h + "/Org/./Repo.git" + refs, Lease::good, 403, remotes, true},
      {"an empty segment", "writer", "GET", h + "/Org/Repo.git//info/refs", Lease::good, 403, remotes, true},
      {"an encoded slash", "writer", "GET", h + "/Org%2FRepo.git" + refs, Lease::good, 403, remotes, true},
      {"an encoded backslash", "writer", "GET", h + "/Org%5CRepo.git" + refs, Lease::good, 403, remotes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& proxy = *proxies.at(c.user);
    std::optional<std::string> lease = proxy.secret();
    if (c.lease == Lease::missing) lease.reset();
    if (c.lease == Lease::shortByOne) lease->pop_back();
    if (c.lease == Lease::longByOne) lease->push_back('0');
    // Several cases share one account's recorder, so the count before the request tells whether
    // this case added a failure.
    const std::size_t before = recorders[c.user].failures().size();
    // Emptied for each case, so any request found afterwards was caused by this one.
    rig.host.clearRequests();

    auto reply = ask(proxy, c.method, c.target, lease);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    if (c.status != 0) {
      EXPECT_EQ(reply->status, c.status) << reply->body;
    }
    const bool refused = !c.body.empty();
    if (refused) {
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
    // Works in both directions: a refused request must not reach the remote, and an allowed one
    // must.
    EXPECT_EQ(rig.host.requests().empty(), refused) << "whether the remote was asked";
    const auto failures = recorders[c.user].failures();
    // Fatal, because `back()` below needs at least one element.
    ASSERT_EQ(failures.size(), before + (c.recorded ? 1 : 0));
    if (c.recorded) {
      const auto& f = failures.back();
      EXPECT_TRUE(f.Policy);
      EXPECT_EQ(f.Status, c.status);
      EXPECT_EQ(f.Host, rig.host.hostPort());
      // The recorded message has neither the "Tolvane: " prefix nor the final newline; both are
      // added only for the reply.
      EXPECT_EQ("Tolvane: " + f.Message + "\n", c.body);
      EXPECT_EQ(f.hint(), "[Tolvane] " + f.Message);
    }
  }
}

// The request carries a forged login, a cookie and forwarding headers, as a program inside the
// sandbox could send them. `Git-Protocol` has to survive, since git uses it to ask for protocol
// version 2.
TEST(SessionGitProxy, RemoteSeesOnlyTheDeploymentCredential) {
  GitProxyRig rig;
  replaceUserSnapshot({rig.user("writer", "write", "write")});
  CollectingRecorder recorder;
  auto proxy = rig.start("writer", recorder);
  ASSERT_NE(proxy, nullptr);

  auto reply = ask(*proxy, "GET", "/" + rig.host.hostPort() + "/Org/Repo.git/info/refs?service=git-upload-pack",
                   proxy->secret(),
                   {{"Authorization", "Basic " + base::crypto::base64Encode("mallory:guess")},
                    {"Cookie", "session=abc"},
                    {"X-Forwarded-For", "10.0.0.1"},
                    {"X-Forwarded-Host", "example.com"},
                    {"X-Forwarded-Proto", "http"},
                    {"Git-Protocol", "version=2"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->headers.get("Content-Type"), "application/x-git-upload-pack-advertisement");

  const auto seen = rig.host.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The leading host segment of the proxy's path is gone, while the letter case of the repository
  // and the query are kept.
  EXPECT_EQ(seen[0].target, "/Org/Repo.git/info/refs?service=git-upload-pack");
  std::map<std::string, std::vector<std::string>> headers;
  // Header names are compared in lower case, and all values of a name are collected, so a forged
  // Authorization sent along with the real one would show up as a second entry.
  for (const auto& [k, v] : seen[0].headers) headers[base::text::toLower(k)].push_back(v);
  EXPECT_EQ(headers["authorization"],
            std::vector<std::string>{"Basic " + base::crypto::base64Encode(std::string(kDeployUser) + ":" +
                                                                           kDeployPassword)});
  // The remote must see its own name here, not the loopback address that git connected to.
  EXPECT_EQ(headers["host"], std::vector<std::string>{rig.host.hostPort()});
  EXPECT_EQ(headers["git-protocol"], std::vector<std::string>{"version=2"});
  // Uses `contains` because `operator[]` would create the entry it is looking for.
  for (const char* gone : {"x-tolvane-git-lease", "cookie", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto"}) {
    EXPECT_FALSE(headers.contains(gone)) << gone;
  }
  EXPECT_TRUE(recorder.failures().empty());
}

TEST(SessionGitProxy, CredentialRemovedAfterStartAnswers503) {
  GitProxyRig rig;
  replaceUserSnapshot({rig.user("writer", "write", "write")});
  CollectingRecorder recorder;
  auto proxy = rig.start("writer", recorder);
  ASSERT_NE(proxy, nullptr);
  // The proxy is already running at this point. It resolves the credential again for each request,
  // so the removal takes effect without a restart.
  rig.env.set("TOLVANE_GIT_USERNAME", std::nullopt);
  rig.env.set("TOLVANE_GIT_PASSWORD", std::nullopt);

  auto reply = ask(*proxy, "GET", "/" + rig.host.hostPort() + "/Org/Repo.git/info/refs?service=git-upload-pack",
                   proxy->secret());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 503);
  const std::string message = "no Git credentials are configured for " + rig.host.hostPort() + " on this Manager";
  EXPECT_EQ(reply->body, "Tolvane: " + message + "\n");
  // The credential is resolved before anything is forwarded, so the remote hears nothing.
  EXPECT_TRUE(rig.host.requests().empty());
  ASSERT_EQ(recorder.failures().size(), 1u);
  EXPECT_EQ(recorder.failures()[0].Message, message);
  EXPECT_EQ(recorder.failures()[0].Status, 503);
}

TEST(SessionGitProxy, UnreachableRemoteAnswers502AndRecordsNothing) {
  account_testing::loadDefaultRoles();
  testing::TempDir work;
  // A port that was free a moment ago and that nothing listens on now.
  std::string hostPort;
  {
    // Port 0 lets the system choose a free port. The listener is destroyed at the end of this
    // block, which frees the port again.
    auto listener = base::http::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    hostPort = listener->address();
  }
  ScopedEnv env;
  configureGitHost(env, hostPort, "/nonexistent/ca.pem");
  const std::string root = work.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root).has_value());
  // The account is built by hand because the rig would bring up a git host that answers.
  User writer = account("writer", "developer");
  writer.TerminalAccess = "write";
  writer.Repositories.push_back(RepositoryConfig{"https://" + hostPort + "/Org/Repo.git", "main", root, "app",
                                                 ProjectPermissions{7, "read", "read", "write", "none"}});
  replaceUserSnapshot({writer});
  CollectingRecorder recorder;
  auto started = startGitProxy("writer", root, 1, recorder);
  ASSERT_TRUE(started.has_value() && *started != nullptr);
  // Starts capturing after the proxy is up, so the single line expected below can only come from
  // the request.
  LogCapture log;

  auto reply = ask(**started, "GET", "/" + hostPort + "/Org/Repo.git/info/refs?service=git-upload-pack",
                   (*started)->secret());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, "Tolvane: the Git remote could not be reached from this Manager\n");
  // An unreachable remote is neither a refusal by the proxy nor a rejected credential, so it is
  // logged but not recorded.
  EXPECT_TRUE(recorder.failures().empty());
  ASSERT_EQ(log.lines.size(), 1u);
  // Only the start is compared, as the rest is the error text of the failed connection.
  EXPECT_TRUE(log.lines[0].starts_with("git proxy: upstream " + hostPort + " failed for writer: ")) << log.lines[0];
  // There is no rig in this test to clear the snapshot.
  replaceUserSnapshot({});
}

TEST(SessionGitProxy, StartsOnlyWithACredentialAndClosesOnce) {
  account_testing::loadDefaultRoles();
  ScopedEnv env;
  configureGitHost(env, "Git.Example.com", "/nonexistent/ca.pem");
  CollectingRecorder recorder;

  // Neither the account nor the folder has to exist here: starting needs only the credential, and
  // the user's rights are looked up when a request arrives.
  auto proxy = startGitProxy("writer", "/srv/app", 1, recorder);
  ASSERT_TRUE(proxy.has_value() && *proxy != nullptr);
  // The host was configured as "Git.Example.com"; the proxy reports it in lower case.
  EXPECT_EQ((*proxy)->host(), "git.example.com");
  EXPECT_TRUE((*proxy)->address().starts_with("127.0.0.1:"));
  const std::string secret = (*proxy)->secret();
  // 32 random bytes written as two hex digits each.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = startGitProxy("writer", "/srv/app", 1, recorder);
  ASSERT_TRUE(second.has_value() && *second != nullptr);
  EXPECT_NE((*second)->secret(), secret) << "every lease has its own secret";

  // The second `Close` finds the proxy already closed and returns at once, as does the one its
  // destructor makes later.
  const std::string address = (*proxy)->address();
  (*proxy)->Close();
  (*proxy)->Close();
  testing::HttpTestClient client(address);
  EXPECT_FALSE(client.get("/git.example.com/x").has_value()) << "nothing listens after Close";
  EXPECT_TRUE(recorder.failures().empty());

  // Both variables are gone before the next start, so the proxy sees no credential at all, which
  // gives null without a warning.
  env.set("TOLVANE_GIT_PASSWORD", std::nullopt);
  env.set("TOLVANE_GIT_USERNAME", std::nullopt);
  auto none = startGitProxy("writer", "/srv/app", 1, recorder);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr) << "no credential, no proxy";

  // With the username back and the password still missing, the credential is half set, which is
  // the state that warns.
  env.set("TOLVANE_GIT_USERNAME", kDeployUser);
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    auto halfSet = startGitProxy("writer", "/srv/app", 1, recorder);
    ASSERT_TRUE(halfSet.has_value());
    EXPECT_EQ(*halfSet, nullptr) << "a half-set credential starts no proxy";
  }
  // Two starts, one line: the warning is guarded by a flag for the whole process. The check
  // therefore needs this to be the first half-set start in the test program.
  EXPECT_EQ(log.lines, std::vector<std::string>{"git proxy: WARNING no session Git proxy will be started: "
                                                "TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together"});
}

// The remote refusing the credential: the events go to the process store.
class SessionGitProxyRejection : public test::ProcessStoreTest {};

TEST_P(SessionGitProxyRejection, BecomesA403WithTheHintAnEventAndALogLine) {
  GitProxyRig rig;
  replaceUserSnapshot({rig.user("writer", "write", "write")});
  CollectingRecorder recorder;
  auto proxy = rig.start("writer", recorder);
  ASSERT_NE(proxy, nullptr);
  // Only the remote's password changes. The proxy goes on sending the one from the environment,
  // which the host now answers with 401.
  rig.host.setPassword("rotated");
  LogCapture log;

  const std::string target = "/" + rig.host.hostPort() + "/Org/Repo.git/info/refs?service=git-upload-pack";
  // Asked twice to show that every rejection is reported again, unlike the half-set warning.
  for (int i = 0; i < 2; ++i) {
    auto reply = ask(*proxy, "GET", target, proxy->secret());
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 403);
    // The text names the 401 from the remote, although the reply to git itself has status 403.
    const std::string hint = gitAuthFailure{rig.host.hostPort(), 401, false, "", {}}.hint();
    EXPECT_EQ(reply->body, hint + "\n");
    EXPECT_EQ(reply->headers.get("Content-Type"), "text/plain; charset=utf-8");
    // `rejected` clears the reply's headers before it sets its own, so the remote's challenge
    // cannot get through.
    EXPECT_FALSE(reply->headers.has("WWW-Authenticate")) << "git must not ask for a password";
  }
  const auto failures = recorder.failures();
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    EXPECT_FALSE(f.Policy);
    EXPECT_EQ(f.Status, 401);
    EXPECT_EQ(f.Host, rig.host.hostPort());
    // The message stays empty for a rejection by the remote; `hint` builds its text from the host
    // and the status instead.
    EXPECT_EQ(f.Message, "");
    EXPECT_EQ(f.hint(), "[Tolvane] " + rig.host.hostPort() +
                            " rejected the deployment's Git credentials (HTTP 401): the token is expired or revoked, "
                            "or it has no access to this repository. Ask an administrator to update "
                            "TOLVANE_GIT_PASSWORD.");
  }

  auto events = ListOperationsEvents(ctx, *store, OperationsEventFilter{.EventType = "git.auth"});
  ASSERT_TRUE(events.has_value()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  // Both events come from the same request made twice, so the checks below hold whichever is
  // listed first.
  const auto& e = events->front();
  EXPECT_EQ(e.ResourceType, "project");
  // The project ID and name that `GitProxyRig::user` gave the account's repository.
  EXPECT_EQ(e.ResourceID, 7);
  EXPECT_EQ(e.ResourceName, "app");
  EXPECT_EQ(e.Status, "rejected");
  EXPECT_EQ(e.TriggerType, "api");
  EXPECT_EQ(e.Actor, "writer");
  EXPECT_EQ(e.Command, "git (session proxy)");
  EXPECT_EQ(e.Detail, rig.host.hostPort() + " answered HTTP 401 to the deployment credential");

  const std::string line =
      "git proxy: " + rig.host.hostPort() + " rejected the deployment credential for writer (HTTP 401)";
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), line), 2) << ::testing::PrintToString(log.lines);
}

INSTANTIATE_TEST_SUITE_P(SQLite, SessionGitProxyRejection, ::testing::Values(base::sql::Driver::SQLite),
                         test::driverParamName);

// Real git in the environment a lease gives it: every https URL of the host
// goes to the proxy, with the lease header.
struct GitResult {
  // True when git ran and succeeded. When it could not be started, this is false and `output`
  // holds the error text.
  bool ok = false;
  std::string output;
};

GitResult runLeaseGit(const sessionGitProxy& proxy, const std::string& dir, const std::vector<std::string>& args) {
  const char* path = std::getenv("PATH");
  base::exec::Command cmd;
  cmd.path = "git";
  cmd.args = args;
  cmd.dir = dir;
  // The home folder and the system and global settings are shut out, so a developer's own
  // configuration or stored passwords cannot change the result. With prompts off, a missing login
  // fails instead of waiting for input. GIT_CONFIG_COUNT must equal the number of key and value
  // pairs, or git ignores the later ones or fails.
  cmd.env = std::vector<std::string>{
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=/nonexistent",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_AUTHOR_NAME=Dev",
      "GIT_AUTHOR_EMAIL=dev@example.com",
      "GIT_COMMITTER_NAME=Dev",
      "GIT_COMMITTER_EMAIL=dev@example.com",
      "GIT_CONFIG_COUNT=2",
      "GIT_CONFIG_KEY_0=url.http://" + proxy.address() + "/" + proxy.host() + "/.insteadOf",
      "GIT_CONFIG_VALUE_0=https://" + proxy.host() + "/",
      "GIT_CONFIG_KEY_1=http.http://" + proxy.address() + "/.extraHeader",
      "GIT_CONFIG_VALUE_1=X-Tolvane-Git-Lease: " + proxy.secret(),
  };
  base::exec::RunOptions options;
  // Git reports a refused push on its error stream, and the test searches for that text in
  // `output`.
  options.combinedOutput = true;
  auto run = base::exec::run(base::Context::background(), cmd, options);
  if (!run) return {false, run.error().message()};
  return {run->ok(), run->output};
}

TEST(SessionGitProxy, RealGitClonesAndPushesThroughIt) {
  GitProxyRig rig;
  // "reader" has the terminal access that network Git needs, so only the Git right stands between
  // it and a push.
  replaceUserSnapshot({rig.user("writer", "write", "write"), rig.user("reader", "write", "read")});
  CollectingRecorder writerFailures, readerFailures;
  auto writer = rig.start("writer", writerFailures);
  auto reader = rig.start("reader", readerFailures);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  const std::string url = rig.host.url("Org/Repo.git");

  auto clone = runLeaseGit(*writer, rig.work.path(), {"clone", "-q", url, "w"});
  ASSERT_TRUE(clone.ok) << clone.output;
  const std::string w = rig.work.path() + "/w";
  ASSERT_TRUE(base::fsx::writeFile(w + "/change.txt", "from the sandbox\n").has_value());
  // Adding and committing are local and never touch the proxy; only the clone and the push do.
  ASSERT_TRUE(runLeaseGit(*writer, w, {"add", "change.txt"}).ok);
  ASSERT_TRUE(runLeaseGit(*writer, w, {"commit", "-q", "-m", "change"}).ok);
  auto pushed = runLeaseGit(*writer, w, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(pushed.ok) << pushed.output;
  const std::string head = testing::fixtureGitOutput(w, {"rev-parse", "HEAD"});
  // Read directly from the bare repository, so this proves that the commit arrived and not merely
  // that git reported success.
  EXPECT_EQ(testing::fixtureGitOutput(rig.repos.path() + "/Org/Repo.git", {"rev-parse", "main"}), head);
  EXPECT_TRUE(writerFailures.failures().empty());

  // Cloned after the writer's push, so the reader's new commit builds on `head` and could be
  // pushed if the right were there.
  auto readerClone = runLeaseGit(*reader, rig.work.path(), {"clone", "-q", url, "r"});
  ASSERT_TRUE(readerClone.ok) << readerClone.output;
  const std::string r = rig.work.path() + "/r";
  ASSERT_TRUE(base::fsx::writeFile(r + "/more.txt", "more\n").has_value());
  ASSERT_TRUE(runLeaseGit(*reader, r, {"add", "more.txt"}).ok);
  ASSERT_TRUE(runLeaseGit(*reader, r, {"commit", "-q", "-m", "more"}).ok);
  // Git first asks for `info/refs?service=git-receive-pack`. The proxy already counts that as a
  // push and refuses it, so no pack is sent and just one failure is recorded.
  auto refused = runLeaseGit(*reader, r, {"push", "-q", "origin", "main"});
  EXPECT_FALSE(refused.ok);
  // Git shows the body of a failed HTTP answer only when it is plain text, so the user sees this
  // message thanks to the reply's content type.
  EXPECT_NE(refused.output.find("Tolvane: pushing requires Git write access on this project"), std::string::npos)
      << refused.output;
  // The remote's branch still points at the writer's commit.
  EXPECT_EQ(testing::fixtureGitOutput(rig.repos.path() + "/Org/Repo.git", {"rev-parse", "main"}), head);
  ASSERT_EQ(readerFailures.failures().size(), 1u);
  EXPECT_EQ(readerFailures.failures()[0].Message, "pushing requires Git write access on this project");
}

}  // namespace
}  // namespace tolvane
