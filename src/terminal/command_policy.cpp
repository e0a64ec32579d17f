/*
 * Decides whether a terminal line may run, and finds a git pull or push in a command. For the
 * decision, a line is cut at its top-level "&&", each clause is split into words and checked
 * against the user's access and rules, and the line is rebuilt with the words single-quoted, so
 * that a shell takes them as the literal words that were checked. Full access skips all of this
 * and returns the line as it came. The git search is looser: it cuts at more operators, passes
 * over clauses it cannot read and refuses nothing.
 */
#include "terminal/command_policy.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/roles.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

using base::fail;

// With read access the first word of each clause must be in this list, and "git" must also pass
// the subcommand list below. The refusal message shows the names in this order.
constexpr std::array<std::string_view, 10> kReadOnlyCommands = {"pwd", "ls",   "cat", "head", "tail",
                                                                   "stat", "du", "wc",  "find", "git"};
constexpr std::array<std::string_view, 6> kReadOnlyGitSubcommands = {"status",   "log",      "diff",
                                                                        "show", "ls-files", "rev-parse"};
constexpr std::array<std::string_view, 2> kRefusedGitOptionsExact = {"-c", "-C"};
// Compared as prefixes, so that "--git-dir=/x" is caught as well as "--git-dir" followed by a
// separate value.
constexpr std::array<std::string_view, 6> kRefusedGitOptionPrefixes = {
    "--exec-path", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
// Options of git that take the next word as their value, for intent
// detection only.
constexpr std::array<std::string_view, 6> kGitOptionsWithValue = {"-C",          "-c",          "--git-dir",
                                                                     "--work-tree", "--namespace", "--exec-path"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string joinWords(std::span<const std::string> words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// A quote inside the word closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty word becomes '' and so remains an argument.
std::string singleQuote(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The rule's words when it is a word-by-word prefix of `words`.
bool ruleMatches(std::string_view rule, std::span<const std::string> words) {
  auto ruleWords = tokenizeCommand(rule);
  // A rule that cannot be read or has no words matches nothing. The size check must come before
  // the comparison, which reads as many of `words` as the rule has. "docker ps" matches "docker ps
  // -a" but not "docker psx".
  if (!ruleWords || ruleWords->empty() || ruleWords->size() > words.size()) return false;
  return std::equal(ruleWords->begin(), ruleWords->end(), words.begin());
}

// Whether `rule` is itself a sudo rule ("sudo docker", "sudo -n systemctl
// status") that is a prefix of the whole clause.
bool sudoRuleAllows(std::string_view rule, std::span<const std::string> clauseWords) {
  auto ruleWords = tokenizeCommand(rule);
  if (!ruleWords || ruleWords->size() < 2 || (*ruleWords)[0] != "sudo") return false;
  // The rule must name a command after its options; "sudo -n" alone does not, so it cannot open
  // sudo for everything.
  if (!projectSudoTarget(std::span<const std::string>(*ruleWords).subspan(1))) return false;
  if (ruleWords->size() > clauseWords.size()) return false;
  return std::equal(ruleWords->begin(), ruleWords->end(), clauseWords.begin());
}

// Permits the clause when a sudo rule matches it as a whole or an ordinary rule matches the
// command behind sudo. The deny rules are applied to that inner command in both cases: the clause
// itself starts with "sudo", so a deny rule "docker rm" would not match "sudo docker rm x" there.
base::Result<void> checkSudoClause(std::span<const std::string> words, std::span<const std::string> allow,
                                   std::span<const std::string> deny) {
  auto target = projectSudoTarget(words.subspan(1));
  if (!target) return fail(target.error());
  if ((*target)[0] == "sudo") return fail("Nested sudo is not supported; specify the project command directly");
  bool permitted = std::any_of(allow.begin(), allow.end(), [&](const std::string& r) { return sudoRuleAllows(r, words); });
  if (!permitted) permitted = projectTerminalRuleAllowed(*target, allow, deny);
  if (!permitted || commandLineDenied(*target, allow, deny)) {
    return fail("The command after sudo is not permitted by this user's terminal rules");
  }
  return {};
}

}  // namespace

// Splits at blanks and tabs in one pass and expands nothing: "$", "*" and "|" are ordinary
// characters. Quoted and bare pieces that touch form one word, so a"b c"'d' gives "ab cd".
base::Result<std::vector<std::string>> tokenizeCommand(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool open = false;  // a word has begun (possibly empty, from "")
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (c) {
      case ' ':
      case '\t':
        if (open) {
          words.push_back(std::move(cur));
          // A moved-from string has an unspecified value, so it is cleared before the next word
          // begins.
          cur.clear();
          open = false;
        }
        break;
      case '\n':
      case '\r':
        return fail("multi-line commands are not allowed");
      case '\'': {
        const size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return fail("unterminated single quote");
        cur.append(line.substr(i + 1, close - i - 1));
        open = true;
        // Leaves the index on the closing quote; the loop's own step then moves past it.
        i = close;
        break;
      }
      case '"': {
        size_t j = i + 1;
        for (;; ++j) {
          if (j >= line.size()) return fail("unterminated double quote");
          const char d = line[j];
          if (d == '"') break;
          // Inside double quotes a backslash escapes only these four characters. Before another
          // one it stays in the word, so "a\nb" keeps both the backslash and the "n".
          if (d == '\\' && j + 1 < line.size()) {
            const char e = line[j + 1];
            if (e == '"' || e == '$' || e == '\\' || e == '`') {
              cur.push_back(e);
              ++j;
              continue;
            }
          }
          cur.push_back(d);
        }
        open = true;
        i = j;
        break;
      }
      case '\\':
        if (i + 1 >= line.size()) return fail("trailing backslash");
        cur.push_back(line[++i]);
        open = true;
        break;
      default:
        cur.push_back(c);
        open = true;
    }
  }
  if (open) words.push_back(std::move(cur));
  return words;
}

// Keeps quotes and backslashes in the clauses, because `tokenizeCommand` still has to interpret
// them. A leading or trailing "&&" yields an empty clause, which `validateProjectTerminalLine`
// refuses.
std::vector<std::string> splitTopLevelAnd(std::string_view line) {
  std::vector<std::string> clauses;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      cur.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      cur.push_back(c);
    } else if (c == '\\') {
      cur.push_back(c);
      // Copied as a pair, so that an escaped quote opens nothing and an escaped "&" does not count
      // towards a cut.
      if (i + 1 < line.size()) cur.push_back(line[++i]);
    } else if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
      clauses.push_back(std::move(cur));
      cur.clear();
      ++i;
    } else {
      // Other shell operators stay in the clause as plain text and are quoted later: "cat a | wc"
      // passes "a", "|" and "wc" to cat as arguments.
      cur.push_back(c);
    }
  }
  clauses.push_back(std::move(cur));
  return clauses;
}

