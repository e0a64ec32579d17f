#include "sandbox/project_git_proxy.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/http/client.h"
#include "base/http/listener.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "git/git_credentials.h"
#include "notify/operations_events.h"
#include "store/permissions.h"

namespace tolvane {

std::string gitAuthFailure::hint() const {
  if (Policy) return "[Tolvane] " + Message;
  return "[Tolvane] " + Host + " rejected the deployment's Git credentials (HTTP " + std::to_string(Status) +
         "): the token is expired or revoked, or it has no access to this repository. Ask an administrator to "
         "update TOLVANE_GIT_PASSWORD.";
}

namespace {

namespace http = base::http;
namespace text = base::text;

constexpr std::string_view kLeaseHeader = "X-Tolvane-Git-Lease";
// How much of a rejected answer's body is read before it is replaced.
constexpr std::size_t kRejectedBodyLimit = 64 * 1024;

// The half-set credential is reported once per process, not once per lease.
std::once_flag halfSetWarning;

// Headers that belong to one connection and never travel on.
bool hopByHop(std::string_view key) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (text::equalFold(key, h)) return true;
  }
  return false;
}

// Headers of git's request that the remote never sees: the lease secret,
// whatever credential or cookie came from inside the sandbox, the framing
// that the client sets again, and forwarding disclosures.
bool droppedRequestHeader(std::string_view key) {
  for (std::string_view h : {"Host", "Content-Length", "Expect", "X-Tolvane-Git-Lease", "Authorization", "Cookie",
                             "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    if (text::equalFold(key, h)) return true;
  }
  return hopByHop(key);
}

void writePlainText(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(body);  // a client gone away is no failure of the proxy
  (void)w.write("\n");
}

// The smart-HTTP suffix of a repository request path removed (one at
// most); without one, everything from the first "/objects/" on.
std::string_view stripSmartHTTPSuffix(std::string_view rest) {
  for (std::string_view suffix : {"/info/refs", "/git-upload-pack", "/git-receive-pack", "/HEAD", "/info/packs"}) {
    if (rest.ends_with(suffix)) return rest.substr(0, rest.size() - suffix.size());
  }
  if (const auto at = rest.find("/objects/"); at != std::string_view::npos) return rest.substr(0, at);
  return rest;
}

// The form both sides of the repository match are compared in: blanks and
// slashes trimmed, one ".git" removed, lower case.
std::string normalizeGitRepositoryPath(std::string_view path) {
  std::string_view p = text::trimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.ends_with(".git")) p.remove_suffix(4);
  return text::toLower(p);
}

// A rest that the remote could resolve to a repository other than the one
// its prefix names: an empty, "." or ".." segment, a backslash, or a slash
// or backslash sent percent-encoded. Git never sends such paths.
bool ambiguousRest(std::string_view rest, std::string_view rawRest) {
  if (rest.find('\\') != std::string_view::npos) return true;
  const std::string raw = text::toLower(rawRest);
  if (raw.find("%2f") != std::string::npos || raw.find("%5c") != std::string::npos) return true;
  for (std::string_view segment : text::split(rest, "/")) {
    if (segment.empty() || segment == "." || segment == "..") return true;
  }
  return false;
}

// "host[:port]" of a URL's authority in lower case, without user
// information and without the scheme's default port.
std::string urlAuthority(std::string_view authority, std::string_view scheme) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = text::toLower(authority);
  const std::string_view defaultPort = scheme == "http" ? ":80" : ":443";
  if (out.ends_with(defaultPort)) out.resize(out.size() - defaultPort.size());
  return out;
}

// Whether the request path's rest names the project's own remote. The
// remote must be HTTPS or HTTP on the proxy's host (its port included, so
// that a host configured with a port matches only remotes on that port).
bool repositoryAllowed(std::string_view rest, std::string_view remoteURL, std::string_view host) {
  const std::string requested = normalizeGitRepositoryPath(stripSmartHTTPSuffix(rest));
  if (requested.empty()) return false;
  const std::string scheme = classifyGitRemoteURL(remoteURL).first;
  if (scheme != "https" && scheme != "http") return false;
  const std::string_view remote = text::trimSpace(remoteURL);
  const auto schemeEnd = remote.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  std::string_view afterScheme = remote.substr(schemeEnd + 3);
  const auto pathStart = afterScheme.find_first_of("/?#");
  const std::string_view authority = afterScheme.substr(0, pathStart);
  if (urlAuthority(authority, scheme) != urlAuthority(host, "https")) return false;
  std::string_view rawPath = pathStart == std::string_view::npos ? std::string_view() : afterScheme.substr(pathStart);
  rawPath = rawPath.substr(0, rawPath.find_first_of("?#"));
  const auto path = http::internal::pathUnescape(rawPath);
  if (!path) return false;
  const std::string own = normalizeGitRepositoryPath(*path);
  return !own.empty() && own == requested;
}

