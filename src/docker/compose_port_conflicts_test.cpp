// Cross-project port clashes over real project folders: Compose is down
// (every fake-docker call fails), so other projects' ports come from their
// files.
#include "docker/compose_port_conflicts.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "docker/compose_inspection.h"
#include "support/executable.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

using Use = ComposePortConflictUse;

// A pair {"app", "8080:80"} gives service "app" with the ports list ["8080:80"]. Service names
// within one call must differ, as each becomes a mapping key.
std::string yamlOf(const std::vector<std::pair<std::string, std::string>>& ports) {
  std::string y = "services:\n";
  for (const auto& [service, port] : ports) y += "  " + service + ":\n    ports: [\"" + port + "\"]\n";
  return y;
}

TEST(ComposePortConflicts, ScanOfTheUsersProjects) {
  testing::FakeDocker docker;
  docker.on({.exitCode = 1});
  struct Project {
    std::string name, folder, yaml;  // folder "" = the name
  };
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> current;  // service, short port
    std::vector<Project> others;
    std::vector<ComposePortConflict> want;
    // False only for the case with broken YAML: gamma cannot be read, but the clash with beta must
    // still be reported.
    bool complete = true;
  } cases[] = {
      {"same port, no host",
       {{"web", "8080:80"}},
       {{"beta", "", yamlOf({{"app", "8080:3000"}})}},
       {{8080, "tcp", {Use{"alpha", "compose.yml", "web", 80, ""}, Use{"beta", "compose.yml", "app", 3000, ""}}}}},
      {"two loopback addresses", {{"web", "127.0.0.1:8080:80"}}, {{"beta", "", yamlOf({{"app", "127.0.0.2:8080:80"}})}},
       {}},
      {"loopback against every address",
       {{"web", "127.0.0.1:8080:80"}},
       {{"beta", "", yamlOf({{"app", "0.0.0.0:8080:80"}})}, {"gamma", "", yamlOf({{"api", "[::]:8080:80"}})}},
       {{8080, "tcp",
         {Use{"alpha", "compose.yml", "web", 80, "127.0.0.1"}, Use{"beta", "compose.yml", "app", 80, "0.0.0.0"},
          Use{"gamma", "compose.yml", "api", 80, "::"}}}}},
      {"tcp against udp", {{"web", "8080:80"}}, {{"beta", "", yamlOf({{"app", "8080:80/udp"}})}}, {}},
      {"a clash among others only",
       {{"web", "8081:80"}},
       {{"beta", "", yamlOf({{"app", "9000:80"}})}, {"gamma", "", yamlOf({{"api", "9000:80"}})}},
       {}},
      {"a chain through a wildcard",
       {{"web", "127.0.0.1:8080:80"}},
       {{"beta", "", yamlOf({{"app", "8080:80"}})}, {"gamma", "", yamlOf({{"api", "10.0.0.5:8080:80"}})}},
       {{8080, "tcp",
         {Use{"alpha", "compose.yml", "web", 80, "127.0.0.1"}, Use{"beta", "compose.yml", "app", 80, ""},
          Use{"gamma", "compose.yml", "api", 80, "10.0.0.5"}}}}},
      {"two services of the current project",
       {{"db", "5432:5432"}, {"replica", "5432:5433"}},
       {},
       {{5432, "tcp", {Use{"alpha", "compose.yml", "db", 5432, ""}, Use{"alpha", "compose.yml", "replica", 5433, ""}}}}},
      {"one folder assigned twice",
       {{"web", "8080:80"}},
       {{"beta", "", yamlOf({{"app", "8080:80"}})}, {"beta again", "beta", ""}},
       {{8080, "tcp", {Use{"alpha", "compose.yml", "web", 80, ""}, Use{"beta", "compose.yml", "app", 80, ""}}}}},
      {"an unreadable project",
       {{"web", "8080:80"}},
       {{"beta", "", yamlOf({{"app", "8080:80"}})}, {"gamma", "", "services: [\n"}},
       {{8080, "tcp", {Use{"alpha", "compose.yml", "web", 80, ""}, Use{"beta", "compose.yml", "app", 80, ""}}}},
       false},
      {"published port 0", {{"web", "80"}}, {{"beta", "", yamlOf({{"app", "80"}})}}, {}},
  };
  for (const auto& c : cases) {
    // The configuration cache outlives a case, so it is emptied before each one to keep earlier
    // results out.
    clearComposeConfigCache();
    testing::TempDir tmp;
    User user;
    user.Username = "root";
    // The scan passes over projects without Docker read, so the cases rely on this user having it
    // on every assigned folder.
    user.Role = "admin";
    user.Enabled = true;
    auto assign = [&](const std::string& name, const std::string& folder) {
      user.Repositories.push_back(RepositoryConfig{"", "main", tmp.path() + "/" + folder, name, {}});
    };
    ASSERT_TRUE(base::fsx::mkdirAll(tmp.path() + "/alpha").has_value());
    // The file on disk lists no services, so alpha's expected bindings can only come from the
    // `current` argument.
    tmp.write("alpha/compose.yml", "services: {}\n");
    assign("alpha", "alpha");
    for (const auto& p : c.others) {
      const std::string folder = p.folder.empty() ? p.name : p.folder;
      // An entry without YAML only assigns a folder: "beta again" points at the one already
      // written for beta, and its binding must not be counted twice.
      if (!p.yaml.empty()) {
        ASSERT_TRUE(base::fsx::mkdirAll(tmp.path() + "/" + folder).has_value());
        tmp.write(folder + "/compose.yml", p.yaml);
      }
      assign(p.name, folder);
    }
    // `resolveComposeFile` is handed just the user name, so the same user is also placed in the
    // shared snapshot.
    replaceUserSnapshot({user});
    std::vector<ComposeServicePort> current;
    for (const auto& [service, port] : c.current) {
      // The parser returns a list, so one short port may add several entries.
      for (auto& p : parseComposeShortPort(service, port)) current.push_back(p);
    }
    auto [conflicts, complete] = detectProjectComposePortConflicts(base::Context::background(), "root",
                                                                   tmp.path() + "/alpha", "compose.yml", user, current);
    // The comparison is order-sensitive and thus also checks the sorting of clashes and uses.
    EXPECT_EQ(conflicts, c.want) << c.what;
    EXPECT_EQ(complete, c.complete) << c.what;
  }
  // The snapshot and the cache are shared state; both are reset so that later tests start without
  // this user.
  replaceUserSnapshot({});
  clearComposeConfigCache();
}

