/*
 * Links a project's proxy to the host's Docker Engine over a Unix socket and keeps the record of
 * what was seen as the project's. `connect` must succeed first: it publishes one `Connection`
 * under `mu_`, and the reading and relaying methods then take a shared copy of it and talk to
 * Docker without the lock. Image IDs pass through the in-memory snapshot to the user store, from
 * which a later proxy for the same root loads them again. The free functions normalise image
 * references, compare project roots and shape errors the way the Engine does.
 */
#include "dockerproxy/docker_proxy.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/http/client.h"
#include "base/http/reverse_proxy.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "dockerproxy/compose_build.h"
#include "store/project_docker_images.h"
#include "store/user_store.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
using json::Value;

namespace {

constexpr std::size_t kDockerReadLimit = 16 << 20;
constexpr auto kDockerClientTimeout = std::chrono::seconds(30);
constexpr auto kContextInspectTimeout = std::chrono::seconds(5);
constexpr auto kImageStoreTimeout = std::chrono::seconds(5);
constexpr std::string_view kResourceUnavailable = "Docker resource is unavailable";

// GET through the Engine's socket, 30 s, the first JSON value of at most
// 16 MiB; any status but 200 is a dockerResourceError.
base::Result<Value> getFrom(const base::Context& ctx, const std::string& socketPath, std::string_view path) {
  auto [reqCtx, cancel] = base::withTimeout(ctx, kDockerClientTimeout);
  base::Defer done([&] { cancel(); });
  http::ClientRequest req;
  req.url = "http://docker" + std::string(path);
  req.unixSocketPath = socketPath;
  req.maxResponseBytes = kDockerReadLimit;
  req.truncateResponse = true;
  auto resp = http::send(reqCtx, std::move(req));
  if (!resp) return base::fail(std::move(resp.error()));
  if (resp->status != 200) return base::fail(newDockerResourceError(resp->status));
  return json::parseFirst(resp->body);
}

}  // namespace

// The one-time connection: written once under `mu_`, read freely after.
struct projectDockerProxy::Connection {
  std::string socketPath;
  std::unique_ptr<http::UnixReverseProxy> proxy;
  bool dockerDesktop = false;
};

// Returns what this call added, not what the list held, so a caller can persist the new texts
// alone: {"a", "", "a"} noted into an empty snapshot returns {"a"}, and a second time returns
// nothing.
std::vector<std::string> projectResourceSnapshot::note(const std::vector<std::string>& list) {
  std::vector<std::string> added;
  std::lock_guard lock(mu_);
  if (!seen_) seen_.emplace();
  for (const std::string& t : list) {
    if (t.empty()) continue;
    if (seen_->insert(t).second) added.push_back(t);
  }
  return added;
}

bool projectResourceSnapshot::has(std::string_view text) const {
  std::lock_guard lock(mu_);
  return seen_ && seen_->contains(std::string(text));
}

// Copies under the lock into the caller's own set, which can then be used without locking; entries
// already in that set are kept.
std::set<std::string>& projectResourceSnapshot::into(std::set<std::string>& set) const {
  std::lock_guard lock(mu_);
  if (seen_) set.insert(seen_->begin(), seen_->end());
  return set;
}

// The status travels as a typed detail beside the fixed text, so `dockerResourceStatus` can still
// tell a 404 from another status after the error has been wrapped.
base::Error newDockerResourceError(int status) {
  return base::Error(std::string(kResourceUnavailable))
      .withDetail(std::make_shared<const dockerResourceError>(status));
}

// No value means the error did not come from a non-200 answer, for instance because the request
// itself failed.
std::optional<int> dockerResourceStatus(const base::Error& e) {
  if (const auto* d = e.findDetail<dockerResourceError>()) return d->Status;
  return std::nullopt;
}

void dockerProjectError(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(json::encodeLine(Value::object().set("message", message)));
}

void rememberProjectImages(std::string_view root, const std::vector<std::string>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    // Callers mix references such as nginx:latest with IDs. Only IDs are stored, since a tag can
    // later point to a different image while an ID cannot.
    if (e.starts_with("sha256:")) ids.push_back(e);
  }
  SQLUserStore* store = userStore();
  if (store == nullptr || ids.empty()) return;
  // Detached from the request: the row is worth keeping even when the
  // client hangs up.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kImageStoreTimeout);
  base::Defer done([&] { cancel(); });
  if (auto r = recordProjectDockerImages(ctx, *store, root, ids); !r) {
    base::log::printf("project Docker proxy: could not remember image ownership for {}: {}", root,
                      r.error().message());
  }
}

std::vector<std::string> rememberedProjectImages(std::string_view root) {
  SQLUserStore* store = userStore();
  if (store == nullptr) return {};
  // Independent of any request's context, which matters because `loadImages` reads just once per
  // proxy: a client hanging up at that moment would otherwise leave the proxy without its
  // remembered images.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kImageStoreTimeout);
  base::Defer done([&] { cancel(); });
  auto ids = projectDockerImages(ctx, *store, root);
  if (!ids) {
    base::log::printf("project Docker proxy: could not read image ownership for {}: {}", root,
                      ids.error().message());
    return {};
  }
  return std::move(*ids);
}

