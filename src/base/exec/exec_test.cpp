/*
 * Drives `run`, `Process` and `lookPath` against real programs such as sh, cat, env and sleep, and
 * compares output, status and error text exactly. Most cases build a shell script with `sh`, pass
 * it through `mustRun` and inspect the returned RunResult; failures to start are checked on the
 * outer Result instead. Some tests change state shared by the whole process (environment, $PATH,
 * working directory) or the thread's signal mask, and put it back before going on, so they can't
 * share a process with tests running at the same time.
 */
#include "base/exec/exec.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tolvane::base::exec {
namespace {

using namespace std::chrono_literals;

// The trailing "sh" becomes $0 of the script, so `extra` starts at $1 and "$@" holds exactly those
// values. Without it the first extra would be taken as $0.
Command sh(std::string script, std::vector<std::string> extra = {}) {
  Command c{.path = "sh", .args = {"-c", std::move(script), "sh"}};
  for (auto& a : extra) c.args.push_back(std::move(a));
  return c;
}

// A command that never started records a non-fatal failure and yields a default RunResult, which
// reads as exit code 0 with no error. The test still fails, but later checks run on that
// placeholder.
RunResult mustRun(const Command& cmd, const RunOptions& options = {}, const Context& ctx = Context::background()) {
  auto r = run(ctx, cmd, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : RunResult{};
}

TEST(Exec, ExitStatuses) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string error;  // empty: success
  };
  // $$ is the shell's own process id, so the shell itself dies of the signal. There is no exit
  // code then: code is -1 and the signal number tells the cases apart.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    RunResult r = mustRun(sh(c.script));
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.script << ": " << r.error->message();
      continue;
    }
    ASSERT_TRUE(r.error.has_value()) << c.script;
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_TRUE(r.error->isOrWraps(errExitStatus));
    auto* detail = r.error->findDetail<ExitStatusDetail>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->status.code, c.code);
  }
}