TEST(ComposePortConflicts, HostBindings) {
  // " * " proves that blanks are trimmed before the wildcard test, "[::]" that brackets are
  // removed before it.
  for (const char* every : {"", " * ", "0.0.0.0", "::", "[::]"}) EXPECT_EQ(normalizedComposeHostBinding(every), "*");
  EXPECT_EQ(normalizedComposeHostBinding(" [FE80::1] "), "fe80::1");
  EXPECT_TRUE(composeHostBindingsOverlap("127.0.0.1", "0.0.0.0"));
  EXPECT_TRUE(composeHostBindingsOverlap("::1", "[::1]"));
  EXPECT_FALSE(composeHostBindingsOverlap("127.0.0.1", "127.0.0.2"));
  composePortConflictCandidate c{{"p", "compose.yml", "web", 80, "[::]"}, "/srv/p"};
  // The explicit length is needed because the plain constructor would stop at the first NUL. The
  // parts are 6 + 1 + 3 + 1 + 2 + 1 + 1 = 15 characters. In "\080" the escape ends after the 0, as
  // 8 is no octal digit, leaving NUL and then "80".
  EXPECT_EQ(composePortCandidateKey(c), std::string("/srv/p\0web\080\0*", 15));
}

}  // namespace
}  // namespace tolvane
