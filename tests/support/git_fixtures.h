// Git fixtures for tests: repositories made with the real git, a `git
// daemon` serving them on 127.0.0.1, and an HTTPS endpoint that plays a git
// host just far enough to show which Authorization header git sends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec/exec.h"
#include "support/executable.h"
#include "support/loopback_http_server.h"

namespace tolvane::testing {

// Runs git with a fixed environment that ignores the machine's and the
// user's git configuration; returns standard output, or fails the test
// (ADD_FAILURE) and returns "" when git fails.
std::string runFixtureGit(const std::string& dir, const std::vector<std::string>& args);

// runFixtureGit's output without its trailing line feeds.
std::string fixtureGitOutput(const std::string& dir, const std::vector<std::string>& args);

// Runs git in the same environment (no editor either) for its exit status
// only: true when it succeeded. A failure is no test failure, since some
// runs fail on purpose (a conflicting merge).
bool fixtureGitSucceeds(const std::string& dir, const std::vector<std::string>& args);

// Creates a bare repository at `path` with one commit per branch (each
// branch adds a file named after itself on top of the first); HEAD names
// branches[0].
void makeBareRepository(const std::string& path, const std::vector<std::string>& branches);

// Adds to a bare repository a branch whose commit is present but whose
// file content is missing, so that listing the branch works and cloning it
// fails.
void addBranchWithMissingObject(const std::string& bareRepo, const std::string& branch);

// `git daemon --export-all --enable=receive-pack --base-path=<basePath>` on
// 127.0.0.1 at a free port (pushes are accepted), stopped (its process group
// killed) when the object goes away or `stop` runs.
class GitDaemon {
 public:
  explicit GitDaemon(std::string basePath);
  ~GitDaemon();
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;

  // False when the daemon could not be started (the test should fail).
  bool running() const { return process_ != nullptr; }
  // "git://127.0.0.1:<port>/<name>".
  std::string url(std::string_view name) const;
  // Ends the daemon, so fetches from its URLs fail from now on.
  void stop();

 private:
  std::string basePath_;
  int port_ = 0;
  std::unique_ptr<base::exec::Process> process_;
};

// An HTTP(S) server that answers every request with 401 and a Basic
// challenge (so git, which may not prompt, gives up) and records the
// Authorization header of each request ("" when none was sent).
class GitAuthRecordingEndpoint {
 public:
  // Plain HTTP on a free port of 127.0.0.1.
  GitAuthRecordingEndpoint();
  // HTTPS with `certificate` at `port` of 127.0.0.1 (0: a free one). Throws
  // when the port cannot be bound.
  GitAuthRecordingEndpoint(const TestCertificate& certificate, int port);

  // The URL of a repository path on this endpoint, e.g. "/team/app.git",
  // with `host` in place of 127.0.0.1 when given.
  std::string url(std::string_view repoPath, std::string_view host = {}) const;
  // The Authorization headers received so far, one per request.
  std::vector<std::string> authorizations() const;
  void clear();

 private:
  LoopbackHandler handler();
  mutable std::mutex mu_;
  std::vector<std::string> authorizations_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// A stand-in "git" put first on PATH for the object's life: it records the
// environment it was started with, then runs the real git.
class RecordingGit {
 public:
  RecordingGit();
  ~RecordingGit();
  RecordingGit(const RecordingGit&) = delete;
  RecordingGit& operator=(const RecordingGit&) = delete;

  // Whether git was started since the object was made.
  bool started() const;
  // The variables of the last start.
  std::map<std::string, std::string> environment() const;

 private:
  TempDir dir_;
  std::optional<std::string> savedPath_;
};

}  // namespace tolvane::testing
