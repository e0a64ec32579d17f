/*
 * Tests Compose validation with a scripted docker, so each test decides what the render prints and
 * how it exits. The fixture builds one project with a Compose file, points TMPDIR at an empty
 * directory and installs an administrator and a developer. Tests then look at the model or error
 * text and at the call docker recorded. Confined renders need a replacement sandbox engine to be
 * installed first; without one the expected result is the platform's refusal. An empty temporary
 * directory afterwards shows that the render's configuration was removed.
 */
#include "sandbox/compose_validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "base/text/strings.h"
#include "sandbox/sandbox_test_support.h"
#include "sandbox/terminal_project_sandbox.h"
#include "server/server_test_support.h"
#include "store/account_test_support.h"
#include "support/executable.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

using account_testing::account;

// The role is passed on as written, so a test can choose its letter case. The single repository at
// root is what makes files below it count as the user's.
User assigned(std::string name, std::string role, const std::string& root) {
  User u = account(std::move(name), std::move(role));
  u.TerminalAccess = "write";
  u.Repositories.push_back(RepositoryConfig{"", "main", root, "app", ProjectPermissions{1, "write", "write", "write", "write"}});
  return u;
}

// The error code keeps a missing directory from throwing; it gives an empty list instead. An empty
// result therefore means something only if the directory exists, which is why SetUp creates tmp.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class ComposeValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/app";
    ASSERT_TRUE(base::fsx::mkdirAll(root + "/deploy").has_value());
    ASSERT_TRUE(base::fsx::mkdirAll(tmp.path()).has_value());
    file = root + "/deploy/compose.yml";
    // The text only has to exist on disk: the model under test comes from the answer given to
    // renders.
    dir.write("app/deploy/compose.yml", "services: {}\n");
    // "ADMIN" in capitals checks that the administrator role is matched without regard to case.
    replaceUserSnapshot({assigned("root", "ADMIN", root), assigned("dev", "developer", root)});
  }
  // The user snapshot outlives the fixture, so it is emptied to keep these users out of later
  // tests.
  void TearDown() override { replaceUserSnapshot({}); }

  // The render's answer for this file.
  void renders(const std::string& model, int code = 0, const std::string& err = "") {
    // The anchors accept only the exact render command, while the middle lets the directory vary.
    // A confined run matches as well, since the shell has removed the quotes by the time docker
    // sees its arguments.
    docker.on({.pattern = "^compose -f .*compose\\.yml config --format json$",
               .stdoutText = model,
               .stderrText = err,
               .exitCode = code});
  }

  testing::TempDir dir;
  testing::TempDir tmp;
  // Must stay below tmp, because members are built in order and this one needs its path. The two
  // secrets are planted so that a test can show they do not reach docker.
  ScopedEnv env{{"TMPDIR", tmp.path()}, {"TOLVANE_SECRET", "s"}, {"SUDO_PASSWORD", "pw"}};
  testing::FakeDocker docker;
  std::string root, file;
};

TEST_F(ComposeValidationTest, AdministratorsRenderUnconfined) {
  // A privileged service is refused in a confined validation, so its acceptance here shows that
  // the policy was not applied.
  renders(R"({"name":"shop","services":{"web":{"privileged":true}}})");
  auto rootFor = composeProjectRootForValidation("root", file);
  ASSERT_TRUE(rootFor.has_value());
  EXPECT_EQ(*rootFor, "");
  auto model = validateComposeProject(file, *rootFor);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_FALSE(model->Confined);
  EXPECT_EQ(model->Name, "shop");
  EXPECT_EQ(model->Dir, root + "/deploy");
  EXPECT_EQ(model->Stdin(), R"({"name":"shop","services":{"web":{"privileged":true}}})");
  EXPECT_EQ(model->Args({"up", "-d"}), (std::vector<std::string>{"compose", "-f", "-", "--project-directory",
                                                                  root + "/deploy", "-p", "shop", "up", "-d"}));
  auto call = docker.lastCall("config");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->argv, (std::vector<std::string>{"compose", "-f", file, "config", "--format", "json"}));
  EXPECT_EQ(call->dir, root + "/deploy");
  EXPECT_FALSE(call->hasEnv("TOLVANE_SECRET"));
  EXPECT_FALSE(call->hasEnv("SUDO_PASSWORD"));
  // HOME is still present, so the environment was filtered and not simply emptied.
  EXPECT_TRUE(call->hasEnv("HOME"));
}

