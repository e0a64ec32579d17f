// The proxy's handler: the gate every request passes, the accepted surface
// in matching order, negotiation, and the image endpoints.
#include <fmt/format.h>

#include "access/user_snapshot.h"
#include "base/json/json.h"
#include "dockerproxy/docker_json.h"
#include "dockerproxy/docker_proxy.h"
#include "dockerproxy/docker_rules.h"
#include "server/operations_registry.h"
#include "server/roles.h"
#include "store/permissions.h"
#include "terminal/command_policy.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
using json::Value;
using namespace dockerproxy_internal;

namespace {

constexpr std::string_view kAccessChanged = "Project terminal access changed; reconnect";
constexpr std::string_view kAdminOnly =
    "This Docker operation requires admin host access; the project terminal supports project containers only";

// The path with a leading API-version prefix (/v1.45) removed; other
// spellings (/v1, /vx.y) stay.
std::string_view dispatchPath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path[1] != 'v') return path;
  std::size_t i = 2;
  const std::size_t majorStart = i;
  while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
  if (i == majorStart || i >= path.size() || path[i] != '.') return path;
  ++i;
  const std::size_t minorStart = i;
  while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
  if (i == minorStart) return path;
  return path.substr(i);
}

}  // namespace

void projectDockerProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto user = getUser(username);
  if (!user || !user->Enabled || !assignedRoot(*user) || operationsGeneration(username) != generation) {
    return dockerProjectError(w, 403, kAccessChanged);
  }
  const std::string access = userTerminalAccess(*user);
  if (access != "write" && access != "full") {
    return dockerProjectError(w, 403, "Docker requires Terminal Write or Full access");
  }
  if (auto c = connect(r.context()); !c) return dockerProjectError(w, 503, c.error().message());

  const std::string_view path = dispatchPath(r.path());
  const std::string& m = r.method();
  if (m == "POST" && path == "/tolvane/compose-build") {
    composeBuildHandler build;
    {
      std::lock_guard lock(mu_);
      build = buildHandler_;
    }
    if (!build) return dockerProjectError(w, 403, kAdminOnly);
    return build(w, r, *user);
  }
  if (m == "POST" && path == "/images/create") return serveImagePull(w, r, *user);
  if (path == "/_ping" || path == "/version") return serveNegotiation(w, r, *user, path);
  if (m == "GET" && path == "/containers/json") return serveContainerList(w, r, *user);
  if (m == "GET" && path == "/images/json") return serveImageList(w, r, *user);
  if (m == "GET" && path.starts_with("/images/") && path.ends_with("/json") && path.size() > 13) {
    return serveImageInspect(w, r, *user, path);
  }
  if (m == "POST" && path == "/containers/create") return serveContainerCreate(w, r, *user);
  if (path.starts_with("/containers/")) return serveContainer(w, r, *user, path.substr(12));
  if (m == "GET" && path == "/networks") return serveNetworkList(w, r, *user);
  if (m == "POST" && path == "/networks/create") return serveNetworkCreate(w, r, *user);
  if (path.starts_with("/networks/")) return serveNetwork(w, r, *user, path.substr(10));
  if (m == "GET" && path == "/volumes") return serveVolumeList(w, r, *user);
  if (m == "POST" && path == "/volumes/create") return serveVolumeCreate(w, r, *user);
  if (path.starts_with("/volumes/")) return serveVolume(w, r, *user, path.substr(9));
  if (path.starts_with("/exec/")) return serveExec(w, r, *user, path.substr(6));
  return dockerProjectError(w, 403, kAdminOnly);
}

void projectDockerProxy::serveNegotiation(http::ResponseWriter& w, http::Request& r, const User& user,
                                          std::string_view path) {
  if (!rule({"docker"}, user)) {
    const auto& global = globalTerminalCommandRules();
    const auto& allow = user.TerminalCmdAllow ? *user.TerminalCmdAllow : global.Allow;
    bool any = false;
    for (const auto& canonical : projectDockerCanonicalRules(allow)) {
      auto words = tokenizeCommand(canonical);
      if (words && !words->empty() && (*words)[0] == "docker") any = true;
    }
    if (!any) return dockerProjectError(w, 403, "Docker is not permitted by the command rules");
  }
  const std::string& m = r.method();
  if (m == "GET" || m == "HEAD" || (m == "POST" && path == "/_ping")) return forward(w, r);
  return dockerProjectError(w, 403, "Unsupported Docker negotiation");
}

