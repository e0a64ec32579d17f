/*
 * Normalises auto-deploy modes, splits deployment scripts into command lines and decides which of
 * those lines an account may have. A script is checked line by line: first for shell operators,
 * then clause by clause for volume deletion and disruptive commands, and at last as a whole line
 * against the account's terminal rights. That last check asks the project terminal policy and
 * falls back to a table of build tools for write access. An administrators' request takes the same
 * path with a full-access account built on the spot. Reading a stored policy only normalises and
 * splits, without repeating the checks.
 */
#include "autopull/autodeploy_policy.h"

#include <fmt/core.h>

#include "base/text/strings.h"
#include "sandbox/compose_validation.h"
#include "server/roles.h"
#include "store/permissions.h"
#include "terminal/command_policy.h"

namespace tolvane {

namespace text = base::text;

namespace {

constexpr std::string_view kNotPermitted = "command is not permitted by this user's terminal rules";

// Characters and sequences that would make the shell do more than run the
// clauses one after another.
bool hasUnsupportedShellOperator(std::string_view line) {
  // Quoting is not considered, so "echo 'a;b'" is refused too. LF needs no test here because the
  // script has already been split at it.
  for (char c : line) {
    if (c == '\0' || c == '\r' || c == ';' || c == '|' || c == '`' || c == '<' || c == '>') return true;
  }
  return line.find("$(") != std::string_view::npos || line.find("${") != std::string_view::npos;
}

// A row of the build-tool table: the words a custom rebuild may run for a
// Terminal Write account that the terminal policy itself would not admit.
bool isBuildToolCommand(std::span<const std::string> w) {
  if (w.empty()) return false;
  const std::string& first = w[0];
  if (first == "go" || first == "cargo") return w.size() >= 2 && (w[1] == "build" || w[1] == "test");
  if (first == "bun" || first == "npm" || first == "make" || first == "pnpm" || first == "yarn" ||
      first == "composer") {
    return true;
  }
  if (first == "php") return w.size() >= 2 && w[1] == "artisan";
  if (first == "python" || first == "python3" || first == ".venv/bin/python") {
    return w.size() >= 3 && w[1] == "-m" && (w[2] == "pip" || w[2] == "compileall");
  }
  return false;
}

bool beginsWith(std::span<const std::string> words, std::initializer_list<std::string_view> prefix) {
  if (words.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::string_view p : prefix) {
    if (words[i++] != p) return false;
  }
  return true;
}

}  // namespace

std::string normalizeAutoDeployMode(std::string_view mode) {
  std::string m = text::toLower(text::trimSpace(mode));
  if (m.empty()) return "auto";
  if (m == "script") return "custom";
  return m;
}

AutoDeployPolicy autoDeployPolicy(const ProjectRecord& project) {
  AutoDeployPolicy policy;
  policy.enabled = project.AutoDeploy;
  policy.mode = normalizeAutoDeployMode(project.AutoDeployMode);
  // This function has no way to report an error, so an unknown stored mode falls back, while
  // validateAutoDeployAdminRequest refuses the same value.
  if (policy.mode != "auto" && policy.mode != "compose" && policy.mode != "custom") policy.mode = "auto";
  // The script is split in every mode, so a filled list does not mean that the mode is "custom".
  policy.commands = splitAutoDeployCommands(project.AutoDeployScript);
  return policy;
}

std::vector<std::string> splitAutoDeployCommands(std::string_view script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=` the piece after the last LF is visited too; it is empty, and dropped, when the
  // script ends in LF. Once no LF is left, `end` is the size and `start` passes it, which ends the
  // loop: "a\nb" gives pieces at 0 and 2, then `start` is 4.
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view piece = script.substr(start, end - start);
    // A CR that ends the piece belonged to a CR LF pair; any other CR stays
    // in the line, where the operator rule refuses it.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    piece = text::trimSpace(piece);
    if (!piece.empty()) lines.emplace_back(piece);
    start = end + 1;
  }
  return lines;
}

bool autoDeployDeletesDockerVolumes(std::span<const std::string> words) {
  std::vector<std::string> w(words.begin(), words.end());
  if (!w.empty() && w[0] == "sudo") {
    auto target = projectSudoTarget(std::span<const std::string>(w).subspan(1));
    if (!target) return false;
    w = std::move(*target);
  }
  if (w.empty()) return false;
  // Rewritten as two words so that one test below serves both spellings: "docker-compose down -v"
  // becomes "docker compose down -v".
  if (w[0] == "docker-compose") {
    w[0] = "compose";
    w.insert(w.begin(), "docker");
  }
  if (w.size() >= 3 && beginsWith(w, {"docker", "compose", "down"})) {
    for (std::size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "-v" || w[i] == "--volumes") return true;
    }
  }
  // beginsWith proves only two words here, so the size test is what makes w[2] valid.
  return w.size() >= 3 && beginsWith(w, {"docker", "volume"}) && (w[2] == "rm" || w[2] == "prune");
}

base::Result<std::string> validateAutoDeployLineForUser(std::string_view line, const User& user) {
  // The terminal policy has the first say and its form of the line is returned as it is. Its
  // refusal is dropped, so a user reads one of the messages below instead.
  if (auto admitted = validateProjectTerminalLine(line, user)) return std::move(*admitted);
  if (userTerminalAccess(user) != "write") return base::fail("custom rebuilds require Terminal Write or Full access");
  // A personal allow list is complete in itself: the build tools do not add to it, even when the
  // list is present but empty.
  if (user.TerminalCmdAllow.has_value()) return base::fail(std::string(kNotPermitted));

  const terminalCommandRules& global = globalTerminalCommandRules();
  const std::vector<std::string>& deny = user.TerminalCmdDeny ? *user.TerminalCmdDeny : global.Deny;
  std::string rebuilt;
  for (const std::string& clause : splitTopLevelAnd(line)) {
    auto words = tokenizeCommand(text::trimSpace(clause));
    if (!words || words->empty()) return base::fail("invalid command");
    if (!isBuildToolCommand(*words) || commandLineDenied(*words, global.Allow, deny)) {
      return base::fail(std::string(kNotPermitted));
    }
    // The line is put together again from the words that were checked, not copied from the input.
    // One refused clause discards the whole line, including the clauses already rebuilt.
    if (!rebuilt.empty()) rebuilt += " && ";
    for (std::size_t i = 0; i < words->size(); ++i) {
      if (i > 0) rebuilt.push_back(' ');
      rebuilt += shellQuote((*words)[i]);
    }
  }
  return rebuilt;
}

AutoDeployCommandCheck validateAutoDeployCommands(std::string_view script, bool confirmed, const User& user) {
  AutoDeployCommandCheck check;
  if (script.size() > kAutoDeployMaxScriptBytes) {
    check.error = base::Error(fmt::format("custom commands may use at most {} bytes", kAutoDeployMaxScriptBytes));
    return check;
  }
  std::vector<std::string> lines = splitAutoDeployCommands(script);
  if (lines.size() > kAutoDeployMaxCommandLines) {
    check.error = base::Error(fmt::format("custom mode allows at most {} command lines", kAutoDeployMaxCommandLines));
    return check;
  }
  bool disruptive = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Counts from 1 over the lines that are left after blank ones are dropped: in "make\n\nnpm ci;
    // x" the message names command 2.
    const std::size_t n = i + 1;
    const std::string& line = lines[i];
    if (hasUnsupportedShellOperator(line)) {
      check.error = base::Error(fmt::format("custom command {} uses an unsupported shell operator", n));
      return check;
    }
    for (const std::string& clause : splitTopLevelAnd(line)) {
      auto words = tokenizeCommand(text::trimSpace(clause));
      if (!words || words->empty()) {
        check.error = base::Error(fmt::format("custom command {} is invalid", n));
        return check;
      }
      // Returns without looking at `confirmed`, so a confirmation lifts the disruptive mark's
      // refusal below but not this one.
      if (autoDeployDeletesDockerVolumes(*words)) {
        check.error = base::Error(fmt::format(
            "custom command {} would delete Docker volume data; remove -v/--volumes or volume rm/prune", n));
        return check;
      }
      const auto& w = *words;
      // Only marks the script and goes on, so a later line that breaks a rule is reported before a
      // missing confirmation.
      if (w[0] == "rm" || beginsWith(w, {"docker-compose", "down"}) || beginsWith(w, {"docker", "compose", "down"})) {
        disruptive = true;
      }
    }
    // Just the verdict is used; the re-quoted form is dropped and `commands` keeps the lines as
    // entered.
    if (auto ok = validateAutoDeployLineForUser(line, user); !ok) {
      std::string message = fmt::format("custom command {} is not allowed: {}", n, ok.error().message());
      check.error = base::Error::wrap(std::move(message), std::move(ok.error()));
      return check;
    }
  }
  if (disruptive && !confirmed) {
    check.commands = std::move(lines);
    check.disruptive = true;
    check.error = base::Error("confirm the disruptive custom commands before saving");
    return check;
  }
  check.commands = std::move(lines);
  check.disruptive = disruptive;
  return check;
}

base::Result<AutoDeployAdminPolicy> validateAutoDeployAdminRequest(const std::optional<bool>& autoDeploy,
                                                                   std::string_view mode, std::string_view script) {
  AutoDeployAdminPolicy policy;
  if (!autoDeploy.has_value()) return policy;
  policy.Present = true;
  policy.AutoDeploy = *autoDeploy;
  policy.Mode = normalizeAutoDeployMode(mode);
  if (policy.Mode != "auto" && policy.Mode != "compose" && policy.Mode != "custom") {
    return base::fail("auto-deploy mode must be auto, compose, or custom");
  }
  // A built-in full-access administrator: the terminal policy admits every
  // line, so only the script's own rules apply.
  User admin;
  admin.Role = "admin";
  admin.TerminalAccess = "full";
  // Runs in every mode and also with auto-deploy off, so a faulty script is refused even when it
  // would not be used yet.
  auto check = validateAutoDeployCommands(script, true, admin);
  if (check.error) return base::fail(std::move(*check.error));
  policy.Commands = std::move(check.commands);
  // Looks at the split lines, so a script of blanks counts as empty. With auto-deploy off an empty
  // custom script is accepted.
  if (policy.AutoDeploy && policy.Mode == "custom" && policy.Commands.empty()) {
    return base::fail("custom mode requires at least one command");
  }
  return policy;
}

}  // namespace tolvane
