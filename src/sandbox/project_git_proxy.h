// The session git proxy of a project lease: a loopback HTTP proxy that lets
// git inside the sandbox reach the project's own remote with the
// deployment credential, which the sandboxed user never sees. Every request
// carries the lease's secret header and is checked against the account's
// current rights before the credential is added.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// A refusal by the proxy itself (`Policy`) or a rejection of the
// credential by the remote (401 or 403).
struct gitAuthFailure {
  std::string Host;
  int Status = 0;
  bool Policy = false;
  std::string Message;  // the refusal text when `Policy`; "" otherwise
  std::chrono::system_clock::time_point At;

  // The notice shown to the user: "[Tolvane] " + Message for a refusal,
  // else the text asking an administrator to update TOLVANE_GIT_PASSWORD.
  std::string hint() const;
};

// Where a proxy records its failures: the lease that owns it. Called from
// the proxy's connection threads, concurrently.
class gitAuthFailureRecorder {
 public:
  virtual ~gitAuthFailureRecorder() = default;
  virtual void recordGitAuthFailure(gitAuthFailure failure) = 0;
};

// A running proxy. `Close` stops serving at once (idempotent); after it
// returns the proxy never calls its recorder again.
class sessionGitProxy {
 public:
  virtual ~sessionGitProxy() = default;
  virtual const std::string& address() const = 0;  // "127.0.0.1:<port>"
  virtual const std::string& secret() const = 0;   // 64 lower-case hex characters
  virtual const std::string& host() const = 0;     // the configured git host, lower case
  virtual void Close() = 0;
};

// Starts the proxy for `username`'s lease in `root`, recording failures in
// `recorder` (which must outlive the proxy's `Close`). Null, and no error,
// when no deployment credential is configured or it is only half set (one
// warning per process). Errors: "generate Git proxy secret: ...",
// "start session Git proxy: ...".
base::Result<std::unique_ptr<sessionGitProxy>> startGitProxy(std::string_view username, std::string_view root,
                                                             uint64_t generation, gitAuthFailureRecorder& recorder);

}  // namespace tolvane