void projectDockerProxy::serveImagePull(http::ResponseWriter& w, http::Request& r, const User& user) {
  const std::string fromImage(r.query("fromImage"));
  if (fromImage.empty() || !r.query("fromSrc").empty()) {
    return dockerProjectError(w, 403, "Image imports require admin host access");
  }
  auto declared = composeResources();
  if (!declared) return dockerProjectError(w, 403, declared.error().message());
  if (!declared->images.contains(imagePullReference(fromImage, r.query("tag")))) {
    return dockerProjectError(w, 403,
                              "Image pulls must be declared in the assigned project's validated Compose configuration");
  }
  if (!rule({"docker", "pull"}, user)) {
    return dockerProjectError(w, 403, "Docker operation is not permitted by this user's command rules");
  }
  forward(w, r);
}

base::Result<std::vector<Value>> projectDockerProxy::listFromDocker(const base::Context& ctx,
                                                                    const std::string& target) {
  auto list = get(ctx, target);
  if (!list) return base::fail(std::move(list.error()));
  if (!list->isArray()) return base::fail("json: cannot unmarshal " + std::string(list->typeName()) + " into a list");
  return list->items();
}

namespace {

void answerList(http::ResponseWriter& w, const std::vector<Value>& kept) {
  Value out = Value::array();
  for (const auto& v : kept) out.push(v);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(json::encodeLine(out));
}

}  // namespace

void projectDockerProxy::serveImageList(http::ResponseWriter& w, http::Request& r, const User& user) {
  if (!rule({"docker", "images"}, user)) return dockerProjectError(w, 403, "docker images is not permitted");
  auto list = listFromDocker(r.context(), r.requestURI());
  if (!list) return dockerProjectError(w, 502, list.error().message());
  const auto owned = projectImages(r.context());
  std::vector<Value> kept;
  for (const auto& i : *list) {
    if (owned.contains(textAt(i, "Id"))) kept.push_back(i);
  }
  answerList(w, kept);
}

void projectDockerProxy::serveImageInspect(http::ResponseWriter& w, http::Request& r, const User& user,
                                           std::string_view path) {
  if (!rule({"docker", "inspect"}, user)) return dockerProjectError(w, 403, "docker inspect is not permitted");
  auto image = get(r.context(), r.requestURI());
  if (!image) return dockerProjectError(w, 404, image.error().message());
  const std::string_view reference = path.substr(8, path.size() - 8 - 5);
  auto ok = authorizeImage(r.context(), reference, textAt(*image, "Id"));
  if (!ok) return dockerProjectError(w, 403, ok.error().message());
  if (!*ok) return dockerProjectError(w, 403, "Image is outside the assigned project");
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(json::encodeLine(*image));
}

void projectDockerProxy::serveContainerList(http::ResponseWriter& w, http::Request& r, const User& user) {
  if (!rule({"docker", "ps"}, user)) return dockerProjectError(w, 403, "docker ps is not permitted");
  auto list = listFromDocker(r.context(), r.requestURI());
  if (!list) return dockerProjectError(w, 502, list.error().message());
  std::vector<Value> kept;
  for (const auto& c : *list) {
    if (owns(labelsOf(objectAt(c, "Labels")))) kept.push_back(c);
  }
  answerList(w, kept);
}

void projectDockerProxy::serveNetworkList(http::ResponseWriter& w, http::Request& r, const User& user) {
  if (!rule({"docker", "network", "ls"}, user)) return dockerProjectError(w, 403, "docker network ls is not permitted");
  auto list = listFromDocker(r.context(), r.requestURI());
  if (!list) return dockerProjectError(w, 502, list.error().message());
  std::vector<Value> kept;
  for (const auto& n : *list) {
    const std::string id = textAt(n, "Id");
    if (ownsNetwork(r.context(), id.empty() ? textAt(n, "Name") : id)) kept.push_back(n);
  }
  answerList(w, kept);
}

void projectDockerProxy::serveVolumeList(http::ResponseWriter& w, http::Request& r, const User& user) {
  if (!rule({"docker", "volume", "ls"}, user)) return dockerProjectError(w, 403, "docker volume ls is not permitted");
  auto answer = get(r.context(), r.requestURI());
  if (!answer) return dockerProjectError(w, 502, answer.error().message());
  Value kept = Value::array();
  if (const Value* vols = answer->find("Volumes"); vols != nullptr) {
    for (const auto& v : vols->items()) {
      const std::string name = textAt(v, "Name");
      if (!name.empty() && ownsVolume(r.context(), name)) kept.push(v);
    }
  }
  const Value* warnings = answer->find("Warnings");
  Value out = Value::object().set("Volumes", std::move(kept)).set("Warnings", warnings != nullptr ? *warnings : Value());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(json::encodeLine(out));
}

}  // namespace tolvane
