/*
 * Runs docker as a child process under a time limit and turns what happened into one result with
 * output, exit status and error. The two wrappers only work out arguments, directory and input;
 * both end in the same runner. On failure the runner builds its error from the redacted error
 * output, then the redacted standard output, then the error of the run itself. The two redaction
 * forms share one helper that handles a single line: one form keeps the line structure, the other
 * folds everything into a short summary.
 */
#include "sandbox/compose_command.h"

#include <fmt/core.h>

#include <array>

#include "base/exec/exec.h"
#include "base/path/path.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "git/git_exec.h"
#include "sandbox/compose_validation.h"

namespace tolvane {
namespace {

constexpr auto kDefaultComposeTimeout = std::chrono::seconds(30);
// Counts the bytes before the "…", which adds three more in UTF-8, so a cut summary is 403 bytes
// long.
constexpr size_t kSummaryBytes = 400;

// Entries have to be lower case, because they are looked up in the lower-cased copy of the line;
// one with a capital would never match.
constexpr std::array<std::string_view, 10> kSecretMarkers = {
    "password", "passwd", "secret", "token", "api_key", "apikey", "access_key", "private_key", "credential",
    "authorization"};

// Appends `line` redacted: the first marker with a separator after it
// decides. `lower` is the line in ASCII lower case (markers are ASCII, so
// offsets agree with the line's).
void appendRedactedLine(std::string& out, std::string_view line, std::string_view lower) {
  // Without a separator no marker can settle the line: the common case.
  if (line.find_first_of("=:") == std::string_view::npos) {
    out.append(line);
    return;
  }
  for (std::string_view marker : kSecretMarkers) {
    const size_t at = lower.find(marker);
    if (at == std::string_view::npos) continue;
    // The search starts at the marker, so separators before it do not count: in "url=a api_key:
    // k=v" it finds the colon, and the line becomes "url=a api_key: [redacted]".
    const size_t sep = line.find_first_of("=:", at);
    if (sep == std::string_view::npos) continue;
    // With only blanks after the separator there is no value to replace, and the line stays as it
    // is instead of suggesting that something was hidden.
    if (base::text::trimSpace(line.substr(sep + 1)).empty()) {
      out.append(line);
    } else {
      out.append(line.substr(0, sep + 1));
      out.append(" [redacted]");
    }
    return;
  }
  out.append(line);
}

}  // namespace

std::string redactComposeTerminalOutput(std::string_view text) {
  text = base::text::trimSpace(text);
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  std::string lower;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    lower.assign(line);
    for (char& c : lower) c = base::text::lowerASCII(c);
    appendRedactedLine(out, line, lower);
    // Leaving before the line feed is added means the result never gains one at its end.
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string redactComposeOutput(std::string_view text) {
  text = base::text::trimSpace(text);
  // Line by line, the terminal redaction and then the folding into one
  // line, which stops once the summary is full: a failure that printed
  // megabytes costs no more than its first lines.
  std::string out;
  std::string line;
  std::string lower;
  size_t start = 0;
  bool first = true;
  // The comparison includes equality on purpose. At exactly 400 bytes another line is still read,
  // so that remaining text pushes the size over the limit and the cut below adds its "…".
  while (!text.empty() && out.size() <= kSummaryBytes) {
    const size_t nl = text.find('\n', start);
    const std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    lower.assign(raw);
    for (char& c : lower) c = base::text::lowerASCII(c);
    line.clear();
    // Redaction has to come before the folding, since it drops the rest of its line:
    // "DB_PASSWORD=abc" followed by "failed" gives "DB_PASSWORD= [redacted] | failed". On the
    // folded text, "failed" would be lost too.
    appendRedactedLine(line, raw, lower);
    // Line feeds read " | "; runs of white space become one blank.
    if (!first) out.append(" |");
    // Each word brings its own leading blank, which also supplies the one after the bar. An empty
    // line adds only its bar, so "a", "" and "b" become "a | | b".
    for (std::string_view word : base::text::fields(line)) {
      if (!out.empty()) out.push_back(' ');
      out.append(word);
    }
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (out.size() > kSummaryBytes) {
    out.resize(kSummaryBytes);
    out.append("…");
  }
  return out;
}

std::string summarizeCommandFailure(const std::optional<base::Error>& error) {
  if (!error) return {};
  return redactComposeOutput(error->message());
}

ComposeCommandResult runComposeDockerCommand(const base::Context& ctx, std::string_view dir,
                                             std::optional<std::string> stdinData, std::chrono::nanoseconds timeout,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& displayArgs) {
  // The parameter itself is replaced, so the time-out text below names the limit that was really
  // applied, not zero.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultComposeTimeout;
  auto [runCtx, cancel] = base::withTimeout(ctx, timeout);
  base::Defer release(cancel);

  base::exec::Command cmd;
  cmd.path = "docker";
  cmd.args = args;
  cmd.dir = std::string(dir);
  cmd.env = stripSensitiveGitEnv(processEnvironment());
  cmd.stdinData = std::move(stdinData);
  base::exec::RunOptions options;
  options.pipeWait = std::chrono::seconds(3);

  ComposeCommandResult out;
  const auto began = base::Clock::now();
  auto ran = base::exec::run(runCtx, cmd, options);
  out.elapsed = base::Clock::now() - began;
  // Failures come from two places: a process that ran carries its error inside the result, while
  // one that could not start gives an error in place of a result. In the second case the exit code
  // keeps its initial 0.
  std::optional<base::Error> runError;
  if (ran) {
    out.stdoutText = std::move(ran->output);
    out.stderrText = std::move(ran->errorOutput);
    out.exitCode = ran->exitCode;
    runError = std::move(ran->error);
  } else {
    runError = std::move(ran.error());
  }

  // Tested before the run's own error, so a process killed at the limit is reported as a time-out
  // and not as "exit -1". Output and exit code are already stored and remain readable.
  if (runCtx.done()) {
    out.error = base::Error(fmt::format("docker compose {} timed out after {}",
                                        displayArgs.empty() ? std::string("command") : displayArgs.front(),
                                        base::text::formatDuration(timeout)));
    return out;
  }
  if (!runError) return out;
  std::string detail = redactComposeOutput(out.stderrText);
  if (detail.empty()) detail = redactComposeOutput(out.stdoutText);
  if (detail.empty()) detail = runError->message();
  // Wrapping keeps the run's error as the cause, so callers can still test for its kind behind the
  // readable text.
  out.error = base::Error::wrap(fmt::format("exit {}: {}", out.exitCode, detail), *runError);
  return out;
}

ComposeCommandResult runComposeModelCommand(const base::Context& ctx, const validatedComposeModel& model,
                                            std::chrono::nanoseconds timeout, const std::vector<std::string>& args) {
  return runComposeDockerCommand(ctx, model.Dir, model.Stdin(), timeout, model.Args(args), args);
}

ComposeCommandResult runComposeWatcherCommand(const base::Context& ctx, std::string_view composeFile,
                                              std::chrono::nanoseconds timeout, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"compose", "-f", std::string(composeFile)};
  full.insert(full.end(), args.begin(), args.end());
  // The short list goes along for display, so a time-out names the verb, such as "ps"; the full
  // list would put "compose" there a second time.
  return runComposeDockerCommand(ctx, base::path::dir(composeFile), std::nullopt, timeout, full, args);
}

}  // namespace tolvane