// Makes different spellings of one image compare equal: docker.io/library/nginx and nginx both
// become nginx:latest, and index.docker.io/library/redis:7 becomes redis:7. A reference with a
// digest gets no tag added.
std::string projectImageReference(std::string_view reference) {
  std::string_view ref = reference;
  if (ref.starts_with("docker.io/")) ref.remove_prefix(10);
  if (ref.starts_with("index.docker.io/")) ref.remove_prefix(16);
  if (ref.starts_with("library/")) ref.remove_prefix(8);
  std::string out(ref);
  if (out.find('@') == std::string::npos) {
    const auto slash = out.rfind('/');
    // A colon marks a tag only after the last slash; before it, it belongs to a registry port. So
    // localhost:5000/app becomes localhost:5000/app:latest instead of passing as already tagged.
    const std::string_view last = slash == std::string::npos ? std::string_view(out) : std::string_view(out).substr(slash + 1);
    if (last.find(':') == std::string_view::npos) out += ":latest";
  }
  return out;
}

// The tag parameter may hold a digest, which is joined with "@" where a tag takes ":". Image nginx
// with tag 1.25 gives nginx:1.25, and with no tag nginx:latest.
std::string imagePullReference(std::string_view image, std::string_view tag) {
  if (tag.empty()) return projectImageReference(image);
  if (tag.starts_with("sha256:")) return projectImageReference(std::string(image) + "@" + std::string(tag));
  return projectImageReference(std::string(image) + ":" + std::string(tag));
}

bool dockerQueryBool(const http::Request& r, std::string_view key) {
  const std::string v = base::text::toLower(base::text::trimSpace(r.query(key)));
  return !(v.empty() || v == "0" || v == "no" || v == "none" || v == "false");
}

bool sameProjectRoot(std::string_view a, std::string_view b) {
  // Missing labels arrive here as "", so two empty strings must not count as the same root.
  if (a.empty() || b.empty()) return false;
  // Comparing the cleaned text first settles equal spellings without touching the disk, which also
  // works for a directory that no longer exists. Past this point both paths must resolve,
  // otherwise the answer is false.
  if (base::path::clean(a) == base::path::clean(b)) return true;
  auto ra = base::fsx::evalSymlinks(std::string(a));
  auto rb = base::fsx::evalSymlinks(std::string(b));
  return ra && rb && *ra == *rb;
}

projectDockerProxy::projectDockerProxy(std::string username, std::string root, std::uint64_t generation)
    : username(std::move(username)), root(std::move(root)), generation(generation) {}

projectDockerProxy::~projectDockerProxy() = default;

std::shared_ptr<projectDockerProxy> newProjectDockerProxy(std::string username, std::string root,
                                                          std::uint64_t generation) {
  auto p = std::make_shared<projectDockerProxy>(std::move(username), std::move(root), generation);
  p->resolveCompose = [](std::string_view file, std::string_view root) {
    return validateComposeProject(file, root);
  };
  // The proxy owns the handler, so it refers to the proxy without owning it.
  projectDockerProxy* self = p.get();
  p->setComposeBuildHandler(
      [self](http::ResponseWriter& w, http::Request& r, const User& user) { composeBuild(*self, w, r, user); });
  return p;
}

// The caller gets its own shared reference, so the lock is released before any exchange with
// Docker begins.
std::shared_ptr<const projectDockerProxy::Connection> projectDockerProxy::connection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

bool projectDockerProxy::dockerDesktop() const {
  auto c = connection();
  return c && c->dockerDesktop;
}

void projectDockerProxy::setComposeBuildHandler(composeBuildHandler handler) {
  std::lock_guard lock(mu_);
  buildHandler_ = std::move(handler);
}

