/*
 * Decides whether a user's terminal command rules permit a docker command given as separate words.
 * Allow rules and deny rules take different paths: an allow rule on Compose is expanded into the
 * Docker operations of its verb, while a deny rule is only rewritten to start with docker. Both
 * paths first split the rule and resolve a leading sudo. Unless the user has full access, the
 * final check wants a match among the allow rules and none among the deny rules.
 */
#include "dockerproxy/docker_rules.h"

#include <span>
#include <string_view>

#include "base/text/strings.h"
#include "dockerproxy/docker_proxy.h"
#include "sandbox/compose_validation.h"
#include "server/init_tables.h"
#include "server/roles.h"
#include "store/permissions.h"
#include "terminal/command_policy.h"

namespace tolvane {

namespace {

// The words of a rule with a leading sudo resolved; empty when the rule is
// dropped.
std::vector<std::string> ruleWords(const std::string& rule) {
  auto words = tokenizeCommand(rule);
  if (!words || words->empty()) return {};
  if ((*words)[0] == "sudo") {
    auto target = projectSudoTarget(std::span<const std::string>(*words).subspan(1));
    if (!target || target->empty()) return {};
    return std::move(*target);
  }
  return std::move(*words);
}

// A table row holds its operations as one comma-separated string, so "ps,network create" would add
// "docker ps" and "docker network create".
void appendRow(std::vector<std::string>& out, std::string_view operations) {
  for (auto op : base::text::split(operations, ",")) out.push_back("docker " + std::string(op));
}

}  // namespace

std::vector<std::string> projectDockerCanonicalRules(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    auto words = ruleWords(rule);
    if (words.empty()) continue;
    // For deny rules this is the whole translation: "docker compose rm" also refuses plain "docker
    // rm", and "docker-compose" alone comes down to bare "docker".
    if (words[0] == "docker-compose") {
      words[0] = "docker";
    } else if (words.size() >= 2 && words[0] == "docker" && words[1] == "compose") {
      words.erase(words.begin() + 1);
    }
    out.push_back(shellJoin(words));
  }
  return out;
}

std::vector<std::string> projectDockerAllowedRules(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    auto words = ruleWords(rule);
    if (words.empty()) continue;
    std::vector<std::string> compose;
    if (words[0] == "docker-compose") {
      compose.assign(words.begin() + 1, words.end());
    } else if (words.size() >= 2 && words[0] == "docker" && words[1] == "compose") {
      compose.assign(words.begin() + 2, words.end());
    } else {
      auto canonical = projectDockerCanonicalRules({rule});
      out.insert(out.end(), canonical.begin(), canonical.end());
      continue;
    }
    std::string verb = projectComposeRuleOperation(compose);
    // Options alone do not narrow a rule: "docker compose -p app" has no verb, so it gets the same
    // rows as bare "docker-compose".
    if (verb.empty()) {
      for (const auto& row : composeVerbDockerOperations) appendRow(out, row.operations);
      continue;
    }
    // These two verbs share the row of "up", so the lookup below must see the replaced name.
    if (verb == "run" || verb == "create") verb = "up";
    for (const auto& row : composeVerbDockerOperations) {
      if (row.verb == verb) appendRow(out, row.operations);
    }
  }
  return out;
}

std::string projectComposeRuleOperation(const std::vector<std::string>& words) {
  static constexpr std::string_view withValue[] = {"-f",        "--file",  "-p",         "--project-name",
                                                   "--project-directory", "--env-file", "--profile",
                                                   "--parallel", "--ansi", "--progress"};
  static constexpr std::string_view withoutValue[] = {"--dry-run", "--all-resources", "--compatibility", "--"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto eq = word.find('=');
    const std::string_view name = std::string_view(word).substr(0, eq);
    bool known = false;
    for (auto o : withoutValue) {
      if (name == o) known = true;
    }
    if (known) continue;
    for (auto o : withValue) {
      if (name == o) known = true;
    }
    if (known) {
      // "-p app" takes two words and "--file=a.yml" only one. A trailing "-p" moves i past the
      // end, and the loop finishes without a verb.
      if (eq == std::string::npos) ++i;
      continue;
    }
    // An option in neither list is returned as if it were the verb; an allow rule holding it then
    // finds no row and permits nothing.
    return word;
  }
  return "";
}

bool projectDockerProxy::rule(const std::vector<std::string>& argv, const User& user) const {
  if (userTerminalAccess(user) == "full") return true;
  const auto& global = globalTerminalCommandRules();
  // A user's own list replaces the global one instead of adding to it, so an empty own list allows
  // nothing.
  const auto& allow = user.TerminalCmdAllow ? *user.TerminalCmdAllow : global.Allow;
  const auto& deny = user.TerminalCmdDeny ? *user.TerminalCmdDeny : global.Deny;
  const auto a = projectDockerAllowedRules(allow);
  const auto d = projectDockerCanonicalRules(deny);
  // The deny rules go in as the allow argument, so a true result means that one of them matches,
  // and that outweighs any allow rule.
  return projectTerminalRuleAllowed(argv, a, {}) && !projectTerminalRuleAllowed(argv, d, {});
}

}  // namespace tolvane
