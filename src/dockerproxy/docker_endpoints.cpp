// The container, exec, network and volume endpoints of the proxy.
#include <fmt/format.h>

#include "access/audit.h"
#include "base/json/json.h"
#include "dockerproxy/docker_json.h"
#include "dockerproxy/docker_proxy.h"
#include "sandbox/compose_policy.h"
#include "server/init_tables.h"
#include "store/permissions.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
using json::Value;
using namespace dockerproxy_internal;

namespace {

constexpr std::size_t kCreateBodyLimit = 4 << 20;
constexpr std::size_t kResourceBodyLimit = 1 << 20;
constexpr std::string_view kRulesRefuse = "Docker operation is not permitted by this user's command rules";
constexpr std::string_view kVolumeRemoval = "Removing Docker volume data requires the Volume Removal capability";
constexpr std::string_view kNetworkAdmin = "This Docker network operation requires admin host access";

// The first JSON value of at most `cap` bytes of the body, as an object
// whose member names pass `schema`; anything after the value is dropped.
std::optional<Value> readBodyObject(http::Request& r, std::size_t cap, const MemberSchema& schema) {
  std::string body;
  std::vector<char> buf(64 * 1024);
  while (body.size() < cap) {
    auto n = r.readSome(buf.data(), std::min(buf.size(), cap - body.size()));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  if (body.size() == cap && (r.contentLength() < 0 || r.contentLength() > static_cast<std::int64_t>(cap))) {
    r.noteBodyTooLarge();
  }
  auto v = json::parseFirst(body);
  if (!v || !v->isObject()) return std::nullopt;
  Value out;
  if (!canonicalMembers(*v, schema, out)) return std::nullopt;
  return out;
}

bool predefinedNetwork(std::string_view name) {
  for (auto n : kDockerBuiltinNetworks) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string_view> splitAll(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

struct ContainerOperation {
  std::string_view op;
  std::string_view rule;
};
constexpr ContainerOperation kContainerOperations[] = {
    {"json", "inspect"},   {"logs", "logs"},     {"stats", "stats"},     {"top", "top"},
    {"changes", "diff"},   {"start", "start"},   {"stop", "stop"},       {"restart", "restart"},
    {"kill", "kill"},      {"pause", "pause"},   {"unpause", "unpause"}, {"rename", "rename"},
    {"wait", "wait"},      {"attach", "attach"}, {"archive", "cp"},      {"exec", "exec"},
    {"", "rm"},
};

Value labelled(const Value& body, const std::string& root) {
  const Value* labels = objectAt(body, "Labels");
  Value l = labels != nullptr ? *labels : Value::object();
  l.set(std::string(kProjectRootLabel), root);
  return withMember(body, "Labels", std::move(l));
}

}  // namespace

void projectDockerProxy::serveContainerCreate(http::ResponseWriter& w, http::Request& r, const User& user) {
  auto body = readBodyObject(r, kCreateBodyLimit, kContainerCreateSchema);
  if (!body) return dockerProjectError(w, 400, "Invalid Docker create request");
  const Value* hcp = objectAt(*body, "HostConfig");
  const Value hostConfig = hcp != nullptr ? *hcp : Value();
  // Either list, even empty, changes what /proc and /sys show inside the
  // container; an empty one un-masks them entirely.
  for (std::string_view key : {"MaskedPaths", "ReadonlyPaths"}) {
    const Value* v = hcp != nullptr ? hcp->find(key) : nullptr;
    if (v != nullptr && !v->isNull()) {
      return dockerProjectError(w, 403, fmt::format("Docker {} requires admin host access", key));
    }
  }
  if (auto s = safeHostConfig(hostConfig); !s) return dockerProjectError(w, 403, s.error().message());
  if (auto s = safeVolumeMounts(r.context(), hostConfig); !s) return dockerProjectError(w, 403, s.error().message());
  if (trueAt(hostConfig, "AutoRemove") && userVolumeAccess(user) != "remove") {
    return dockerProjectError(w, 403, kVolumeRemoval);
  }
  const std::string image = textAt(*body, "Image");
  auto inspected = get(r.context(), "/images/" + escapeSegment(image) + "/json");
  if (!inspected) {
    return dockerProjectError(
        w, 403, "Container images must already belong to the assigned project; image provisioning requires admin");
  }
  auto ok = authorizeImage(r.context(), image, textAt(*inspected, "Id"));
  if (!ok) return dockerProjectError(w, 403, ok.error().message());
  if (!*ok) {
    return dockerProjectError(
        w, 403,
        "Container images must belong to the assigned project or be declared in its validated Compose configuration");
  }
  if (const std::string mode = textAt(hostConfig, "NetworkMode"); !mode.empty() && !predefinedNetwork(mode)) {
    auto a = networkAccess(r.context(), mode, false);
    if (!a || !a->allowed) {
      return dockerProjectError(
          w, 403, "Container networks must belong to the assigned project; other networks require admin provisioning");
    }
  }
  if (const Value* networking = objectAt(*body, "NetworkingConfig")) {
    if (auto s = safeNetworkEndpoints(r.context(), *networking); !s) {
      return dockerProjectError(w, 403, s.error().message());
    }
  }
  const Value rewritten = labelled(*body, root);
  if (!rule({"docker", "run"}, user)) return dockerProjectError(w, 403, kRulesRefuse);
  forward(w, r, json::encode(rewritten));
}

void projectDockerProxy::serveContainer(http::ResponseWriter& w, http::Request& r, const User& user,
                                        std::string_view rest) {
  const auto parts = splitAll(rest);
  if (parts[0].empty()) return dockerProjectError(w, 403, "Invalid container");
  if (parts.size() > 2) return dockerProjectError(w, 403, "Unsupported Docker container endpoint");
  const std::string ref(parts[0]);
  const std::string_view op = parts.size() == 2 ? parts[1] : std::string_view();
  const ContainerOperation* found = nullptr;
  for (const auto& o : kContainerOperations) {
    if (o.op == op) found = &o;
  }
  if (found == nullptr) {
    return dockerProjectError(w, 403, "This Docker operation requires admin host access");
  }
  const std::string& m = r.method();
  const bool checkHost = (m != "GET" && m != "HEAD") || op == "attach" || op == "archive";
  if (auto c = container(r.context(), ref, checkHost); !c) return dockerProjectError(w, 403, c.error().message());
  if (op.empty()) {
    if (m != "DELETE") return dockerProjectError(w, 403, "Unsupported container endpoint");
    if (dockerQueryBool(r, "v")) {
      if (userVolumeAccess(user) != "remove") return dockerProjectError(w, 403, kVolumeRemoval);
      recordAuditEvent(r.context(), auditEvent{.Actor = username,
                                               .ActorRole = user.Role,
                                               .Action = "docker.volume.remove",
                                               .ResourceType = "container",
                                               .ResourceID = ref,
                                               .Detail = "authorised docker rm -v in " + root});
    }
  }
  if (op == "exec") return serveExecCreate(w, r, user, ref);
  if (!rule({"docker", std::string(found->rule)}, user)) return dockerProjectError(w, 403, kRulesRefuse);
  forward(w, r);
}

void projectDockerProxy::serveExecCreate(http::ResponseWriter& w, http::Request& r, const User& user,
                                         const std::string& ref) {
  auto body = readBodyObject(r, kCreateBodyLimit, kExecCreateSchema);
  if (!body) return dockerProjectError(w, 400, "Invalid Docker exec request");
  if (trueAt(*body, "Privileged")) return dockerProjectError(w, 403, "Privileged Docker exec requires admin");
  const std::string encoded = json::encode(*body);
  if (!rule({"docker", "exec"}, user)) return dockerProjectError(w, 403, "docker exec is not permitted");
  sendOwn(w, r, encoded, kCreateBodyLimit, [&](int status, const std::string& answer) {
    if (status >= 300) return;
    auto v = json::parseFirst(answer);
    if (!v) return;
    if (const std::string id = textAt(*v, "Id"); !id.empty()) {
      std::lock_guard lock(mu_);
      execs_[id] = ref;
    }
  });
}

void projectDockerProxy::serveExec(http::ResponseWriter& w, http::Request& r, const User& user,
                                   std::string_view rest) {
  const auto parts = splitAll(rest);
  if (parts.size() != 2 || (parts[1] != "start" && parts[1] != "json" && parts[1] != "resize")) {
    return dockerProjectError(w, 403, "Unsupported Docker exec endpoint");
  }
  std::string ref;
  {
    std::lock_guard lock(mu_);
    auto it = execs_.find(std::string(parts[0]));
    if (it == execs_.end()) return dockerProjectError(w, 403, "Exec is outside this project terminal");
    ref = it->second;
  }
  if (auto c = container(r.context(), ref, true); !c) return dockerProjectError(w, 403, c.error().message());
  if (!rule({"docker", "exec"}, user)) return dockerProjectError(w, 403, kRulesRefuse);
  forward(w, r);
}

void projectDockerProxy::serveNetworkCreate(http::ResponseWriter& w, http::Request& r, const User& user) {
  if (!rule({"docker", "network", "create"}, user)) {
    return dockerProjectError(w, 403, "docker network create is not permitted");
  }
  auto body = readBodyObject(r, kResourceBodyLimit, kNetworkCreateSchema);
  if (!body) return dockerProjectError(w, 400, "Invalid Docker network create request");
  if (auto s = safeProjectNetwork(*body); !s) return dockerProjectError(w, 403, s.error().message());
  const std::string name = textAt(*body, "Name");
  if (name.empty() || predefinedNetwork(name)) return dockerProjectError(w, 403, "A project Docker network needs its own name");
  if (auto a = networkAccess(r.context(), name, true); a) {
    if (!a->allowed) return dockerProjectError(w, 403, "Network is outside the assigned project");
  } else if (dockerResourceStatus(a.error()) != 404) {
    return dockerProjectError(w, 403, a.error().message());
  }
  sendOwn(w, r, json::encode(labelled(*body, root)), kResourceBodyLimit, [&](int status, const std::string& answer) {
    if (status >= 300) return;
    std::string id;
    if (auto v = json::parseFirst(answer)) id = textAt(*v, "Id");
    (void)networks.note({name, id});
  });
}

void projectDockerProxy::serveNetwork(http::ResponseWriter& w, http::Request& r, const User& user,
                                      std::string_view rest) {
  const auto slash = rest.find('/');
  const std::string name(rest.substr(0, slash));
  const std::string_view sub = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (name.empty() || sub.find('/') != std::string_view::npos) {
    return dockerProjectError(w, 403, "Unsupported Docker network endpoint");
  }
  const std::string& m = r.method();
  if (sub.empty() && m == "GET") {
    auto a = networkAccess(r.context(), name, false);
    if (!a) {
      if (dockerResourceStatus(a.error()) == 404) return dockerProjectError(w, 404, "No such network: " + name);
      return dockerProjectError(w, 403, a.error().message());
    }
    if (!a->allowed) return dockerProjectError(w, 403, "Network is outside the assigned project");
    if (!rule({"docker", "network", "inspect"}, user)) return dockerProjectError(w, 403, kRulesRefuse);
    return forward(w, r);
  }
  if (sub.empty() && m == "DELETE") {
    if (!ownsNetwork(r.context(), name)) return dockerProjectError(w, 403, "Network is outside the assigned project");
    if (!rule({"docker", "network", "rm"}, user)) return dockerProjectError(w, 403, kRulesRefuse);
    return forward(w, r);
  }
  if (sub == "connect" || sub == "disconnect") {
    if (m != "POST") return dockerProjectError(w, 403, kNetworkAdmin);
    auto a = networkAccess(r.context(), name, false);
    if (!a || !a->allowed) return dockerProjectError(w, 403, "Network is outside the assigned project");
    auto body = readBodyObject(r, kResourceBodyLimit, kNetworkAttachSchema);
    if (!body) return dockerProjectError(w, 400, "Invalid Docker network attach request");
    const std::string target = textAt(*body, "Container");
    if (target.empty()) return dockerProjectError(w, 403, "A Docker network attach needs a project container");
    if (auto c = container(r.context(), target, false); !c) return dockerProjectError(w, 403, c.error().message());
    if (!rule({"docker", "network", std::string(sub)}, user)) return dockerProjectError(w, 403, kRulesRefuse);
    return forward(w, r, json::encode(*body));
  }
  return dockerProjectError(w, 403, kNetworkAdmin);
}

void projectDockerProxy::serveVolumeCreate(http::ResponseWriter& w, http::Request& r, const User& user) {
  if (!rule({"docker", "volume", "create"}, user)) {
    return dockerProjectError(w, 403, "docker volume create is not permitted");
  }
  auto body = readBodyObject(r, kResourceBodyLimit, kVolumeCreateSchema);
  if (!body) return dockerProjectError(w, 400, "Invalid Docker volume create request");
  const std::string driver = textAt(*body, "Driver");
  const Value* driverOpts = body->find("DriverOpts");
  if ((!driver.empty() && driver != "local") || (driverOpts != nullptr && driverOpts->size() > 0)) {
    return dockerProjectError(w, 403, "Docker volume driver options require admin host access");
  }
  if (const std::string name = textAt(*body, "Name"); !name.empty()) {
    if (auto a = volumeAccess(r.context(), name, true); a) {
      if (!a->allowed) return dockerProjectError(w, 403, "Volume is outside the assigned project");
    } else if (dockerResourceStatus(a.error()) != 404) {
      return dockerProjectError(w, 403, a.error().message());
    }
  }
  createResource(w, r, labelled(*body, root), [this](const Value& created) {
    if (const std::string name = textAt(created, "Name"); !name.empty()) (void)volumes.note({name});
  });
}

void projectDockerProxy::serveVolume(http::ResponseWriter& w, http::Request& r, const User& user,
                                     std::string_view rest) {
  const std::string name(rest);
  if (name.empty() || name.find('/') != std::string::npos) {
    return dockerProjectError(w, 403, "Unsupported Docker volume endpoint");
  }
  const std::string& m = r.method();
  if (m != "GET" && m != "DELETE") return dockerProjectError(w, 403, "Unsupported Docker volume endpoint");
  const bool remove = m == "DELETE";
  auto a = volumeAccess(r.context(), name, remove);
  if (!a) {
    if (dockerResourceStatus(a.error()) == 404) return dockerProjectError(w, 404, "No such volume: " + name);
    return dockerProjectError(w, 403, a.error().message());
  }
  if (!a->allowed) return dockerProjectError(w, 403, "Volume is outside the assigned project");
  if (remove) {
    if (userVolumeAccess(user) != "remove") return dockerProjectError(w, 403, kVolumeRemoval);
    recordAuditEvent(r.context(), auditEvent{.Actor = username,
                                             .ActorRole = user.Role,
                                             .Action = "docker.volume.remove",
                                             .ResourceType = "volume",
                                             .ResourceID = name,
                                             .Detail = "authorised docker volume rm in " + root});
  }
  if (!rule({"docker", "volume", remove ? "rm" : "inspect"}, user)) return dockerProjectError(w, 403, kRulesRefuse);
  forward(w, r);
}

}  // namespace tolvane