// Cuts at ";", line breaks, "&&" and "||" outside quotes, leaving a single "|" or "&" in place.
// "git fetch; git pull || echo x" gives three clauses, their surrounding blanks kept.
std::vector<std::string> splitCommandClauses(std::string_view line) {
  std::vector<std::string> clauses;
  std::string cur;
  char quote = 0;
  auto cut = [&] {
    clauses.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      cur.push_back(c);
      if (c == '\'') quote = 0;
      continue;
    }
    if (quote == '"') {
      cur.push_back(c);
      // The character after the backslash is copied with it, so an escaped quote does not end the
      // quoted part.
      if (c == '\\' && i + 1 < line.size()) {
        cur.push_back(line[++i]);
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      quote = c;
      cur.push_back(c);
    } else if (c == ';' || c == '\n' || c == '\r') {
      cut();
    } else if ((c == '&' || c == '|') && next == c) {
      cut();
      ++i;
    } else {
      cur.push_back(c);
    }
  }
  clauses.push_back(std::move(cur));
  return clauses;
}

// Looks at the allow list alone, and an empty list permits nothing. Callers ask
// `commandLineDenied` separately.
bool projectTerminalRuleAllowed(std::span<const std::string> words, std::span<const std::string> allow,
                                std::span<const std::string> /*deny*/) {
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& rule) { return ruleMatches(rule, words); });
}

// Compares plain text, not words as the allow rules do, so the rule "rm" also denies "rmdir x".
// Empty rules are skipped because every text starts with an empty one.
bool commandLineDenied(std::span<const std::string> words, std::span<const std::string> /*allow*/,
                       std::span<const std::string> deny) {
  if (deny.empty()) return false;
  const std::string joined = joinWords(words, " ");
  return std::any_of(deny.begin(), deny.end(),
                     [&](const std::string& rule) { return !rule.empty() && joined.starts_with(rule); });
}

// Returns the first refused option, or an empty string. The search ends at the first word that is
// not an option, so "git log -c" passes while "git -c x log" does not.
std::string dangerousGitOption(std::span<const std::string> wordsAfterGit) {
  for (const std::string& w : wordsAfterGit) {
    if (w.empty() || w[0] != '-') break;
    if (contains(kRefusedGitOptionsExact, w)) return w;
    for (std::string_view prefix : kRefusedGitOptionPrefixes) {
      if (w.starts_with(prefix)) return w;
    }
  }
  return {};
}

// Steps over the accepted sudo options and returns the rest: "-n -u root docker ps" gives "docker
// ps". A successful result has at least one word, which `checkSudoClause` relies on when it reads
// the first.
base::Result<std::vector<std::string>> projectSudoTarget(std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      if (i + 1 == words.size()) return fail("sudo requires a project command");
      return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    }
    if (w == "-E" || w == "-H" || w == "-S" || w == "-n" || w == "--user=root") continue;
    if (w == "-p") {
      if (i + 1 == words.size()) return fail("sudo -p requires a value");
      // Skips the prompt text, which would otherwise be taken for the command.
      ++i;
      continue;
    }
    if (w == "-u" || w == "--user") {
      if (i + 1 == words.size() || words[i + 1] != "root") return fail("Project sudo supports only the project identity");
      ++i;
      continue;
    }
    if (!w.empty() && w[0] == '-') return fail("Unsupported project sudo option; host elevation requires admin");
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  }
  return fail("sudo requires a project command; host elevation requires admin");
}

