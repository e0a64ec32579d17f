#include "git/git_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "git/git_credentials.h"
#include "git/git_identity.h"
#include "server/env.h"
#include "server/platform.h"
#include "server/server_test_support.h"
#include "support/git_fixtures.h"

namespace tolvane {
namespace {

using Env = std::vector<std::string>;

TEST(GitEnvironment, SensitiveEntriesAreStripped) {
  const Env in{"PATH=/usr/bin",
               "SUDO_PASSWORD=x",
               "SUDO_PASSWORD_HINT=kept",
               "TOLVANE_ROOT_PATH=/srv",
               "QUENDRILL_X=1",
               "tolvane_lower=kept",
               "TOLVANE_",
               "HOME=/root"};
  EXPECT_EQ(stripSensitiveGitEnv(in),
            (Env{"PATH=/usr/bin", "SUDO_PASSWORD_HINT=kept", "tolvane_lower=kept", "HOME=/root"}));
}

TEST(GitEnvironment, ConfigurationEntriesAreNumbered) {
  const std::vector<gitConfigEntry> two{{"a.b", "1"}, {"c.d", "x=y"}};
  const struct {
    std::string name;
    Env in;
    Env want;
  } cases[] = {
      {"fresh",
       {"PATH=/bin"},
       {"PATH=/bin", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1", "GIT_CONFIG_KEY_1=c.d", "GIT_CONFIG_VALUE_1=x=y",
        "GIT_CONFIG_COUNT=2"}},
      {"inherited pairs stay",
       {"GIT_CONFIG_COUNT= 2", "GIT_CONFIG_KEY_0=k0", "GIT_CONFIG_VALUE_0=v0", "GIT_CONFIG_KEY_1=k1",
        "GIT_CONFIG_VALUE_1=v1"},
       {"GIT_CONFIG_KEY_0=k0", "GIT_CONFIG_VALUE_0=v0", "GIT_CONFIG_KEY_1=k1", "GIT_CONFIG_VALUE_1=v1",
        "GIT_CONFIG_KEY_2=a.b", "GIT_CONFIG_VALUE_2=1", "GIT_CONFIG_KEY_3=c.d", "GIT_CONFIG_VALUE_3=x=y",
        "GIT_CONFIG_COUNT=4"}},
      {"bad count starts at 0",
       {"GIT_CONFIG_COUNT=abc", "GIT_CONFIG_KEY_10=ten", "GIT_CONFIG_KEY_1=stale"},
       {"GIT_CONFIG_KEY_10=ten", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1", "GIT_CONFIG_KEY_1=c.d",
        "GIT_CONFIG_VALUE_1=x=y", "GIT_CONFIG_COUNT=2"}},
      {"zero count",
       {"GIT_CONFIG_COUNT=0"},
       {"GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1", "GIT_CONFIG_KEY_1=c.d", "GIT_CONFIG_VALUE_1=x=y",
        "GIT_CONFIG_COUNT=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(appendGitConfigEnv(c.in, two), c.want) << c.name;
  EXPECT_EQ(appendGitConfigEnv({"GIT_CONFIG_COUNT=abc"}, {}), Env{"GIT_CONFIG_COUNT=abc"});
}

TEST(GitEnvironment, SafeDirectories) {
  testing::TempDir d;
  ASSERT_TRUE(base::fsx::mkdirAll(d.path() + "/repo/.git"));
  ASSERT_TRUE(base::fsx::mkdirAll(d.path() + "/linked"));
  d.write("linked/.git", "gitdir: ../repo/.git\n");
  EXPECT_EQ(safeDirectoryEntries(d.path() + "/repo/./"),
            (std::vector<gitConfigEntry>{{"safe.directory", d.path() + "/repo"},
                                         {"safe.directory", d.path() + "/repo/.git"}}));
  EXPECT_EQ(safeDirectoryEntries(d.path() + "/linked"),
            (std::vector<gitConfigEntry>{{"safe.directory", d.path() + "/linked"}}));
  EXPECT_TRUE(safeDirectoryEntries("").empty());
}

TEST(GitEnvironment, SharedRepositoryFollowsTheFilePolicy) {
  struct Case {
    std::string policy;
    std::vector<gitConfigEntry> want;
  } cases[] = {
      {"private", {}},
      {"group", {{"core.sharedRepository", "group"}}},
      {"public", {{"core.sharedRepository", "all"}}},
  };
  for (const auto& k : cases) {
    setRuntimeIdentity(runtimeIdentity{"svc", "svc", 1000, 1001, false, k.policy, "environment"});
    EXPECT_EQ(gitSharedRepositoryEntries(), k.want) << k.policy;
  }
  // Leave the private policy published: it adds nothing to a git child.
  setRuntimeIdentity(runtimeIdentity{"svc", "svc", 1000, 1001, false, "private", "environment"});
}

TEST(GitEnvironment, WhatAGitChildSees) {
  testing::TempDir work;
  testing::runFixtureGit(work.path(), {"init", "-q"});
  testing::RecordingGit git;
  ScopedEnv env;
  env.set("TOLVANE_SYSTEMD_ENV_PATH", work.path() + "/none.env");
  env.set("TOLVANE_SMTP_PASSWORD", "smtp-secret");
  env.set("SUDO_PASSWORD", "sudo-secret");
  env.set("QUENDRILL_ANYTHING", "legacy");
  env.set("tolvane_lower", "kept");
  env.set("GIT_EDITOR", "vim");
  env.set("GIT_ASKPASS", "/usr/bin/ssh-askpass");
  env.set("GIT_CONFIG_COUNT", "1");
  env.set("GIT_CONFIG_KEY_0", "core.abbrev");
  env.set("GIT_CONFIG_VALUE_0", "12");
  env.set("TOLVANE_GIT_AUTHOR_NAME", "Ops Bot");
  env.set("TOLVANE_GIT_AUTHOR_EMAIL", "ops@example.com");
  env.set("TOLVANE_GIT_USERNAME", "deploy-bot");
  env.set("TOLVANE_GIT_PASSWORD", "s3cr3t-token");
  env.set("TOLVANE_GIT_HOST", "git.example.com");
  snapshotGitCredentialFiles();

  auto r = runGitCommand(base::Context::background(), work.path(), {"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, "true");

  const auto vars = git.environment();
  for (const auto& [name, value] : vars) {
    EXPECT_FALSE(name.starts_with("TOLVANE_") || name.starts_with("QUENDRILL_") || name == "SUDO_PASSWORD") << name;
  }
  const std::map<std::string, std::string> want{
      {"tolvane_lower", "kept"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", ""},
      {"SSH_ASKPASS_REQUIRE", "never"},
      {"GIT_EDITOR", "true"},
      {"GIT_MERGE_AUTOEDIT", "no"},
      {"GIT_CONFIG_KEY_0", "core.abbrev"},
      {"GIT_CONFIG_KEY_1", "safe.directory"},
      {"GIT_CONFIG_VALUE_1", work.path()},
      {"GIT_CONFIG_VALUE_2", work.path() + "/.git"},
      {"GIT_CONFIG_KEY_3", "user.name"},
      {"GIT_CONFIG_VALUE_3", "Ops Bot"},
      {"GIT_CONFIG_VALUE_4", "ops@example.com"},
      {"GIT_CONFIG_KEY_5", "http.https://git.example.com/.extraHeader"},
      {"GIT_CONFIG_VALUE_5", "Authorization: Basic " + base::crypto::base64Encode("deploy-bot:s3cr3t-token")},
      {"GIT_ALLOW_PROTOCOL", "https:http:ssh:git"},
      {"GIT_PROTOCOL_FROM_USER", "0"},
      {"GIT_CONFIG_KEY_6", "protocol.allow"},
      {"GIT_CONFIG_VALUE_6", "never"},
      {"GIT_CONFIG_KEY_7", "protocol.https.allow"},
      {"GIT_CONFIG_KEY_10", "protocol.git.allow"},
      {"GIT_CONFIG_VALUE_10", "always"},
      {"GIT_CONFIG_COUNT", "11"},
  };
  for (const auto& [name, value] : want) {
    auto it = vars.find(name);
    EXPECT_TRUE(it != vars.end() && it->second == value)
        << name << " = " << (it != vars.end() ? it->second : "(unset)");
  }
}

// Only https, http, ssh and git reach a git child, whatever the URL and
// whatever the repository's own configuration allows.
TEST(GitEnvironment, OnlyTheNetworkTransportsAreOpen) {
  testing::TempDir d;
  testing::makeBareRepository(d.path() + "/served/app.git", {"main"});
  testing::GitDaemon daemon(d.path() + "/served");
  ASSERT_TRUE(daemon.running());
  const std::string work = d.path() + "/work";
  testing::runFixtureGit(d.path(), {"init", "-q", work});
  // A repository may open transports for itself; none of that may count.
  for (const char* transport : {"file", "ext", "fd"}) {
    testing::runFixtureGit(work, {"config", fmt::format("protocol.{}.allow", transport), "always"});
  }
  testing::runFixtureGit(work, {"config", "protocol.allow", "always"});
  ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", d.path() + "/none.env"}};
  snapshotGitCredentialFiles();

  const struct {
    std::string url;
    bool fetches;
  } cases[] = {
      {daemon.url("app.git"), true},
      {"file://" + d.path() + "/served/app.git", false},
      {d.path() + "/served/app.git", false},
      {"ext::sh -c touch% " + d.path() + "/ran", false},
      {"fd::0", false},
  };
  testing::runFixtureGit(work, {"remote", "add", "origin", daemon.url("app.git")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    testing::runFixtureGit(work, {"remote", "set-url", "origin", c.url});
    auto r = runGitCommand(base::Context::background(), work, {"fetch", "-q", "origin"});
    EXPECT_EQ(r.ok(), c.fetches) << r.output;
    if (!c.fetches) {
      EXPECT_NE(r.output.find("not allowed"), std::string::npos) << r.output;
    }
  }
  EXPECT_FALSE(base::fsx::stat(d.path() + "/ran").has_value());
}

TEST(GitEnvironment, ARotatedTokenReachesTheNextGitChild) {
  testing::TempDir d;
  testing::RecordingGit git;
  ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", d.path() + "/service.env"},
                {"TOLVANE_GIT_USERNAME", std::nullopt},
                {"TOLVANE_GIT_PASSWORD", std::nullopt},
                {"TOLVANE_GIT_HOST", std::nullopt},
                {"TOLVANE_GIT_AUTHOR_NAME", std::nullopt},
                {"TOLVANE_GIT_AUTHOR_EMAIL", std::nullopt},
                {"TOLVANE_ADMIN_EMAIL", std::nullopt},
                {"GIT_CONFIG_COUNT", std::nullopt}};
  d.write("service.env", "TOLVANE_GIT_USERNAME=deploy-bot\nTOLVANE_GIT_PASSWORD=first-token\n");
  loadDotEnv(d.path() + "/service.env");
  snapshotGitCredentialFiles();
  const auto headerSeen = [&git] {
    EXPECT_TRUE(runGitCommand(base::Context::background(), "", {"version"}).ok());
    auto vars = git.environment();
    for (int n = 0; vars.contains("GIT_CONFIG_KEY_" + std::to_string(n)); ++n) {
      const std::string key = vars["GIT_CONFIG_KEY_" + std::to_string(n)];
      if (key.ends_with(".extraHeader")) return key + " " + vars["GIT_CONFIG_VALUE_" + std::to_string(n)];
    }
    return std::string(" ");
  };
  EXPECT_EQ(headerSeen(), "http.https://github.com/.extraHeader Authorization: Basic " +
                              base::crypto::base64Encode("deploy-bot:first-token"));
  d.write("service.env", "TOLVANE_GIT_USERNAME=deploy-bot\nTOLVANE_GIT_PASSWORD=the-second-token\n");
  EXPECT_EQ(headerSeen(), "http.https://github.com/.extraHeader Authorization: Basic " +
                              base::crypto::base64Encode("deploy-bot:the-second-token"));
  d.write("service.env", "TOLVANE_GIT_USERNAME=deploy-bot\n");  // half set: no header at all
  EXPECT_EQ(headerSeen(), " ");
}

TEST(GitRunner, AnEndedContextIsATimeOut) {
  LogCapture log;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto r = runGitCommand(ctx, "", {"version"});
  EXPECT_TRUE(r.timedOut);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "git version timed out");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("exec: git version dir=- status=timeout exit=0 duration=")) << log.lines[0];
}

TEST(GitRunner, FailuresAreExplained) {
  ScopedEnv env{{"TOLVANE_GIT_USERNAME", std::nullopt},
                {"TOLVANE_GIT_PASSWORD", std::nullopt},
                {"TOLVANE_GIT_HOST", std::nullopt},
                {"TOLVANE_SYSTEMD_ENV_PATH", "/nonexistent/tolvane.env"}};
  snapshotGitCredentialFiles();
  const std::vector<std::string> args{"commit", "-m", "x"};
  const base::Error runError("exit status 128");
  const std::string exe = executableInvocation();
  const struct {
    std::string output;
    std::string want;
  } cases[] = {
      {"", "git commit -m x failed: exit status 128"},
      {"fatal: detected dubious ownership in repository",
       "git commit -m x failed: the repository is owned by a different user than the one running this service.\n"
       "Repair ownership with: sudo " +
           exe +
           " -repair-permissions\nOriginal error: fatal: detected dubious ownership "
           "in repository"},
      {"*** Please tell me who you are.\nfatal: unable to auto-detect email address\nindex.lock': File exists",
       "git commit -m x failed: Git commit author identity is not configured. Set TOLVANE_GIT_AUTHOR_NAME and "
       "TOLVANE_GIT_AUTHOR_EMAIL in the service environment. TOLVANE_GIT_USERNAME is the name fallback and "
       "TOLVANE_ADMIN_EMAIL is the email fallback; TOLVANE_GIT_PASSWORD authenticates remotes only and is never used "
       "as commit metadata. Original error: *** Please tell me who you are.\nfatal: unable to auto-detect email "
       "address\nindex.lock': File exists"},
      {"error: insufficient permission for adding an object to repository database .git/objects",
       "git commit -m x failed: Git cannot write this repository's .git/objects database. Repair repository metadata "
       "with: sudo " +
           exe +
           " -repair-permissions. The app already attempted one scoped non-root repair. Original "
           "error: error: insufficient permission for adding an object to repository database .git/objects"},
      {"fatal: could not read Username for 'https://example.com': terminal prompts disabled",
       "git commit -m x failed: this command needs to authenticate to github.com but "
       "TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD are not configured (set both in the service environment; a provider "
       "access token is the password). Original error: fatal: could not read Username for 'https://example.com': "
       "terminal prompts disabled"},
      {"fatal: Unable to create '/r/.git/index.lock': File exists.",
       "git commit -m x failed: another Git process holds a lock on this repository, or a crashed one left a stale "
       "lock file behind. Wait for it to finish, or clear stale locks (POST /api/git/locks/clear). Original error: "
       "fatal: Unable to create '/r/.git/index.lock': File exists."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gitCommandError(args, c.output, 128, {}, false, &runError).message(), c.want);
  }

  env.set("TOLVANE_GIT_USERNAME", "deploy-bot");
  env.set("TOLVANE_GIT_PASSWORD", "s3cr3t-token");
  env.set("TOLVANE_GIT_HOST", "git.example.com");
  EXPECT_EQ(gitCommandError(args,
                            "fatal: could not read Password for 'https://deploy-bot:s3cr3t-token@other.example"
                            "': terminal prompts disabled",
                            128, {}, false, &runError)
                .message(),
            "git commit -m x failed: this command needs to authenticate but the remote's host does not match "
            "TOLVANE_GIT_HOST=git.example.com (the only host the configured TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD "
            "are scoped to). If this remote is on a different host, set TOLVANE_GIT_HOST to match it. Original error: "
            "fatal: could not read Password for 'https://deploy-bot:***@other.example': terminal prompts disabled");
}

TEST(GitRunner, RunLogLine) {
  LogCapture log;
  const std::vector<std::string> args{"status", "--short"};
  const base::Error err("exit status 1");
  logCommand("git", "", args, nullptr, "secret output", 0, std::chrono::microseconds(1'234'567), false);
  logCommand("git", "/srv/app", args, &err, "secret output", 1, std::chrono::microseconds(849'600), false);
  logCommand("git", "/srv/app", args, &err, "", 0, std::chrono::seconds(600), true);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "exec: git status --short dir=- status=ok exit=0 duration=1.235s",
                           "exec: git status --short dir=/srv/app status=error exit=1 duration=850ms",
                           "exec: git status --short dir=/srv/app status=timeout exit=0 duration=10m0s",
                       }));
}

TEST(GitIdentity, FromTheSettings) {
  const struct {
    std::string name, email, username, admin;
    std::string want;  // "name <email>", "none" or the error
  } cases[] = {
      {"Ops Bot", "ops@example.com", "", "", "Ops Bot <ops@example.com>"},
      {"", "", "deploy-bot", "admin@example.com", "deploy-bot <admin@example.com>"},
      {"Ops Bot", "", "", "admin@example.com", "Ops Bot <admin@example.com>"},
      {"", "", "", "admin@example.com", "none"},
      {"", "ops@example.com", "", "",
       "TOLVANE_GIT_AUTHOR_NAME is required when TOLVANE_GIT_AUTHOR_EMAIL is configured"},
      {"Ops Bot", "", "", "",
       "Git author email is missing; set TOLVANE_GIT_AUTHOR_EMAIL (TOLVANE_ADMIN_EMAIL is the fallback)"},
      {"Ops\nBot", "ops@example.com", "", "", "TOLVANE_GIT_AUTHOR_NAME contains a forbidden control character"},
      {"Ops Bot", "ops@@example.com", "", "", "Git author email \"ops@@example.com\" is invalid"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"TOLVANE_GIT_AUTHOR_NAME", c.name},         {"TOLVANE_GIT_AUTHOR_EMAIL", c.email},
                  {"TOLVANE_GIT_USERNAME", c.username},        {"TOLVANE_ADMIN_EMAIL", c.admin},
                  {"QUENDRILL_GIT_AUTHOR_NAME", std::nullopt}, {"QUENDRILL_GIT_AUTHOR_EMAIL", std::nullopt}};
    auto id = configuredGitCommitIdentity();
    const std::string got = !id ? id.error().message() : id->configured ? id->name + " <" + id->email + ">" : "none";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(gitCommitIdentityEntries().size(), id && id->configured ? 2u : 0u) << c.want;
  }
  for (const std::string bad : {"a@b@c", "a b@c", "@c", "a@", "a<b>@c", "a\"@c", "a@c\t", "plain"}) {
    EXPECT_FALSE(validGitAuthorEmail(bad)) << bad;
  }
  EXPECT_TRUE(validGitAuthorEmail("ops+ci@example.com"));
}

TEST(GitIdentity, StartupLine) {
  ScopedEnv env{
      {"TOLVANE_GIT_AUTHOR_NAME", ""}, {"TOLVANE_GIT_AUTHOR_EMAIL", "ops@example.com"}, {"TOLVANE_GIT_USERNAME", ""}};
  LogCapture log;
  logGitCommitIdentity();
  env.set("TOLVANE_GIT_AUTHOR_EMAIL", "");
  logGitCommitIdentity();
  env.set("TOLVANE_GIT_AUTHOR_NAME", "Ops Bot");
  env.set("TOLVANE_GIT_AUTHOR_EMAIL", "ops@example.com");
  logGitCommitIdentity();
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "startup: WARNING Git commit identity configuration is incomplete: TOLVANE_GIT_AUTHOR_NAME is required "
                "when TOLVANE_GIT_AUTHOR_EMAIL is configured",
                "startup: Git commit identity not configured at app level; automated commits require repository or "
                "user Git config",
                "startup: Git commit identity Ops Bot <ops@example.com> available through per-command config",
            }));
}

}  // namespace
}  // namespace tolvane
