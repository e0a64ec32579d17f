#include "sandbox/terminal_project_sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "sandbox/sandbox_test_support.h"
#include "server/platform.h"
#include "server/server_test_support.h"
#include "support/executable.h"

namespace tolvane {
namespace {

// Keeps the order and any repeats, so a comparison of names also checks the position of each
// variable.
std::vector<std::string> names(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) out.push_back(e.substr(0, e.find('=')));
  return out;
}

std::string valueOf(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
  }
  // A marker rather than an empty string, so a variable that is missing can be told from one set
  // to nothing.
  return "<unset>";
}

// Compares the full list of names for four runtimes, then the values that depend on the root or
// the lease.
TEST(ProjectTerminalEnv, MembersInTheirOrder) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  // The .git directory is made so that the root looks like a repository; the second safe directory
  // expected below is that path.
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/.git").has_value());
  // The alias leads to the same root, so its row must give the same HOME, TMPDIR and safe
  // directories as the direct path.
  ASSERT_EQ(::symlink(root.c_str(), (dir.path() + "/alias").c_str()), 0);
  auto resolved = base::fsx::evalSymlinks(root);
  ASSERT_TRUE(resolved.has_value());
  const std::vector<std::string> fixed = {"HOME",          "TMPDIR",           "LANG",
                                          "TERM",          "GIT_CONFIG_NOSYSTEM", "GIT_ATTR_NOSYSTEM",
                                          "GIT_CONFIG_GLOBAL", "GIT_PAGER",       "GIT_TERMINAL_PROMPT",
                                          "GIT_OPTIONAL_LOCKS"};
  // Two entries, numbered 0 and 1: the root and its .git directory. Whatever the runtime adds is
  // numbered from 2.
  const std::vector<std::string> safeDirs = {"GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_1",
                                             "GIT_CONFIG_VALUE_1"};
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  // State and socket stay empty, so DOCKER_CONFIG is expected without BUILDX_CONFIG and
  // DOCKER_HOST.
  projectTerminalRuntime toolsOnly{.tools = "/tmp/tools"};
  projectTerminalRuntime full{.tools = "/tmp/tools",
                              .state = "/tmp/tools/state",
                              .socket = "/tmp/tools/docker.sock",
                              .gitProxy = "127.0.0.1:4321",
                              .gitSecret = std::string(64, 'a'),
                              .gitHost = "git.example.com"};
  struct Case {
    std::string name;
    std::string root;
    const projectTerminalRuntime* runtime;
    std::vector<std::string> names;
  } cases[] = {
      {"no runtime", root, nullptr, concat({fixed, safeDirs, {"GIT_CONFIG_COUNT", "PATH"}})},
      {"root through a link", dir.path() + "/alias", nullptr, concat({fixed, safeDirs, {"GIT_CONFIG_COUNT", "PATH"}})},
      {"tools only", root, &toolsOnly, concat({fixed, {"DOCKER_CONFIG"}, safeDirs, {"GIT_CONFIG_COUNT", "PATH"}})},
      {"a full lease", root, &full,
       concat({fixed,
               {"DOCKER_CONFIG", "BUILDX_CONFIG", "DOCKER_HOST"},
               safeDirs,
               {"GIT_CONFIG_KEY_2", "GIT_CONFIG_VALUE_2", "GIT_CONFIG_KEY_3", "GIT_CONFIG_VALUE_3", "GIT_CONFIG_COUNT",
                "PATH"}})},
  };
  for (const auto& c : cases) {
    const auto env = projectTerminalEnv(c.root, c.runtime);
    // An exact match, so a variable leaking in from the console's own environment would fail this
    // line.
    EXPECT_EQ(names(env), c.names) << c.name;
    EXPECT_EQ(valueOf(env, "HOME"), *resolved) << c.name;
    EXPECT_EQ(valueOf(env, "TMPDIR"), *resolved) << c.name;
    EXPECT_EQ(valueOf(env, "GIT_CONFIG_VALUE_0"), *resolved) << c.name;
    EXPECT_EQ(valueOf(env, "GIT_CONFIG_VALUE_1"), *resolved + "/.git") << c.name;
    const std::string path = valueOf(env, "PATH");
    if (c.runtime != nullptr) {
      // The tools directory comes ahead of the unchanged search path; it is not merged into it or
      // resolved.
      EXPECT_EQ(path, "/tmp/tools:" + trustedTerminalPath()) << c.name;
      EXPECT_EQ(valueOf(env, "DOCKER_CONFIG"), "/tmp/tools") << c.name;
    } else {
      EXPECT_EQ(path, trustedTerminalPath()) << c.name;
    }
  }
  const auto env = projectTerminalEnv(root, &full);
  EXPECT_EQ(valueOf(env, "BUILDX_CONFIG"), "/tmp/tools/state/buildx");
  EXPECT_EQ(valueOf(env, "DOCKER_HOST"), "unix:///tmp/tools/docker.sock");
  EXPECT_EQ(valueOf(env, "GIT_CONFIG_KEY_2"), "url.http://127.0.0.1:4321/git.example.com/.insteadOf");
  EXPECT_EQ(valueOf(env, "GIT_CONFIG_VALUE_2"), "https://git.example.com/");
  EXPECT_EQ(valueOf(env, "GIT_CONFIG_KEY_3"), "http.http://127.0.0.1:4321/.extraHeader");
  EXPECT_EQ(valueOf(env, "GIT_CONFIG_VALUE_3"), "X-Tolvane-Git-Lease: " + std::string(64, 'a'));
  // Two safe directories plus the proxy's rewrite and header make 4; the shared-repository mode
  // adds no entry in this setup.
  EXPECT_EQ(valueOf(env, "GIT_CONFIG_COUNT"), "4");
}