TEST_F(ComposeValidationTest, RenderFailuresAreRedacted) {
  renders("", 1, "DB_PASSWORD=hunter2 is invalid\nline two");
  auto model = validateComposeProject(file, "");
  ASSERT_FALSE(model.has_value());
  // Everything after the equals sign on the first line is replaced, and the line break becomes a
  // bar, which leaves one line without the password.
  EXPECT_EQ(model.error().message(), "Compose file could not be read: exit status 1: DB_PASSWORD= [redacted] | line two");

  // The failing rule is dropped so that the second render gets the new answer: exit status 0, but
  // output that is not JSON.
  docker.clearRules();
  renders("not json");
  model = validateComposeProject(file, "");
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message(), "Compose file could not be parsed");
}

TEST_F(ComposeValidationTest, ProjectUsersAreRefusedByThePlatform) {
  auto rootFor = composeProjectRootForValidation("dev", file);
  ASSERT_TRUE(rootFor.has_value());
  EXPECT_EQ(*rootFor, root);
  // No replacement engine is installed here, so the render gets as far as asking for a sandbox and
  // is turned down.
  auto model = validateComposeProject(file, *rootFor);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message(),
            "Compose file could not be read: Project terminal requires an OS sandbox; this platform is unsupported");
  // The pattern matches any call, so zero means docker was never started. The configuration
  // directory had already been made by then, so the empty listing covers cleanup after a refusal.
  EXPECT_EQ(docker.countCalls("."), 0);
  EXPECT_TRUE(entriesOf(tmp.path()).empty());

  struct Case {
    std::string user, path, error;
  } refusals[] = {
      {"nobody", file, "user not found"},
      {"dev", dir.path() + "/elsewhere/compose.yml", "Compose file is outside an assigned project"},
  };
  for (const auto& c : refusals) {
    auto got = composeProjectRootForValidation(c.user, c.path);
    ASSERT_FALSE(got.has_value()) << c.user;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(ComposeValidationTest, ConfinedRenderInsideTheSandbox) {
  // Lets confined renders go through to the scripted docker for the rest of this test.
  sandbox_testing::ScopedPassThroughSandbox passThrough(testing::FakeDocker::binDir() + "/docker");
  // An empty error marks a model that must be accepted. In the "first offender" case b is written
  // before a, yet a must be reported, which pins the name order.
  struct Case {
    std::string name, model, error;
  } cases[] = {
      {"an allowed model", R"({"name":"shop","services":{"web":{"image":"nginx"}}})", ""},
      {"privileged", R"({"services":{"web":{"privileged":true}}})",
       "Docker Privileged requires admin host access (service \"web\")"},
      {"the first offender by name", R"({"services":{"b":{"privileged":true},"a":{"pid":"host"}}})",
       "Shared Docker PidMode requires admin host access (service \"a\")"},
      {"no services", R"({"services":{}})", "Compose file declares no services"},
      {"services missing", R"({"name":"x"})", "Compose file declares no services"},
      {"an unreadable service", R"({"services":{"web":[]}})", "service \"web\" could not be read"},
      {"volume driver", R"({"services":{"web":{}},"volumes":{"data":{"driver":"nfs"}}})",
       "Volume \"data\" uses a Docker driver or driver options that require admin host access"},
      {"network subnet", R"({"services":{"web":{}},"networks":{"n":{"ipam":{"config":[{"subnet":"10.9.0.0/16"}]}}}})",
       "Network \"n\": A fixed Docker network subnet requires admin host access"},
      {"a bind mount outside", R"({"services":{"web":{"volumes":[{"type":"bind","source":"/etc"}]}}})",
       "Host bind mounts must stay within the assigned project root; external mounts require admin (service \"web\")"},
  };
  for (const auto& c : cases) {
    // Old rules and calls are cleared so that each case sees its own answer only. After the loop
    // the recorded call is the one from the last case.
    docker.clearRules();
    docker.clearCalls();
    renders(c.model);
    auto model = validateComposeProject(file, root);
    if (c.error.empty()) {
      ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
      EXPECT_TRUE(model->Confined);
    } else {
      ASSERT_FALSE(model.has_value()) << c.name;
      EXPECT_EQ(model.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(entriesOf(tmp.path()).empty()) << c.name;
  }

  // The render ran with exactly the sandbox's environment, its own Docker
  // configuration first on PATH.
  auto call = docker.lastCall("config");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->dir, root + "/deploy");
  const std::string tools = call->env["DOCKER_CONFIG"];
  ASSERT_TRUE(tools.starts_with(tmp.path() + "/tolv-compose-config-")) << tools;
  // The colon makes sure the whole directory is the first entry and not just a prefix of a longer
  // name.
  EXPECT_TRUE(call->env["PATH"].starts_with(tools + ":")) << call->env["PATH"];
  // The expected environment is rebuilt from the directory the call reported. Only names are
  // compared: PATH=/x is cut to PATH.
  projectTerminalRuntime runtime{.tools = tools};
  std::vector<std::string> want;
  for (const auto& e : projectTerminalEnv(root, &runtime)) want.push_back(e.substr(0, e.find('=')));
  // The shell adds what it always sets for its children.
  std::vector<std::string> got;
  for (const auto& n : call->envNames) {
    if (n != "PWD" && n != "SHLVL" && n != "_" && n != "OLDPWD") got.push_back(n);
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Equality works both ways: a variable leaked from the console fails the test just as a missing
  // one does.
  EXPECT_EQ(got, want);

  // A failing confined render cleans up too.
  docker.clearRules();
  // The directory is already filled when docker exits with 1, so this covers cleanup after a
  // failed run.
  renders("", 1, "bad file");
  auto failed = validateComposeProject(file, root);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Compose file could not be read: exit status 1: bad file");
  EXPECT_TRUE(entriesOf(tmp.path()).empty());
}

// A sandbox that shows the render's Docker configuration instead of
// running the line.
class ShowConfigSandbox : public sandbox_testing::PassThroughSandbox {
 public:
  // Ignores the line it is given and prints the configuration followed by a blank and the file's
  // mode. The file has to be read during the run, because it is deleted before the caller gets the
  // result.
  base::Result<SandboxInvocation> invocation(const std::string&, const std::string&, const std::string&, bool, bool,
                                             const projectTerminalRuntime*) const override {
    return SandboxInvocation{"/bin/sh", {"-c", "cat \"$DOCKER_CONFIG/config.json\"; stat -c ' %a' \"$DOCKER_CONFIG/config.json\""}};
  }
};

TEST_F(ComposeValidationTest, IsolatedConfigurationHoldsNoCredentials) {
  sandbox_internal::installProjectSandboxEngine(std::make_shared<ShowConfigSandbox>());
  // The engine is shared by the whole process, so it is reset even when an assertion leaves the
  // test early.
  base::Defer restore([] { sandbox_internal::installProjectSandboxEngine(nullptr); });
  auto r = resolveComposeArguments(root, {"compose", "version"}, root);
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  // The last brace ends the JSON: it splits {...} 600 into the configuration and the mode.
  const auto brace = r.output.rfind('}');
  ASSERT_NE(brace, std::string::npos) << r.output;
  auto config = base::json::parse(r.output.substr(0, brace + 1));
  ASSERT_TRUE(config.has_value()) << r.output;
  const auto* auths = config->find("auths");
  ASSERT_TRUE(auths != nullptr && auths->isObject());
  ASSERT_EQ(auths->size(), 1u);
  EXPECT_EQ(auths->members().front().first, "https://index.docker.io/v1/");
  const auto* plugins = config->find("cliPluginsExtraDirs");
  // Only the type is checked, since the folders listed depend on the machine running the test.
  ASSERT_TRUE(plugins != nullptr && plugins->isArray());
  EXPECT_EQ(base::text::trimSpace(r.output.substr(brace + 1)), "600");
  EXPECT_TRUE(entriesOf(tmp.path()).empty());

  EXPECT_EQ("docker " + shellQuote("a'b"), "docker 'a'\\''b'");
  EXPECT_EQ(shellQuote(""), "''");
}

TEST(ComposeOperationVerb, Table) {
  struct Case {
    std::string op;
    ComposeRequest req;
    std::vector<std::string> args;
  } cases[] = {
      {"up", {}, {"up", "-d"}},
      {"up", {.Rebuild = true}, {"up", "-d", "--build"}},
      {"up", {.RemoveVolumes = true}, {"up", "-d"}},
      {"down", {}, {"down"}},
      {"down", {.RemoveVolumes = true}, {"down", "-v"}},
      {"down", {.Rebuild = true}, {"down"}},
      {"logs", {}, {"logs"}},
      {"status", {}, {"ps"}},
      {"validate", {}, {"config"}},
  };
  // The rows with a flag foreign to their operation, such as down with Rebuild, expect the plain
  // arguments.
  for (const auto& c : cases) {
    auto got = composeOperationVerb(c.op, c.req);
    ASSERT_TRUE(got.has_value()) << c.op;
    EXPECT_EQ(*got, c.args) << c.op;
  }
  // "ps" is what status turns into but is not itself an operation, and "Up" shows that letter case
  // counts.
  for (std::string op : {"restart", "ps", "Up", ""}) {
    auto got = composeOperationVerb(op, {});
    ASSERT_FALSE(got.has_value()) << op;
    EXPECT_EQ(got.error().message(), "Invalid operation");
  }
}

}  // namespace
}  // namespace tolvane
