// The judge of command lines typed into a project terminal: a tokenizer that
// knows quotes but no shell operators, the split into "&&" clauses, the
// command-prefix rules of `terminalCommandRules`, the project sudo rules, the
// re-quoting that leaves a shell nothing to reinterpret, and the recognition
// of lines that pull or push a git repository.
//
// Everything here is a pure function of its inputs and the global rules
// (read without a lock: they are written once at start-up). Errors are plain
// errors whose text is shown to the user unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/user.h"
#include "terminal/terminal_request.h"

namespace tolvane {

// Splits a line into words at blanks and tabs. Single quotes are literal;
// inside double quotes a backslash escapes only `"`, `$`, `\` and the
// backquote (before anything else it stays); outside quotes a backslash
// keeps the next character, whatever it is. Touching quoted and unquoted
// pieces form one word and an empty quoted pair is an empty word. No
// operator is known: `;`, `|`, `&`, `$` are ordinary characters. A blank
// line gives no words. Errors: "multi-line commands are not allowed" (a line
// feed or carriage return outside quotes), "unterminated single quote",
// "unterminated double quote", "trailing backslash".
base::Result<std::vector<std::string>> tokenizeCommand(std::string_view line);

// The clauses between "&&" outside single and double quotes (inside quotes
// nothing is special; outside, a backslash carries the next character),
// untrimmed, empty ones kept: "" gives one empty clause, "a &&" two.
std::vector<std::string> splitTopLevelAnd(std::string_view line);

// The clauses between ";", line feeds, carriage returns, "&&" and "||"
// outside quotes, for intent detection (inside double quotes a backslash
// carries the next character). Untrimmed; the last one always comes back.
std::vector<std::string> splitCommandClauses(std::string_view line);

// True when some allow rule, tokenized (rules that fail or give no words
// are skipped), is a word-by-word prefix of `words`. `deny` is not read.
bool projectTerminalRuleAllowed(std::span<const std::string> words, std::span<const std::string> allow,
                                std::span<const std::string> deny);

// True when the words joined by single blanks begin with a non-empty deny
// rule, as raw text ("rm -r" denies "rm -rf x"). `allow` is not read.
bool commandLineDenied(std::span<const std::string> words, std::span<const std::string> allow,
                       std::span<const std::string> deny);

// Among the options before git's subcommand (`wordsAfterGit` up to its first
// empty or non-"-" word), the first of "-c", "-C" (exactly) or a word
// beginning with "--exec-path", "--git-dir", "--work-tree", "--namespace",
// "--super-prefix" or "--config-env". Empty when there is none.
std::string dangerousGitOption(std::span<const std::string> wordsAfterGit);

// The command that `sudo <wordsAfterSudo>` runs in a project: skips -E, -H,
// -S, -n, "-p VALUE", "-u root", "--user root", "--user=root" and one "--".
// Never returns an empty list. Errors: "sudo requires a project command;
// host elevation requires admin", "sudo requires a project command" (nothing
// after "--"), "sudo -p requires a value", "Project sudo supports only the
// project identity", "Unsupported project sudo option; host elevation
// requires admin".
base::Result<std::vector<std::string>> projectSudoTarget(std::span<const std::string> wordsAfterSudo);

// The line a project terminal may run for `user`: unchanged under terminal
// access "full"; under "read" and "write" every "&&" clause is checked
// against the read-only list or the user's (else the global) rules, the
// git and sudo rules, then rewritten with every word single-quoted, the
// clauses joined by " && ". Errors: the texts above and "Terminal access is
// unavailable", "a command is required", "Terminal read permits only: ...",
// "Command is not permitted by this user's terminal rules", "git option %q
// is not allowed in the project terminal", "Nested sudo is not supported;
// specify the project command directly", "The command after sudo is not
// permitted by this user's terminal rules", "Terminal Read permits only
// read-only Git checks".
base::Result<std::string> validateProjectTerminalLine(std::string_view line, const User& user);

// "pull" or "push" when the words run `git pull` or `git push` (after an
// optional leading "sudo" and git's options before the subcommand), else "".
std::string argvGitSyncIntent(std::span<const std::string> words);

// The intent of the first clause of a line that has one (clauses that fail
// to tokenize are skipped): "git pull | tee log" is a pull.
std::string commandGitSyncIntent(std::string_view line);

// The intent of a terminal request: of its display line when it has one,
// else of the line of "/bin/bash -lc LINE", else of its command and
// arguments.
std::string terminalRequestGitSyncIntent(const TerminalRequest& request);

}  // namespace tolvane