// The PATH given here mixes the cases: an empty element, a relative one, a repeat, a link to a
// directory already listed and a directory that does not exist. Only the temporary tools directory
// and /missing/bin may be added to the fixed ones.
TEST(TrustedTerminalPath, FixedDirectoriesFirstEachOnce) {
  testing::TempDir dir;
  ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + "/tools").has_value());
  ASSERT_EQ(::symlink("/usr/bin", (dir.path() + "/usrbin").c_str()), 0);
  // Falls back to the path as written, as the code under test does, so fixed directories missing
  // on this machine are still expected.
  auto resolve = [](const std::string& p) {
    auto r = base::fsx::evalSymlinks(p);
    return r ? *r : p;
  };
  ScopedEnv env{{"PATH", dir.path() + "/tools::relative:/usr/bin:" + dir.path() + "/usrbin:" + dir.path() +
                             "/tools:/missing/bin"}};
  std::vector<std::string> want;
  for (std::string d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    d = resolve(d);
    // Needed because fixed directories may be links to one another: where /bin resolves to
    // /usr/bin, it is expected once.
    if (std::find(want.begin(), want.end(), d) == want.end()) want.push_back(d);
  }
  // Listed twice in PATH but expected once, at its first position. The link usrbin adds nothing,
  // since it resolves to the /usr/bin already present.
  want.push_back(resolve(dir.path() + "/tools"));
  want.push_back("/missing/bin");
  std::string joined;
  for (const auto& w : want) joined += (joined.empty() ? "" : ":") + w;
  EXPECT_EQ(trustedTerminalPath(), joined);
}

TEST(ProjectSandboxInvocation, PathChecksThenTheEngine) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
  // Written as a path below the root, but it resolves to /tmp; a check on the text alone would let
  // it through.
  ASSERT_EQ(::symlink("/tmp", (root + "/escape").c_str()), 0);
  struct Case {
    std::string root, workDir, err;
  } cases[] = {
      {dir.path() + "/missing", root, "project directory is unavailable"},
      {root, dir.path(), "working directory is outside the assigned project"},
      {root, root + "/escape", "working directory is outside the assigned project"},
      {root, root, std::string(kProjectSandboxUnsupported)},
      {root, root + "/src", std::string(kProjectSandboxUnsupported)},
  };
  for (const auto& c : cases) {
    auto got = projectSandboxInvocation(c.root, c.workDir, "ls", true);
    ASSERT_FALSE(got.has_value()) << c.workDir;
    EXPECT_EQ(got.error().message(), c.err) << c.workDir;
  }
  // Asks for read-only access, unlike the table: the platform refuses that as well, and with the
  // same kind of error.
  EXPECT_TRUE(projectSandboxInvocation(root, root, "ls", false).error().isOrWraps(errUnsupportedPlatform));

  // The test stand-in runs the formed line as given, umask first.
  sandbox_testing::ScopedPassThroughSandbox passThrough;
  auto granted = projectSandboxInvocation(root, root + "/src", "pwd", false);
  ASSERT_TRUE(granted.has_value()) << granted.error().message();
  EXPECT_EQ(granted->program, "/bin/sh");
  // The engine receives the line with the umask already in front, so it must not add one of its
  // own.
  EXPECT_EQ(granted->args, (std::vector<std::string>{"-c", sandboxShellLine("pwd")}));
  EXPECT_EQ(sandboxShellLine("pwd"), "umask " + currentFilePolicy().UmaskString() + "; pwd");
  EXPECT_EQ(currentFilePolicy().UmaskString().size(), 4u);
  auto stillChecked = projectSandboxInvocation(root, dir.path(), "pwd", false);
  ASSERT_FALSE(stillChecked.has_value());
  EXPECT_EQ(stillChecked.error().message(), "working directory is outside the assigned project");
}

// The summary rows go from the strongest condition to the weakest: an unsupported platform
// overrides even an available engine, then availability with or without the probing account, then
// a failure with or without detail.
TEST(SandboxAvailability, SummaryAndProbe) {
  struct Case {
    sandboxAvailability a;
    std::string summary;
  } cases[] = {
      {{.Available = true, .Engine = "bwrap", .PlatformUnsupported = true, .ProbedAs = "svc", .Detail = "x"},
       "unavailable on this platform (non-admin terminals are blocked)"},
      {{.Available = true, .Engine = "bwrap", .ProbedAs = "svc"}, "available (bwrap verified as svc)"},
      {{.Available = true, .Engine = "bwrap"}, "available (bwrap verified)"},
      {{.Detail = "no user namespaces"}, "unavailable: no user namespaces"},
      {{}, "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Summary(), c.summary);
  const std::string remedy = sandboxAvailability{}.Remedy();
  // Only the start and end of the advice are compared; the command between them is left open.
  EXPECT_TRUE(remedy.starts_with("Non-admin project terminals stay blocked until the sandbox works. Run: sudo "))
      << remedy;
  EXPECT_TRUE(remedy.ends_with(
      " -service=provision (installs bubblewrap and, where needed, an AppArmor profile allowing user namespaces)"))
      << remedy;

  // Runs under the refusing engine, which answers without looking at the identity, so an empty one
  // will do.
  const auto probed = probeProjectSandbox(base::Context::background(), runtimeIdentity{});
  EXPECT_TRUE(probed.PlatformUnsupported);
  EXPECT_FALSE(probed.Available);
}

}  // namespace
}  // namespace tolvane