base::Result<std::string> validateProjectTerminalLine(std::string_view line, const User& user) {
  const std::string access = userTerminalAccess(user);
  if (access == "none") return fail("Terminal access is unavailable");
  if (access == "full") return std::string(line);

  const terminalCommandRules& global = globalTerminalCommandRules();
  // A list set on the user replaces the global one instead of adding to it, and allow and deny are
  // chosen independently. An own list that is empty still counts as set.
  std::span<const std::string> allow = user.TerminalCmdAllow ? *user.TerminalCmdAllow : global.Allow;
  std::span<const std::string> deny = user.TerminalCmdDeny ? *user.TerminalCmdDeny : global.Deny;
  const bool read = access == "read";
  const bool write = access == "write";

  std::string out;
  const std::vector<std::string> clauses = splitTopLevelAnd(line);
  for (size_t c = 0; c < clauses.size(); ++c) {
    auto tokens = tokenizeCommand(clauses[c]);
    if (!tokens) return fail(tokens.error());
    const std::vector<std::string>& words = *tokens;
    if (words.empty()) return fail("a command is required");
    const std::span<const std::string> all(words);

    if (read && !contains(kReadOnlyCommands, words[0])) {
      std::string list;
      for (std::string_view cmd : kReadOnlyCommands) {
        if (!list.empty()) list += ", ";
        list += cmd;
      }
      return fail(fmt::format("Terminal {} permits only: {}", access, list));
    }
    // Allow and deny rules apply to write access only; the whole clause must match an allow rule
    // and no deny rule.
    if (write && (!projectTerminalRuleAllowed(all, allow, deny) || commandLineDenied(all, allow, deny))) {
      return fail("Command is not permitted by this user's terminal rules");
    }
    if (words[0] == "git") {
      // Applies to read and write access alike, even where an allow rule names the option.
      if (std::string option = dangerousGitOption(all.subspan(1)); !option.empty()) {
        return fail(fmt::format("git option {} is not allowed in the project terminal", base::text::quote(option)));
      }
    }
    // A second check on top of the rules above. With the allow rules "sudo" and "docker ps", "sudo
    // docker ps -a" passes both, while "sudo reboot" passes the first and is refused here.
    if (words[0] == "sudo" && write) {
      if (auto ok = checkSudoClause(all, allow, deny); !ok) return fail(ok.error());
    }
    // The subcommand must be the second word, so "git --no-pager log" is refused although "log" is
    // in the list.
    if (words[0] == "git" && read && (words.size() < 2 || !contains(kReadOnlyGitSubcommands, words[1]))) {
      return fail("Terminal Read permits only read-only Git checks");
    }

    // Reached only by clauses that passed every check above. The line ls "my dir" && pwd becomes
    // 'ls' 'my dir' && 'pwd'.
    if (c > 0) out += " && ";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += singleQuote(words[i]);
    }
  }
  return out;
}

std::string argvGitSyncIntent(std::span<const std::string> words) {
  if (!words.empty() && words[0] == "sudo") words = words.subspan(1);
  if (words.size() < 2 || words[0] != "git") return {};
  size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (contains(kGitOptionsWithValue, w)) {
      // Skips the option and its value: in "git -C repo pull" the index goes from 1 to 3, at
      // "pull". It can pass the end when the value is missing, so the bound is checked again after
      // the loop.
      i += 2;
    } else if (w.starts_with('-')) {
      ++i;
    } else {
      break;
    }
  }
  if (i < words.size() && (words[i] == "pull" || words[i] == "push")) return words[i];
  return {};
}

// The first intent found wins: "cd app && git pull; git push" gives "pull". A clause that cannot
// be split is passed over, so the later ones are still searched.
std::string commandGitSyncIntent(std::string_view line) {
  for (const std::string& clause : splitCommandClauses(line)) {
    auto words = tokenizeCommand(base::text::trimSpace(clause));
    if (!words) continue;
    if (std::string intent = argvGitSyncIntent(*words); !intent.empty()) return intent;
  }
  return {};
}

// Prefers the display text when there is one, then the script given to "/bin/bash -lc", which has
// to be split into clauses. Otherwise the command and its arguments are already separate words and
// are examined directly.
std::string terminalRequestGitSyncIntent(const TerminalRequest& request) {
  if (!request.display.empty()) return commandGitSyncIntent(request.display);
  if (request.Command == "/bin/bash" && request.Args.size() >= 2 && request.Args[0] == "-lc") {
    return commandGitSyncIntent(request.Args[1]);
  }
  std::vector<std::string> words;
  words.reserve(request.Args.size() + 1);
  words.push_back(request.Command);
  words.insert(words.end(), request.Args.begin(), request.Args.end());
  return argvGitSyncIntent(words);
}

}  // namespace tolvane