base::Result<void> projectDockerProxy::connect(const base::Context& ctx) {
  // Held to the end: requests arriving meanwhile wait for this one attempt.
  std::lock_guard lock(mu_);
  // A failed attempt leaves `conn_` empty, so the next call tries again; after a success the
  // endpoint is not looked up any more.
  if (conn_) return {};
  std::string endpoint;
  // An empty DOCKER_HOST counts as unset.
  if (const char* env = std::getenv("DOCKER_HOST"); env != nullptr && *env != '\0') {
    endpoint = env;
  } else {
    auto [inspectCtx, cancel] = base::withTimeout(ctx, kContextInspectTimeout);
    base::Defer done([&] { cancel(); });
    base::exec::Command cmd{.path = "docker", .args = {"context", "inspect", "--format", "{{.Endpoints.docker.Host}}"}};
    auto ran = base::exec::run(inspectCtx, cmd);
    if (!ran) return base::fail(base::Error::wrap("Docker is unavailable on this Manager: " + ran.error().message(),
                                                  std::move(ran.error())));
    // A run can also return a result that itself carries an error; both cases are reported with
    // the same text.
    if (ran->error) {
      return base::fail(base::Error::wrap("Docker is unavailable on this Manager: " + ran->error->message(),
                                          std::move(*ran->error)));
    }
    endpoint = std::string(base::text::trimSpace(ran->output));
  }
  if (!endpoint.starts_with("unix://")) return base::fail("Project Docker requires a local Unix Docker endpoint");
  auto c = std::make_shared<Connection>();
  c->socketPath = endpoint.substr(7);
  c->proxy = std::make_unique<http::UnixReverseProxy>(
      c->socketPath, "docker", [](http::ResponseWriter& w, http::Request&, const base::Error& e) {
        dockerProjectError(w, 502, "Docker daemon is unavailable: " + e.message());
      });
  // The flag is still filled in after this, but no other thread sees it change, because
  // `connection()` needs `mu_`, held until return. For the same reason the read below uses
  // `getFrom`: `get` would lock `mu_` a second time and deadlock.
  conn_ = c;
  // Docker Desktop reports host paths under /host_mnt/; a failed read
  // leaves the connection made and the flag off.
  auto info = getFrom(ctx, c->socketPath, "/info");
  if (info) {
    const Value* os = info->find("OperatingSystem");
    auto text = os != nullptr ? os->asString() : std::nullopt;
    if (text && text->find("Docker Desktop") != std::string_view::npos) c->dockerDesktop = true;
  }
  return {};
}

// Does not connect by itself: without an earlier successful `connect` it fails before anything is
// sent.
base::Result<Value> projectDockerProxy::get(const base::Context& ctx, std::string_view path) {
  auto c = connection();
  if (!c) return base::fail("Docker is not connected");
  return getFrom(ctx, c->socketPath, path);
}

// Concurrent callers wait until the first load is done. A failed read gives an empty list and
// still uses up the one load.
void projectDockerProxy::loadImages() {
  std::call_once(imagesLoaded_, [this] { (void)images.note(rememberedProjectImages(root)); });
}

void projectDockerProxy::noteImages(const std::vector<std::string>& references) {
  // The load must come first: otherwise IDs already in the store would look new to `note` and be
  // written again.
  loadImages();
  auto added = images.note(references);
  if (!added.empty()) rememberProjectImages(root, added);
}

// Requires an earlier successful `connect`, as the connection is used directly.
void projectDockerProxy::forward(http::ResponseWriter& w, http::Request& r, const std::optional<std::string>& body) {
  auto c = connection();
  c->proxy->serve(w, r, body);
}

void projectDockerProxy::serveEngine(http::ResponseWriter& w, http::Request& r) {
  auto c = connection();
  if (!c) return dockerProjectError(w, 503, "Docker is not connected");
  c->proxy->serve(w, r);
}

// Replaces the client's body with `body` but keeps its method, URI and remaining headers. Requires
// an earlier successful `connect`.
void projectDockerProxy::sendOwn(http::ResponseWriter& w, http::Request& r, const std::string& body, std::size_t cap,
                                 const std::function<void(int, const std::string&)>& onAnswer) {
  auto c = connection();
  auto [ctx, cancel] = base::withTimeout(r.context(), kDockerClientTimeout);
  base::Defer done([&] { cancel(); });
  http::ClientRequest req;
  req.method = r.method();
  req.url = "http://docker" + r.requestURI();
  req.unixSocketPath = c->socketPath;
  for (const auto& f : r.headers()) {
    // These headers describe the client's own connection and original body; a Content-Length
    // copied from it would no longer fit the new body.
    if (http::equalFold(f.key, "Host") || http::equalFold(f.key, "Content-Length") ||
        http::equalFold(f.key, "Transfer-Encoding") || http::equalFold(f.key, "Connection")) {
      continue;
    }
    req.headers.add(f.key, f.value);
  }
  req.headers.set("Content-Type", "application/json");
  // Asks for an uncompressed answer, since `onAnswer` reads the text and the reply to the client
  // names no encoding.
  req.headers.set("Accept-Encoding", "identity");
  req.body = body;
  req.maxResponseBytes = cap;
  req.truncateResponse = true;
  // Values copied from the client are checked before anything reaches Docker, so a bad one ends in
  // a 400 here.
  if (auto checked = http::checkHeaderValues(req.headers); !checked) {
    return dockerProjectError(w, 400, checked.error().message());
  }
  auto resp = http::send(ctx, std::move(req));
  if (!resp) return dockerProjectError(w, 502, resp.error().message());
  // Runs for whatever status Docker answered, so the callback has to look at it; it is skipped
  // when the exchange failed. It comes before the reply, so anything it records is in place before
  // the client can follow up.
  if (onAnswer) onAnswer(resp->status, resp->body);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(resp->status);
  (void)w.write(resp->body);
}

}  // namespace tolvane
