/*
 * Runs the real git binary to build repositories for tests, and adds small servers and a wrapper
 * script that show what git does over the network and at start. Every git command this code starts
 * gets the environment of fixtureEnvironment, so results do not hang on the machine's
 * configuration. RecordingGit changes PATH for the whole process, so it must exist before the code
 * under test starts git.
 */
#include "support/git_fixtures.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fsx/fsx.h"

namespace tolvane::testing {
namespace {

// With no home or global configuration git would have no identity to commit with, so author and
// committer are given here. PATH is read from the process at each call.
std::vector<std::string> fixtureEnvironment() {
  const char* path = std::getenv("PATH");
  return {
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=/nonexistent",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_AUTHOR_NAME=Fixture",
      "GIT_AUTHOR_EMAIL=fixture@example.com",
      "GIT_COMMITTER_NAME=Fixture",
      "GIT_COMMITTER_EMAIL=fixture@example.com",
      "GIT_TERMINAL_PROMPT=0",
  };
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The socket
// is closed before the return, so the port is only a candidate; 0 means that bind or getsockname
// failed.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string runFixtureGit(const std::string& dir, const std::vector<std::string>& args) {
  base::exec::Command cmd;
  cmd.path = "git";
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = fixtureEnvironment();
  auto run = base::exec::run(base::Context::background(), cmd);
  // A `run` without a value holds the error of a git that could not be run; a value that is not ok
  // means git itself failed, and its standard error joins the message.
  if (!run || !run->ok()) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "git" << joined << " in " << dir << ": "
                  << (run ? run->error->message() + "\n" + run->errorOutput : run.error().message());
    return {};
  }
  return run->output;
}

std::string fixtureGitOutput(const std::string& dir, const std::vector<std::string>& args) {
  std::string out = runFixtureGit(dir, args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool fixtureGitSucceeds(const std::string& dir, const std::vector<std::string>& args) {
  base::exec::Command cmd;
  cmd.path = "git";
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = fixtureEnvironment();
  // The program `true` exits with 0 and leaves the file alone, so git takes a proposed message as
  // it stands.
  cmd.env->push_back("GIT_EDITOR=true");
  auto run = base::exec::run(base::Context::background(), cmd);
  return run && run->ok();
}

// Builds the commits in a scratch repository beside `path`, then clones it bare. `path` must be
// absolute, since the clone runs in "/", and `branches` must not be empty, as at(0) throws. For
// {"main", "dev"}, main holds main.txt, and dev holds main.txt and dev.txt.
void makeBareRepository(const std::string& path, const std::vector<std::string>& branches) {
  const std::string work = path + ".work";
  (void)base::fsx::mkdirAll(work, 0755);
  runFixtureGit(work, {"init", "-q", "-b", branches.at(0)});
  for (const auto& branch : branches) {
    // Starts each later branch at the first one, not at the branch made before it, so their files
    // do not pile up.
    if (branch != branches.at(0)) runFixtureGit(work, {"checkout", "-q", "-B", branch, branches.at(0)});
    (void)base::fsx::writeFile(work + "/" + branch + ".txt", branch + "\n");
    runFixtureGit(work, {"add", "-A"});
    runFixtureGit(work, {"commit", "-q", "-m", "add " + branch});
  }
  // The clone takes its HEAD from the branch checked out here.
  runFixtureGit(work, {"checkout", "-q", branches.at(0)});
  runFixtureGit("/", {"clone", "-q", "--bare", "--no-local", work, path});
  (void)base::fsx::removeAll(work);
}

void addBranchWithMissingObject(const std::string& bareRepo, const std::string& branch) {
  // Written as loose objects straight into the bare repository, so the blob
  // can be deleted while the commit and tree stay.
  base::exec::Command cmd;
  cmd.path = "git";
  cmd.env = fixtureEnvironment();
  cmd.dir = bareRepo;
  cmd.args = {"hash-object", "-w", "--stdin"};
  cmd.stdinData = "content that will go missing\n";
  auto blob = base::exec::run(base::Context::background(), cmd);
  ASSERT_TRUE(blob && blob->ok());
  const std::string blobID = blob->output.substr(0, 40);
  cmd.args = {"mktree"};
  // mktree refuses an entry whose object is absent, so the blob can be deleted only after the tree
  // exists.
  cmd.stdinData = "100644 blob " + blobID + "\tlost.txt\n";
  auto tree = base::exec::run(base::Context::background(), cmd);
  ASSERT_TRUE(tree && tree->ok());
  const std::string commit =
      runFixtureGit(bareRepo, {"commit-tree", tree->output.substr(0, 40), "-m", "missing content"}).substr(0, 40);
  runFixtureGit(bareRepo, {"update-ref", "refs/heads/" + branch, commit});
  // A loose object lies in a directory named by the first two digits of its ID, in a file named by
  // the other 38.
  ASSERT_EQ(::unlink((bareRepo + "/objects/" + blobID.substr(0, 2) + "/" + blobID.substr(2)).c_str()), 0);
}

GitDaemon::GitDaemon(std::string basePath) : basePath_(std::move(basePath)) {
  // A port found free can be taken by someone else before the daemon binds
  // it: try a few.
  for (int attempt = 0; attempt < 5 && process_ == nullptr; ++attempt) {
    port_ = freeLoopbackPort();
    base::exec::Command cmd;
    cmd.path = "git";
    cmd.env = fixtureEnvironment();
    cmd.args = {"daemon",
                "--export-all",
                "--enable=receive-pack",
                "--reuseaddr",
                "--base-path=" + basePath_,
                "--listen=127.0.0.1",
                "--port=" + std::to_string(port_)};
    auto started = base::exec::Process::start(
        cmd, {.stdinPipe = false, .stdoutSink = base::exec::Sink::discard, .stderrSink = base::exec::Sink::discard});
    if (!started) continue;
    auto process = std::make_unique<base::exec::Process>(std::move(*started));
    // Up to 200 probes about 25 ms apart give the daemon some 5 seconds. The timed wait is the
    // pause and also notices an early exit, which leads to the next attempt with a new port.
    // process_ is set only once a connection is accepted.
    for (int i = 0; i < 200; ++i) {
      if (acceptsConnections(port_)) {
        process_ = std::move(process);
        break;
      }
      auto [probe, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(25));
      if (process->wait(probe)) break;  // it exited: the port was taken
      cancel();
    }
  }
}

GitDaemon::~GitDaemon() { stop(); }

// Waiting after the kill reaps the child. The reset makes a second call, such as the destructor's
// after an explicit stop, do nothing.
void GitDaemon::stop() {
  if (process_) {
    (void)process_->kill();
    (void)process_->wait();
    process_.reset();
  }
}

std::string GitDaemon::url(std::string_view name) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

// The lambda uses this object's mutex and list; server_ is declared last in the class and so is
// destroyed before them.
LoopbackHandler GitAuthRecordingEndpoint::handler() {
  return [this](const LoopbackRequest& request, LoopbackResponse& response, const base::Context&) {
    {
      std::lock_guard lock(mu_);
      authorizations_.push_back(request.header("Authorization"));
    }
    response.status = 401;
    response.headers = {{"WWW-Authenticate", "Basic realm=\"git\""}, {"Content-Type", "text/plain"}};
    response.body = "authentication required\n";
  };
}

GitAuthRecordingEndpoint::GitAuthRecordingEndpoint() {
  server_ = LoopbackHttpServer::startTcp(handler());
  port_ = server_->port();
}

GitAuthRecordingEndpoint::GitAuthRecordingEndpoint(const TestCertificate& certificate, int port) : tls_(true) {
  server_ = LoopbackHttpServer::startTcp(handler(), "127.0.0.1", certificate, port);
  port_ = server_->port();
}

std::string GitAuthRecordingEndpoint::url(std::string_view repoPath, std::string_view host) const {
  // TLS on 443 gets no port in its URL, TLS on 8443 gets ":8443", and plain HTTP on 443 gets
  // ":443".
  const bool defaultPort = (tls_ && port_ == 443) || (!tls_ && port_ == 80);
  return std::string(tls_ ? "https://" : "http://") + std::string(host.empty() ? "127.0.0.1" : host) +
         (defaultPort ? "" : ":" + std::to_string(port_)) + std::string(repoPath);
}

std::vector<std::string> GitAuthRecordingEndpoint::authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

void GitAuthRecordingEndpoint::clear() {
  std::lock_guard lock(mu_);
  authorizations_.clear();
}

RecordingGit::RecordingGit() {
  const char* path = std::getenv("PATH");
  if (path != nullptr) savedPath_ = path;
  // The script calls git by its absolute path, as a lookup on PATH would find the script again.
  // `>` empties env.txt at each start, so the file describes the last one.
  dir_.write("git", "#!/bin/sh\nenv > '" + dir_.path() + "/env.txt'\nexec /usr/bin/git \"$@\"\n");
  ::chmod((dir_.path() + "/git").c_str(), 0755);
  ::setenv("PATH", (dir_.path() + ":" + savedPath_.value_or("/usr/bin:/bin")).c_str(), 1);
}

RecordingGit::~RecordingGit() {
  if (savedPath_) {
    ::setenv("PATH", savedPath_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

bool RecordingGit::started() const { return ::access((dir_.path() + "/env.txt").c_str(), F_OK) == 0; }

std::map<std::string, std::string> RecordingGit::environment() const {
  std::map<std::string, std::string> vars;
  auto text = base::fsx::readFile(dir_.path() + "/env.txt");
  if (!text) return vars;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(pos, end - pos);
    // Splits at the first "=": "A=b=c" gives A the value "b=c". A line without one is skipped.
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return vars;
}

}  // namespace tolvane::testing
