/*
 * Serves Git repositories over HTTPS by acting as a small CGI gateway. Each request is checked
 * against the expected Basic credentials, turned into CGI variables and standard input for `git
 * http-backend`, and answered with that program's parsed output. The password and the list of seen
 * requests are shared between the handler and the test, so both are used under one mutex.
 */
#include "support/git_https_host.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/crypto/crypto.h"
#include "base/exec/exec.h"
#include "base/http/url.h"

namespace tolvane::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits the CGI output of http-backend into the answer: "Status:" gives
// the status, the other header lines pass on, the rest is the body.
void parseCgiOutput(const std::string& output, LoopbackResponse& response) {
  // The header ends at the first blank line, in either line-ending style. In "Status: 404 Not
  // Found\r\n\r\nx\n\ny" the CRLF pair at 21 comes before the "\n\n" at 26, so the body is
  // "x\n\ny" and its own blank line does no harm.
  std::size_t end = output.find("\r\n\r\n");
  std::size_t bodyStart = end == std::string::npos ? std::string::npos : end + 4;
  if (const std::size_t lf = output.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
    end = lf;
    bodyStart = lf + 2;
  }
  if (end == std::string::npos) {
    response.status = 502;
    response.body = "http-backend wrote no header";
    return;
  }
  // CGI programs may leave out "Status:", which then means 200; a Status line below overrides
  // this.
  response.status = 200;
  std::string_view head(output.data(), end);
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (lower(name) == "status") {
      // Only the three digits count: "404 Not Found" gives 404.
      response.status = std::atoi(std::string(value.substr(0, 3)).c_str());
    } else {
      response.headers.emplace_back(std::move(name), std::string(value));
    }
  }
  response.body = output.substr(bodyStart);
}

}  // namespace

GitHttpsHost::GitHttpsHost(std::string basePath, std::string username, std::string password)
    : basePath_(std::move(basePath)), username_(std::move(username)), password_(std::move(password)) {
  TestCa ca;
  caFile_ = dir_.path() + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the PEM file is written out
  // before the server starts.
  std::ofstream(caFile_) << ca.certPem();
  server_ = LoopbackHttpServer::startTcp(handler(), "127.0.0.1", ca.issueLoopback());
}

GitHttpsHost::~GitHttpsHost() { server_.reset(); }

std::string GitHttpsHost::hostPort() const { return "127.0.0.1:" + std::to_string(server_->port()); }

std::string GitHttpsHost::url(std::string_view repoPath) const {
  return "https://" + hostPort() + "/" + std::string(repoPath);
}

// The handler builds the expected header anew for each request, so the change applies from the
// next check on; a request already past it goes on.
void GitHttpsHost::setPassword(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

std::vector<GitHttpsHost::Seen> GitHttpsHost::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void GitHttpsHost::clearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

LoopbackHandler GitHttpsHost::handler() {
  return [this](const LoopbackRequest& request, LoopbackResponse& response, const base::Context& stopping) {
    std::string expected;
    {
      std::lock_guard lock(mu_);
      expected = "Basic " + base::crypto::base64Encode(username_ + ":" + password_);
    }
    // Must run after the status is set, since the entry records it. The lock is held only for the
    // append, not while git runs.
    auto remember = [&] {
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{request.method, request.target, request.headers, response.status});
    };
    if (request.header("Authorization") != expected) {
      response.status = 401;
      response.headers = {{"WWW-Authenticate", "Basic realm=\"git\""}, {"Content-Type", "text/plain"}};
      response.body = "authentication required\n";
      remember();
      return;
    }
    const std::size_t q = request.target.find('?');
    const std::string rawPath = request.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
    // PATH_INFO is expected in decoded form; a path that cannot be decoded is passed on raw.
    const auto path = base::http::internal::pathUnescape(rawPath);
    const char* envPath = std::getenv("PATH");
    base::exec::Command cmd;
    cmd.path = "git";
    cmd.args = {"http-backend"};
    // GIT_HTTP_EXPORT_ALL serves repositories that lack the export marker file, and REMOTE_USER is
    // what makes http-backend accept pushes by default. The encoding and protocol headers are
    // handed on so that git can unpack compressed bodies and speak newer protocol versions.
    cmd.env = std::vector<std::string>{
        std::string("PATH=") + (envPath != nullptr ? envPath : "/usr/bin:/bin"),
        "HOME=/nonexistent",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_PROJECT_ROOT=" + basePath_,
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + request.method,
        "PATH_INFO=" + path.value_or(rawPath),
        "QUERY_STRING=" + query,
        "CONTENT_TYPE=" + request.header("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(request.body.size()),
        "HTTP_CONTENT_ENCODING=" + request.header("Content-Encoding"),
        "GIT_PROTOCOL=" + request.header("Git-Protocol"),
        "REMOTE_USER=" + username_,
        "REMOTE_ADDR=127.0.0.1",
    };
    cmd.stdinData = request.body;
    auto run = base::exec::run(stopping, cmd);
    // Output counts even when the exit status is a failure; only a run with no output, or none at
    // all, becomes a 500.
    if (run && !run->output.empty()) {
      // http-backend answers its own refusals (403, 404) with a status line.
      parseCgiOutput(run->output, response);
    } else {
      response.status = 500;
      response.body = run ? run->errorOutput : run.error().message();
    }
    remember();
  };
}

}  // namespace tolvane::testing
