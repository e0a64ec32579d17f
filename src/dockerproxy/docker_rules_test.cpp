// Which API calls a user's terminal command rules let through the proxy.
#include "dockerproxy/docker_rules.h"

#include <gtest/gtest.h>

#include "dockerproxy/docker_proxy.h"

namespace tolvane::test {
namespace {

using Words = std::vector<std::string>;

// Runs each case through the proxy's rule check with a fresh user, so translation and matching are
// tested together. A command under "allowed" must pass and one under "refused" must fail with the
// same pair of lists.
TEST(DockerRules, DecideEachCallByTheDockerCommandItStandsFor) {
  struct Case {
    std::string name;
    // For both lists nullopt means that the user has none and the global list applies, while an
    // empty list is the user's own and matches nothing.
    std::optional<Words> allow;
    std::optional<Words> deny;
    std::string access;
    Words allowed;
    Words refused;
  };
  // The deny cases show how the two translations differ. Denying "docker compose rm" becomes
  // "docker rm" and refuses that call, but denying "docker compose down" becomes "docker down", so
  // "docker rm" and "docker network rm" stay allowed.
  const std::vector<Case> cases = {
      {"full access skips the rules", Words{}, Words{"docker"}, "full", {"docker ps", "docker volume rm"}, {}},
      {"default allow list holds docker", std::nullopt, std::nullopt, "write",
       {"docker ps", "docker volume rm", "docker stats"}, {}},
      {"bare docker-compose", Words{"docker-compose"}, std::nullopt, "write",
       {"docker ps", "docker network create", "docker volume rm", "docker exec"},
       {"docker stats", "docker rename", "docker diff"}},
      {"compose with only global options", Words{"docker compose -p app"}, std::nullopt, "write",
       {"docker kill", "docker build"}, {"docker stats"}},
      {"compose up", Words{"docker compose up"}, std::nullopt, "write", {"docker network create", "docker run"},
       {"docker kill", "docker network rm", "docker volume rm"}},
      {"compose run with options", Words{"docker compose -f a.yml --profile web run"}, std::nullopt, "write",
       {"docker run", "docker volume create"}, {"docker kill"}},
      {"compose config", Words{"docker compose config"}, std::nullopt, "write", {}, {"docker ps", "docker"}},
      {"option=value form", Words{"docker compose --file=a.yml logs"}, std::nullopt, "write",
       {"docker logs", "docker ps"}, {"docker stop"}},
      {"sudo resolved", Words{"sudo -n docker ps"}, std::nullopt, "write", {"docker ps"}, {"docker images"}},
      {"sudo as another user dropped", Words{"sudo -u bob docker ps"}, std::nullopt, "write", {}, {"docker ps"}},
      {"network family", Words{"docker network"}, std::nullopt, "write",
       {"docker network ls", "docker network create", "docker network rm"}, {"docker ps"}},
      {"deny compose rm", std::nullopt, Words{"docker compose rm"}, "write", {"docker ps", "docker stop"},
       {"docker rm"}},
      {"deny bare docker-compose", std::nullopt, Words{"docker-compose"}, "write", {}, {"docker ps", "docker"}},
      {"deny compose down matches nothing", std::nullopt, Words{"docker compose down"}, "write",
       {"docker rm", "docker network rm"}, {}},
      {"own empty allow list", Words{}, std::nullopt, "write", {}, {"docker ps"}},
      {"a quote inside a word", Words{"docker \"it's\""}, std::nullopt, "write", {"docker it's"}, {"docker its"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    projectDockerProxy proxy("alice", "/srv/app", 0);
    User u;
    u.Username = "alice";
    u.Role = "developer";
    u.TerminalAccess = c.access;
    u.TerminalCmdAllow = c.allow;
    u.TerminalCmdDeny = c.deny;
    // Splits on single spaces and knows no quoting, so "docker it's" gives the two words docker
    // and it's. At the last word sp is npos, and substr cuts the oversized count at the end of the
    // string.
    auto split = [](const std::string& s) {
      Words out;
      std::size_t from = 0;
      for (;;) {
        const auto sp = s.find(' ', from);
        out.push_back(s.substr(from, sp - from));
        if (sp == std::string::npos) return out;
        from = sp + 1;
      }
    };
    for (const auto& a : c.allowed) EXPECT_TRUE(proxy.rule(split(a), u)) << a;
    for (const auto& r : c.refused) EXPECT_FALSE(proxy.rule(split(r), u)) << r;
  }
}

// Covers the verb search by itself, then the exact text that both translations produce, including
// the quoting.
TEST(DockerRules, FindsTheComposeVerbAfterGlobalOptions) {
  struct Case {
    Words words;
    std::string verb;
  };
  // In the third case "--dry-run" and "--" are skipped alone and "-p" together with "x", which
  // leaves "ps". The joined form "-fcompose.yml" is not in the option lists, so it comes back as
  // the verb itself.
  for (const auto& c : std::vector<Case>{{{"-f", "a.yml", "up"}, "up"},
                                         {{"--file=a.yml", "logs"}, "logs"},
                                         {{"--dry-run", "--", "-p", "x", "ps"}, "ps"},
                                         {{"-fcompose.yml", "up"}, "-fcompose.yml"},
                                         {{"--verbose", "up"}, "--verbose"},
                                         {{"run=x"}, "run=x"},
                                         {{"-p"}, ""},
                                         {{}, ""}}) {
    EXPECT_EQ(projectComposeRuleOperation(c.words), c.verb);
  }
  // Six rules go in and four come out: the unterminated quote cannot be split, and sudo with
  // another user does not resolve. The word it's is written by closing the quote, adding an
  // escaped one and opening it again.
  EXPECT_EQ(projectDockerCanonicalRules({"docker compose logs", "sudo docker ps", "docker-compose -p a up", "\"it's\"",
                                         "'unterminated", "sudo -u bob ls"}),
            (Words{"'docker' 'logs'", "'docker' 'ps'", "'docker' '-p' 'a' 'up'", "'it'\\''s'"}));
  // The Compose rule for "ls" yields an unquoted row from the table, the plain docker rule comes
  // back quoted, and the unknown verb adds nothing.
  EXPECT_EQ(projectDockerAllowedRules({"docker compose ls", "docker ps", "docker compose frobnicate"}),
            (Words{"docker ps", "'docker' 'ps'"}));
}

}  // namespace
}  // namespace tolvane::test