// What one lease's proxy shares with its request handlers, which may still
// run for a moment after `Close`.
struct ProxyState {
  std::string username;
  std::string root;
  std::string host;
  std::string secret;

  // Guards `recorder` against `Close`: recording holds it shared, `Close`
  // takes it exclusively and clears the pointer.
  std::shared_mutex recorderMu;
  gitAuthFailureRecorder* recorder = nullptr;

  void record(int status, bool policy, std::string message) {
    std::shared_lock lock(recorderMu);
    if (recorder == nullptr) return;
    recorder->recordGitAuthFailure(
        gitAuthFailure{host, status, policy, std::move(message), std::chrono::system_clock::now()});
  }

  void deny(http::ResponseWriter& w, int status, std::string message) {
    const std::string body = "Tolvane: " + message;
    record(status, true, std::move(message));
    writePlainText(w, status, body);
  }

  void serveHTTP(http::ResponseWriter& w, http::Request& r);
  void forward(http::ResponseWriter& w, http::Request& r, const std::string& rest, const gitCredential& credential);
  void rejected(http::ResponseWriter& w, int status);
};

void ProxyState::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  // 1. The lease's own git, and nobody else on this machine.
  if (!base::crypto::constantTimeEqual(r.headers().get(kLeaseHeader), secret)) {
    writePlainText(w, 403, "Tolvane: this Git proxy belongs to another session");
    return;
  }

  // 2. "/<host>/<rest>".
  std::string_view path = r.path();
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  const std::string_view first = path.substr(0, slash);
  const std::string rest(slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1));
  if (!text::equalFold(first, host) || rest.empty()) {
    return deny(w, 403, "the session Git proxy authenticates only " + host);
  }

  // 3. The account as it stands now.
  const auto user = getUser(username);
  if (user == nullptr || !user->Enabled) {
    return deny(w, 403, "Terminal Write or Full access is required for network Git");
  }
  const std::string terminal = userTerminalAccess(*user);
  if (terminal == "read" || terminal == "none") {
    return deny(w, 403, "Terminal Write or Full access is required for network Git");
  }

  // 4. Its git access in the lease's project.
  const auto project = projectForContainedPath(username, root);
  if (!project || project->permissions.GitAccess == "none") {
    return deny(w, 403, "Git access is not enabled for this project");
  }

  // 5. Pushes need write.
  const bool push = rest.ends_with("/git-receive-pack") || r.query("service") == "git-receive-pack";
  if (push && project->permissions.GitAccess != "write") {
    return deny(w, 403, "pushing requires Git write access on this project");
  }

  // 6. The project's own remote, named unambiguously.
  std::string_view rawPath = r.rawPath();
  if (rawPath.starts_with('/')) rawPath.remove_prefix(1);
  const auto rawSlash = rawPath.find('/');
  const std::string_view rawRest = rawSlash == std::string_view::npos ? std::string_view() : rawPath.substr(rawSlash + 1);
  if (ambiguousRest(rest, rawRest) || !repositoryAllowed(rest, project->repository.GitRepo, host)) {
    return deny(w, 403, "the session Git proxy authenticates only this project's configured remotes");
  }

  // 7. The credential, read afresh.
  auto credential = resolveGitCredential(host);
  if (!credential || !credential->has_value()) {
    return deny(w, 503, "no Git credentials are configured for " + host + " on this Manager");
  }

  forward(w, r, rest, **credential);
}