TEST(Exec, Output) {
  // Separate and combined streams keep what each stream holds, in order.
  auto script = sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
  RunResult separate = mustRun(script);
  EXPECT_EQ(separate.output, "out1\nout2\n");
  EXPECT_EQ(separate.errorOutput, "err1\nerr2\n");
  // The order across streams can be checked only because both share one pipe; with two pipes,
  // nothing would tell which of out1 and err1 came first.
  RunResult combined = mustRun(script, {.combinedOutput = true});
  EXPECT_EQ(combined.output, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(combined.errorOutput, "");

  // Far more than a pipe holds, capped: the child must still run to its end.
  auto flood = sh("head -c 1048576 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2");
  std::size_t streamed = 0;
  // The limit counts per stream: standard output keeps 1000 of 1048576 bytes and standard error
  // 1000 of 300005, while the callback still counts the dropped ones.
  RunResult capped = mustRun(flood, {.outputLimit = 1000, .onStdout = [&](std::string_view c) { streamed += c.size(); }});
  EXPECT_TRUE(capped.ok());
  EXPECT_EQ(capped.output.size(), 1000u);
  EXPECT_TRUE(capped.outputTruncated);
  EXPECT_EQ(capped.errorOutput.size(), 1000u);
  EXPECT_TRUE(capped.errorOutputTruncated);
  EXPECT_EQ(streamed, 1048576u) << "callbacks see every byte";
  // Five bytes against a limit of five: the flag means that bytes were dropped, not that the
  // buffer is full.
  RunResult exact = mustRun(sh("printf 12345"), {.outputLimit = 5});
  EXPECT_EQ(exact.output, "12345");
  EXPECT_FALSE(exact.outputTruncated);

  // Standard input from memory, larger than a pipe buffer; none means /dev/null.
  std::string big(1 << 20, 'x');
  Command cat{.path = "cat", .stdinData = big};
  // cat writes back while it is still being fed, so `run` has to move both directions together;
  // writing the whole 1 MiB first would leave both sides blocked on full pipes.
  EXPECT_EQ(mustRun(cat).output, big);
  EXPECT_EQ(mustRun(Command{.path = "cat"}).output, "");
  // A child that ignores its input does not block the run.
  Command ignores = sh("exit 0");
  // The shell exits without reading, so most of the 1 MiB can't be delivered. That broken pipe
  // must not count as a failure of the run.
  ignores.stdinData = big;
  EXPECT_TRUE(mustRun(ignores).ok());
}

TEST(Exec, Environment) {
  ::setenv("TOLVANE_EXEC_TEST_MARKER", "inherited", 1);
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> env;
    std::string want;  // the child's whole environment, or (unset env) a line it holds
  };
  // In the second case A=1 gives way to A=3, which keeps its own later place after B=2; the empty
  // entry disappears, and C keeps the second "=" as part of its value.
  const Case cases[] = {
      {"empty list means empty environment", std::vector<std::string>{}, ""},
      {"later duplicates win", std::vector<std::string>{"A=1", "B=2", "A=3", "", "C=x=y"}, "B=2\nA=3\nC=x=y\n"},
      {"unset means inherited", std::nullopt, "TOLVANE_EXEC_TEST_MARKER=inherited\n"},
  };
  for (const auto& c : cases) {
    RunResult r = mustRun(Command{.path = "env", .env = c.env});
    // An explicit list determines the child's whole environment, so the output must match in full.
    // An inherited one depends on who started the tests, so only the marker line is searched for.
    if (c.env) {
      EXPECT_EQ(r.output, c.want) << c.what;
    } else {
      EXPECT_NE(r.output.find(c.want), std::string::npos) << c.what;
    }
  }
  ::unsetenv("TOLVANE_EXEC_TEST_MARKER");

  // The length 4 is needed: built from the literal alone, the string would end at the NUL and be a
  // valid "A=".
  auto nul = run(Context::background(), Command{.path = "env", .env = std::vector<std::string>{std::string("A=\0b", 4)}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "exec: environment variable contains NUL");
}

TEST(Exec, ChildSetup) {
  // Working directory.
  char tmpl[] = "/tmp/exec-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  EXPECT_EQ(mustRun(Command{.path = "pwd", .dir = dir}).output, dir + "\n");
  ::rmdir(dir.c_str());
  // The directory was removed just above, so the same command now fails before the program runs,
  // and the error names the chdir step.
  auto badDir = run(Context::background(), Command{.path = "pwd", .dir = dir});
  ASSERT_FALSE(badDir.has_value());
  EXPECT_EQ(badDir.error().message(), "chdir " + dir + ": no such file or directory");

  // Descriptors the console opened without close-on-exec stay out of the
  // child; standard input, output and error are there.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  int leakyFile = ::open("/dev/null", O_RDONLY);
  // The descriptor numbers arrive as "$@", and the shell looks each one up in its own /proc entry.
  // The final exit 0 keeps an absent last descriptor from becoming the script's status.
  RunResult fds = mustRun(sh("for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; exit 0",
                             {"0", "1", "2", std::to_string(leaky[0]), std::to_string(leaky[1]),
                              std::to_string(leakyFile)}));
  EXPECT_EQ(fds.output, "0\n1\n2\n");
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(leakyFile);

  // Default signal dispositions (this process ignores SIGPIPE) and an empty
  // mask (this thread blocks SIGUSR1), in a process group of its own.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A signal mask survives fork and exec, so without this block an empty mask in the child would
  // prove nothing.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  // grep is started directly, with no shell between, so /proc/self/status describes the very child
  // that was spawned.
  RunResult sig = mustRun(Command{.path = "grep", .args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsigned long long blocked = 0, ignored = 0;
  // The kernel lists SigBlk before SigIgn, and both are hexadecimal masks; the format relies on
  // that order.
  ASSERT_EQ(std::sscanf(sig.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << sig.output;
  EXPECT_EQ(blocked, 0u);
  // Classic signals only: glibc's spawn ignores its two internal real-time
  // signals in the child, which nothing outside glibc uses.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << sig.output;
  // Fields 1 and 5 of stat are the process id and the process group id, so a group leader prints
  // something like "123 123".
  RunResult stat = mustRun(Command{.path = "cut", .args = {"-d", " ", "-f", "1,5", "/proc/self/stat"}});
  auto space = stat.output.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(stat.output.substr(0, space) + "\n", stat.output.substr(space + 1)) << "pid == pgid";
}

TEST(Exec, ContextEndKillsTheGroup) {
  struct Case {
    const char* what;
    std::string script;
    bool terminateFirst;
    std::string error;
    // The script ignoring the polite stop must have set its trap before the
    // deadline, which takes a loaded machine longer than starting a sleep.
    std::chrono::milliseconds deadline = 100ms;
  };
  // An ignored signal stays ignored across exec, so in the last case sleep shrugs off SIGTERM and
  // only the SIGKILL after the 200ms grace ends it. In the third, exec makes sleep the child
  // itself, so SIGTERM decides its status.
  const Case cases[] = {
      {"kill at once", "sleep 30", false, "signal: killed"},
      {"grandchildren die too", "sleep 30 & sleep 30", false, "signal: killed"},
      {"terminate first", "exec sleep 30", true, "signal: terminated"},
      {"kill after the grace", "trap '' TERM; exec sleep 30", true, "signal: killed", 1500ms},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = withTimeout(Context::background(), c.deadline);
    Defer release(cancel);
    int pid = -1;
    RunResult r = mustRun(sh(c.script),
                          {.onStart = [&](const ProcessRef& p) { pid = p.pid(); },
                           .terminateFirst = c.terminateFirst,
                           .grace = 200ms},
                          ctx);
    EXPECT_GT(pid, 0) << c.what;
    EXPECT_EQ(r.exitCode, -1) << c.what;
    ASSERT_TRUE(r.error.has_value()) << c.what;
    EXPECT_EQ(r.error->message(), c.error) << c.what;
    // One error answers to both kinds: its text gives how the child ended, and the wrapped context
    // error tells a time-out from a signal sent by someone else.
    EXPECT_TRUE(r.error->isOrWraps(errExitStatus)) << c.what;
    EXPECT_TRUE(r.error->isOrWraps(errContextDeadlineExceeded)) << c.what;
  }

  // A context that has already ended starts nothing.
  auto [done, cancel] = withCancel(Context::background());
  cancel();
  auto r = run(done, Command{.path = "true"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isOrWraps(errContextCanceled));
}

TEST(Exec, PipesHeldByALeftoverProcessDoNotHoldTheRun) {
  // The shell exits at once; its background child keeps stdout open. The
  // run gives up on the pipes after the default wait.
  RunResult r = mustRun(sh("sleep 5 & echo started"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "started\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->isOrWraps(errWaitDelay));
}

TEST(Exec, LookPath) {
  auto shPath = lookPath("sh");
  ASSERT_TRUE(shPath.has_value());
  EXPECT_EQ(shPath->front(), '/');

  auto missing = lookPath("no-such-program-tolvane");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-tolvane\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().isOrWraps(errNotFound));
  auto viaRun = run(Context::background(), Command{.path = "no-such-program-tolvane"});
  ASSERT_FALSE(viaRun.has_value());
  EXPECT_TRUE(viaRun.error().isOrWraps(errNotFound));

  EXPECT_EQ(lookPath("./no-such-file").error().message(),
            "exec: \"./no-such-file\": stat ./no-such-file: no such file or directory");
  // A name with "/" skips the $PATH search, so this failure comes from starting the program and
  // carries the "fork/exec" prefix.
  EXPECT_EQ(run(Context::background(), Command{.path = "/no/such/file"}).error().message(),
            "fork/exec /no/such/file: no such file or directory");

  // An empty $PATH element means the working directory: refused.
  std::string oldPath = std::getenv("PATH");
  char tmpl[] = "/tmp/exec-path-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string tool = dir + "/tolvane-dot-tool";
  // The file stays empty because it is only looked up, never run; the execute permission is what
  // makes it a match.
  int fd = ::open(tool.c_str(), O_WRONLY | O_CREAT, 0755);
  ::close(fd);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::setenv("PATH", (":" + oldPath).c_str(), 1);
  // The result is kept and checked only after $PATH and the working directory are restored, so a
  // failed check can't leave later tests in a deleted directory.
  auto dot = lookPath("tolvane-dot-tool");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  ::unlink(tool.c_str());
  ::rmdir(dir.c_str());
  ASSERT_FALSE(dot.has_value());
  EXPECT_TRUE(dot.error().isOrWraps(errDot));
}

TEST(Exec, ProcessHandle) {
  auto cat = Process::start(Command{.path = "cat"}, {.stdinPipe = true, .stderrSink = Sink::stdoutPipe});
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  ASSERT_TRUE(cat->writeStdin("through the pipe").has_value());
  // cat ends only at end of file on its input; without this close the read loop below would block
  // forever.
  cat->closeStdin();
  std::string got;
  char buf[256];
  for (;;) {
    auto n = cat->readStdout(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "through the pipe");
  // Taken before the wait, so that the reference outlives the reaping and can be tried on a
  // finished child.
  ProcessRef ref = cat->ref();
  auto status = cat->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // Once reaped, the id may be reused: signalling must not reach it.
  EXPECT_TRUE(ref.kill().error().isOrWraps(errProcessDone));

  auto sleeper = Process::start(Command{.path = "sleep", .args = {"30"}}, {.stdoutSink = Sink::discard,
                                                                           .stderrSink = Sink::discard});
  ASSERT_TRUE(sleeper.has_value());
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  Defer release(cancel);
  auto early = sleeper->wait(ctx);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().isOrWraps(errContextDeadlineExceeded));
  // Success here also shows that the wait that timed out left the child running and not reaped.
  ASSERT_TRUE(sleeper->kill().has_value());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->text(), "signal: killed");
  EXPECT_EQ(killed->code, -1);
}

}  // namespace
}  // namespace tolvane::base::exec