void ProxyState::forward(http::ResponseWriter& w, http::Request& r, const std::string& rest,
                         const gitCredential& credential) {
  http::ClientRequest out;
  out.method = r.method();
  out.url = "https://" + host + http::internal::escapePath("/" + rest);
  if (!r.rawQuery().empty()) out.url += "?" + r.rawQuery();
  for (const auto& [key, value] : r.headers()) {
    if (!droppedRequestHeader(key)) out.headers.add(key, value);
  }
  out.headers.set("Authorization",
                  "Basic " + base::crypto::base64Encode(credential.username + ":" + credential.password));
  if (r.contentLength() != 0) {
    out.bodyReader = [&r](char* buffer, std::size_t size) { return r.readSome(buffer, size); };
    out.bodySize = r.contentLength();
  }
  out.connectTimeout = std::chrono::seconds(15);
  out.followRedirects = false;
  out.decodeBody = false;

  // The remote's answer is relayed as it arrives, every piece flushed to
  // git at once; a credential rejection is held back (its body read up to
  // the limit) and replaced.
  bool started = false;
  int rejectedStatus = 0;
  std::size_t discarded = 0;
  auto startReply = [&](const http::Response& head) {
    started = true;
    for (const auto& [key, value] : head.headers) {
      if (!hopByHop(key)) w.header().add(key, value);
    }
    w.writeHeader(head.status);
  };
  out.onBody = [&](const http::Response& head, std::string_view chunk) -> base::Result<void> {
    if (head.status == 401 || head.status == 403) {
      rejectedStatus = head.status;
      discarded += chunk.size();
      if (discarded >= kRejectedBodyLimit) return base::fail("rejected answer read up to its limit");
      return {};
    }
    if (!started) startReply(head);
    if (auto written = w.write(chunk); !written) return base::fail(written.error());
    if (auto* flusher = w.flusher()) flusher->flush();
    return {};
  };

  auto sent = http::send(r.context(), std::move(out));
  if (!sent) {
    if (rejectedStatus != 0) return rejected(w, rejectedStatus);
    if (started) return;  // cut short after the head went out; git notices the short pack
    base::log::printf("git proxy: upstream {} failed for {}: {}", host, username, sent.error().message());
    writePlainText(w, 502, "Tolvane: the Git remote could not be reached from this Manager");
    return;
  }
  if (sent->status == 401 || sent->status == 403) return rejected(w, sent->status);
  if (!started) startReply(*sent);  // an answer without body bytes
  if (auto* flusher = w.flusher()) flusher->flush();
}

// The remote refused the deployment's credential: the user learns what to
// ask for, the administrators see it in the event log, and git sees a 403
// (not a 401, which would make it ask for a password it cannot have).
void ProxyState::rejected(http::ResponseWriter& w, int status) {
  record(status, false, "");
  if (const auto project = projectForContainedPath(username, root)) {
    OperationsEvent event;
    event.ResourceType = "project";
    event.ResourceID = project->repository.Permissions.ProjectID;
    event.ResourceName = project->repository.ProjectName;
    event.EventType = "git.auth";
    event.Status = "rejected";
    event.TriggerType = "api";
    event.Actor = username;
    event.Command = "git (session proxy)";
    event.Detail = fmt::format("{} answered HTTP {} to the deployment credential", host, status);
    (void)recordOperationsEvent(base::Context::background(), event);  // failures are logged there
  }
  base::log::printf("git proxy: {} rejected the deployment credential for {} (HTTP {})", host, username, status);
  const std::string body = gitAuthFailure{host, status, false, "", {}}.hint() + "\n";
  w.header().clear();
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(403);
  (void)w.write(body);  // a client gone away is no failure of the proxy
}

// A running proxy: its server on its own thread, stopped by `Close`.
class GitProxy final : public sessionGitProxy {
 public:
  GitProxy(std::shared_ptr<ProxyState> state, http::Listener listener)
      : state_(std::move(state)),
        address_(listener.address()),
        server_(std::make_unique<http::Server>(
            [state = state_](http::ResponseWriter& w, http::Request& r) { state->serveHTTP(w, r); },
            http::ServerOptions{.readHeaderTimeout = std::chrono::seconds(10), .writeTimeout = {}})) {
    thread_ = std::thread([server = server_.get(), l = std::move(listener)]() mutable { (void)server->serve(std::move(l)); });
  }
  ~GitProxy() override { Close(); }

  const std::string& address() const override { return address_; }
  const std::string& secret() const override { return state_->secret; }
  const std::string& host() const override { return state_->host; }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    server_->close();
    {
      std::unique_lock recorderLock(state_->recorderMu);
      state_->recorder = nullptr;
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<ProxyState> state_;
  std::string address_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<sessionGitProxy>> startGitProxy(std::string_view username, std::string_view root,
                                                             uint64_t /*generation*/, gitAuthFailureRecorder& recorder) {
  const std::string host = gitConfiguredHost();
  auto credential = resolveGitCredential(host);
  if (!credential) {
    std::call_once(halfSetWarning, [&] {
      base::log::printf("git proxy: WARNING no session Git proxy will be started: {}", credential.error().message());
    });
    return std::unique_ptr<sessionGitProxy>{};
  }
  if (!credential->has_value()) return std::unique_ptr<sessionGitProxy>{};

  auto random = base::crypto::randomBytes(32);
  if (!random) return base::fail(base::Error::wrapPrefix("generate Git proxy secret", random.error()));
  auto listener = http::listenTCP("127.0.0.1:0");
  if (!listener) return base::fail(base::Error::wrapPrefix("start session Git proxy", listener.error()));

  auto state = std::make_shared<ProxyState>();
  state->username = std::string(username);
  state->root = std::string(root);
  state->host = host;
  state->secret = base::crypto::hexEncode(*random);
  state->recorder = &recorder;
  return std::unique_ptr<sessionGitProxy>(std::make_unique<GitProxy>(std::move(state), std::move(*listener)));
}

}  // namespace tolvane
