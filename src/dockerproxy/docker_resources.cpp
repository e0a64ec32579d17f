// The proxy's resource checks: the project's declared Compose resources,
// whether a named network or volume may be used or counts as owned, and the
// checks of a container's networks, volumes and host configuration.
#include <fmt/format.h>

#include "base/http/client.h"
#include "base/json/json.h"
#include "docker/compose_discovery.h"
#include "dockerproxy/docker_json.h"
#include "dockerproxy/docker_proxy.h"
#include "sandbox/compose_command.h"
#include "sandbox/compose_policy.h"
#include "server/init_tables.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
using json::Value;
using namespace dockerproxy_internal;

namespace {

bool builtinNetwork(std::string_view name) {
  for (auto n : kDockerBuiltinNetworks) {
    if (n == name) return true;
  }
  return false;
}

// A missing label reads as an empty string, so a caller comparing it with a project name must
// first make sure that name is not empty, or an unlabelled resource would match.
std::string label(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// Indexes declarations by the name the engine knows, keeping the model key for later comparison
// with Compose's labels. In project "shop", key "data" without a name becomes "shop_data"; if
// external, it stays "data", because Compose does not prefix external resources. An explicit name
// wins in both cases. If two keys resolve to the same name, the later one replaces the earlier.
void readDeclarations(const Value& model, std::string_view member, const std::string& project,
                      std::map<std::string, terminalComposeResource>& out) {
  const Value* decls = objectAt(model, member);
  if (decls == nullptr) return;
  for (const auto& [key, d] : decls->members()) {
    const bool external = trueAt(d, "external");
    std::string name = textAt(d, "name");
    if (name.empty()) name = !external && !project.empty() ? project + "_" + key : key;
    out[name] = terminalComposeResource{key, external};
  }
}

}  // namespace

// Takes the same lock as composeResources(), which copies the model out, so a replacement never
// changes a model that is being read.
void projectDockerProxy::setComposeModel(const validatedComposeModel& model) {
  std::lock_guard lock(mu_);
  composeModel_ = model;
}

base::Result<composeProjectResources> projectDockerProxy::composeResources() {
  // The model is copied and the lock released before any file lookup or Compose resolution, so
  // that slow work does not block setComposeModel(). A model resolved from disk below is not
  // stored back; until one is set, each call resolves again.
  std::optional<validatedComposeModel> model;
  {
    std::lock_guard lock(mu_);
    model = composeModel_;
  }
  if (!model) {
    auto found = discoverProjectComposeFile(root);
    if (!found) {
      return base::fail(
          fmt::format("Cannot find the project's Compose configuration: {}", redactComposeOutput(found.error().message())));
    }
    // A project without a Compose file is not an error: it declares nothing, and access then rests
    // on labels and on what the proxy has noted.
    if (found->path.empty()) return composeProjectResources{};
    auto validated = resolveCompose(found->path, root);
    if (!validated) {
      return base::fail(fmt::format("Cannot authorise the project's Compose resources: {}",
                                    redactComposeOutput(validated.error().message())));
    }
    model = std::move(*validated);
  }
  auto parsed = json::parseFirst(model->Model);
  if (!parsed || !parsed->isObject()) return base::fail("Compose resource declarations could not be read");
  const Value& m = *parsed;
  composeProjectResources out;
  out.name = textAt(m, "name");
  if (out.name.empty()) out.name = model->Name;
  if (const Value* services = objectAt(m, "services")) {
    for (const auto& [key, svc] : services->members()) {
      std::string image = textAt(svc, "image");
      const Value* build = svc.isObject() ? svc.find("build") : nullptr;
      // A service that is built but names no image gets Compose's default name: service "web" in
      // project "shop" gives "shop-web". Without a project name no such name can be formed, and
      // the service adds no image.
      if (image.empty() && build != nullptr && !build->isNull() && !out.name.empty()) image = out.name + "-" + key;
      if (!image.empty()) out.images.insert(projectImageReference(image));
    }
  }
  readDeclarations(m, "networks", out.name, out.networks);
  readDeclarations(m, "volumes", out.name, out.volumes);
  return out;
}

// Decides in a fixed order: special networks, external declarations, foreign labels, then proof of
// belonging. A failed Result means the question could not be answered; a refusal is a successful
// Result that still carries the inspected network. With `ownership` set, being allowed to use a
// network is not enough.
base::Result<accessAnswer<terminalDockerNetwork>> projectDockerProxy::networkAccess(const base::Context& ctx,
                                                                                    std::string_view name,
                                                                                    bool ownership) {
  auto inspected = get(ctx, "/networks/" + escapeSegment(name));
  if (!inspected) return base::fail(std::move(inspected.error()));
  accessAnswer<terminalDockerNetwork> a;
  auto& n = a.resource;
  // The engine accepts an ID as well as a name here, so the checks below use the name it reports
  // rather than the caller's spelling.
  n.Name = textAt(*inspected, "Name");
  n.ID = textAt(*inspected, "Id");
  n.Driver = textAt(*inspected, "Driver");
  n.Scope = textAt(*inspected, "Scope");
  n.Ingress = trueAt(*inspected, "Ingress");
  n.ConfigOnly = trueAt(*inspected, "ConfigOnly");
  n.Labels = labelsOf(objectAt(*inspected, "Labels"));
  // This comes before the declarations are read, so declaring "host" as external does not open it.
  // An empty driver or scope passes; an overlay network or one with swarm scope does not.
  if (builtinNetwork(n.Name) || n.Ingress || n.ConfigOnly || (!n.Driver.empty() && n.Driver != "bridge") ||
      (!n.Scope.empty() && n.Scope != "local")) {
    return a;
  }
  auto declared = composeResources();
  if (!declared) return base::fail(std::move(declared.error()));
  auto decl = declared->networks.find(n.Name);
  // An external network may be used but never counts as owned. This precedes the foreign-label
  // test, so an external declaration also admits a network labelled for another project. The early
  // return leaves it out of the noted networks.
  if (decl != declared->networks.end() && decl->second.External) {
    a.allowed = !ownership;
    return a;
  }
  if (foreignResource(n.Labels)) return a;
  // Without the project's own label, both Compose labels must agree with the declaration. For key
  // "front" in project "shop", the network needs project label "shop" and network label "front"; a
  // matching name alone proves nothing.
  a.allowed = owns(n.Labels) ||
              (decl != declared->networks.end() && !declared->name.empty() &&
               label(n.Labels, "com.docker.compose.project") == declared->name &&
               label(n.Labels, "com.docker.compose.network") == decl->second.Key);
  // For use, though not for ownership, a network already noted or found by projectNetworks() is
  // enough. The noted set is asked first, which spares the wider lookup when it already has the
  // ID.
  if (!a.allowed && !ownership && !n.ID.empty()) {
    a.allowed = networks.has(n.ID) || projectNetworks(ctx).contains(n.ID);
  }
  if (a.allowed) (void)networks.note({n.Name, n.ID});
  return a;
}

// Follows the same order as networkAccess(), with one difference: an unacceptable driver, scope or
// option is returned as an error with its reason instead of a plain refusal.
base::Result<accessAnswer<terminalDockerVolume>> projectDockerProxy::volumeAccess(const base::Context& ctx,
                                                                                  std::string_view name,
                                                                                  bool ownership) {
  auto inspected = get(ctx, "/volumes/" + escapeSegment(name));
  if (!inspected) return base::fail(std::move(inspected.error()));
  accessAnswer<terminalDockerVolume> a;
  auto& v = a.resource;
  v.Name = textAt(*inspected, "Name");
  v.Driver = textAt(*inspected, "Driver");
  v.Scope = textAt(*inspected, "Scope");
  v.Labels = labelsOf(objectAt(*inspected, "Labels"));
  if (const Value* opts = objectAt(*inspected, "Options")) {
    // An option whose value is not a string is kept with an empty value, so safeProjectVolume()
    // still sees that the key is present.
    for (const auto& [k, o] : opts->members()) v.Options.emplace_back(k, o.asString() ? std::string(*o.asString()) : "");
  }
  // Checked before the declarations, so a volume declared external must pass too.
  if (auto safe = safeProjectVolume(v.Driver, v.Scope, v.Options); !safe) return base::fail(std::move(safe.error()));
  auto declared = composeResources();
  if (!declared) return base::fail(std::move(declared.error()));
  auto decl = declared->volumes.find(std::string(name));
  if (decl != declared->volumes.end() && decl->second.External) {
    a.allowed = !ownership;
    return a;
  }
  if (foreignResource(v.Labels)) return a;
  a.allowed = owns(v.Labels) ||
              (decl != declared->volumes.end() && !declared->name.empty() &&
               label(v.Labels, "com.docker.compose.project") == declared->name &&
               label(v.Labels, "com.docker.compose.volume") == decl->second.Key);
  if (!a.allowed && !ownership && !v.Name.empty()) {
    a.allowed = volumes.has(v.Name) || projectVolumes(ctx).contains(v.Name);
  }
  if (a.allowed) (void)volumes.note({v.Name});
  return a;
}

// Checks the endpoints by name and stops at the first failure. A configuration without endpoints
// passes.
base::Result<void> projectDockerProxy::safeNetworkEndpoints(const base::Context& ctx, const Value& networking) {
  const Value* endpoints = objectAt(networking, "EndpointsConfig");
  if (endpoints == nullptr) return {};
  for (const auto& [name, endpoint] : endpoints->members()) {
    if (name == "host") return base::fail("Host/shared-container networking requires admin");
    const std::string networkID = textAt(endpoint, "NetworkID");
    if (name != "bridge" && name != "none" && name != "default") {
      auto a = networkAccess(ctx, name, false);
      if (!a) return base::fail(std::move(a.error()));
      if (!a->allowed) {
        return base::fail("Container networks must belong to the assigned project or be explicitly declared external");
      }
      // Access was decided for the name. If the request gave "appnet" with the ID of "othernet",
      // the ID would point to a network that was never judged, so the two must agree.
      if (!networkID.empty() && networkID != a->resource.ID) {
        return base::fail("Container network name and ID refer to different networks");
      }
      continue;
    }
    // The names reaching this point skip the project check, but an ID given with them must still
    // be that of the named network. "default" is looked up as "bridge", the network it stands for.
    if (networkID.empty()) continue;
    auto inspected = get(ctx, "/networks/" + escapeSegment(name == "default" ? "bridge" : name));
    if (!inspected) return base::fail(std::move(inspected.error()));
    if (networkID != textAt(*inspected, "Id")) {
      return base::fail("Container network name and ID refer to different networks");
    }
  }
  return {};
}

// Covers both ways to name a volume, Binds strings and Mounts objects, and puts each name through
// volumeAccess() for use. Host paths are left to safeHostConfig(), so a caller needs both checks.
base::Result<void> projectDockerProxy::safeVolumeMounts(const base::Context& ctx, const Value& hostConfig) {
  if (const std::string driver = textAt(hostConfig, "VolumeDriver"); !driver.empty() && driver != "local") {
    return base::fail("Only local Docker volumes are permitted in a project terminal");
  }
  auto judge = [&](const std::string& volume) -> base::Result<void> {
    auto a = volumeAccess(ctx, volume, false);
    if (!a) return base::fail(std::move(a.error()));
    if (!a->allowed) {
      return base::fail("Container volumes must belong to the assigned project or be explicitly declared external");
    }
    return {};
  };
  if (const Value* binds = hostConfig.isObject() ? hostConfig.find("Binds") : nullptr; binds != nullptr) {
    for (const Value& b : binds->items()) {
      auto text = b.asString();
      if (!text) continue;
      // "appdata:/data:ro" yields "appdata", which is judged as a volume, while "/srv/app:/app"
      // yields a host path and is skipped. Text without a colon is taken whole.
      const std::string host(text->substr(0, text->find(':')));
      if (host.empty() || host[0] == '/') continue;
      if (auto r = judge(host); !r) return r;
    }
  }
  if (const Value* mounts = hostConfig.isObject() ? hostConfig.find("Mounts") : nullptr; mounts != nullptr) {
    for (const Value& m : mounts->items()) {
      if (textAt(m, "Type") != "volume") continue;
      if (const Value* opts = objectAt(m, "VolumeOptions")) {
        if (const Value* dc = objectAt(*opts, "DriverConfig")) {
          const std::string driverName = textAt(*dc, "Name");
          const Value* o = objectAt(*dc, "Options");
          // The options are refused even with the local driver, because that driver can be told
          // through them to mount a host path or a remote share.
          if ((!driverName.empty() && driverName != "local") || (o != nullptr && o->size() > 0)) {
            return base::fail("Docker volume driver options require admin host access");
          }
        }
      }
      // A volume mount without a source asks for a new anonymous volume, so there is no existing
      // one to judge.
      if (const std::string source = textAt(m, "Source"); !source.empty()) {
        if (auto r = judge(source); !r) return r;
      }
    }
  }
  return {};
}

// Docker Desktop reports host paths under /host_mnt, which would not compare with the project
// root. On Desktop this returns a copy with the prefix removed from bind sources; elsewhere the
// configuration is returned unchanged, since /host_mnt could be a real directory there.
Value projectDockerProxy::inspectedHostConfig(const Value& hostConfig) const {
  if (!dockerDesktop() || !hostConfig.isObject()) return hostConfig;
  auto strip = [](std::string_view host) {
    // Nine characters are cut from a ten-character match, which keeps the slash:
    // "/host_mnt/Users/a" becomes "/Users/a".
    return host.starts_with("/host_mnt/") ? std::string(host.substr(9)) : std::string(host);
  };
  Value out = Value::object();
  for (const auto& [key, value] : hostConfig.members()) {
    if (key == "Binds" && value.isArray()) {
      Value binds = Value::array();
      for (const Value& b : value.items()) {
        auto text = b.asString();
        if (text && text->find(':') != std::string_view::npos) {
          const auto colon = text->find(':');
          binds.push(strip(text->substr(0, colon)) + std::string(text->substr(colon)));
        } else {
          binds.push(b);
        }
      }
      out.set(key, std::move(binds));
    } else if (key == "Mounts" && value.isArray()) {
      Value mounts = Value::array();
      for (const Value& m : value.items()) {
        // Other mount types are copied as they are; a volume's source is a name, not a host path.
        if (textAt(m, "Type") == "bind") {
          mounts.push(withMember(m, "Source", strip(textAt(m, "Source"))));
        } else {
          mounts.push(m);
        }
      }
      out.set(key, std::move(mounts));
    } else {
      out.set(key, value);
    }
  }
  return out;
}

base::Result<void> projectDockerProxy::safeHostConfig(const Value& hostConfig) const {
  auto profile = dockerHostConfigSecurityProfile(hostConfig);
  if (!profile) return base::fail(std::move(profile.error()));
  return evaluateContainerSecurity(root, *profile);
}

// Ownership is settled first, from the container's labels, so nothing from another project's
// container is noted. The volumes, networks and image of an owned container are then remembered,
// which is what later lets networkAccess() and volumeAccess() admit resources that carry no
// project label. With `checkHost` false it ends there; otherwise the existing configuration is
// judged too.
base::Result<void> projectDockerProxy::container(const base::Context& ctx, std::string_view ref, bool checkHost) {
  auto inspected = get(ctx, "/containers/" + escapeSegment(ref) + "/json");
  if (!inspected) return base::fail(std::move(inspected.error()));
  const Value* config = objectAt(*inspected, "Config");
  if (!owns(labelsOf(config != nullptr ? objectAt(*config, "Labels") : nullptr))) {
    return base::fail("Container is outside the assigned project");
  }
  const Value* mounts = inspected->find("Mounts");
  std::vector<std::string> volumeNames;
  if (mounts != nullptr) {
    for (const Value& m : mounts->items()) {
      if (textAt(m, "Type") == "volume") volumeNames.push_back(textAt(m, "Name"));
    }
  }
  (void)volumes.note(volumeNames);
  if (const Value* settings = objectAt(*inspected, "NetworkSettings")) {
    if (const Value* nets = objectAt(*settings, "Networks")) {
      std::vector<std::string> seen;
      for (const auto& [name, endpoint] : nets->members()) {
        // Built-in networks are shared by all projects, so being attached to one must not mark it
        // as this project's.
        if (builtinNetwork(name)) continue;
        seen.push_back(name);
        seen.push_back(textAt(endpoint, "NetworkID"));
      }
      (void)networks.note(seen);
    }
  }
  noteImages({textAt(*inspected, "Image")});
  if (!checkHost) return {};

  // A missing HostConfig becomes an empty object, so the checks below run the same way.
  const Value hostConfig = objectAt(*inspected, "HostConfig") != nullptr ? *objectAt(*inspected, "HostConfig")
                                                                         : Value::object();
  // An empty list un-masks /proc inside the container: only administrators
  // may run such containers.
  for (std::string_view key : {"MaskedPaths", "ReadonlyPaths"}) {
    const Value* v = hostConfig.find(key);
    // Just a present, empty array is refused. An absent or null key and a list with entries go on
    // to the other checks.
    if (v != nullptr && v->isArray() && v->size() == 0) {
      return base::fail(fmt::format("Docker {} requires admin host access", key));
    }
  }
  // The path check needs the translated copy. The volume check can take the original, because a
  // bind source starts with a slash in either form and is skipped there.
  if (auto r = safeHostConfig(inspectedHostConfig(hostConfig)); !r) return r;
  if (auto r = safeVolumeMounts(ctx, hostConfig); !r) return r;
  // HostConfig holds what was requested, while Mounts holds what the container really has,
  // including volumes created from the image's own declarations. Volume drivers and options are
  // therefore read again from the engine, and bind sources are tested against the root.
  if (mounts != nullptr) {
    for (const Value& m : mounts->items()) {
      const std::string type = textAt(m, "Type");
      if (type == "volume") {
        auto vol = get(ctx, "/volumes/" + escapeSegment(textAt(m, "Name")));
        if (!vol) return base::fail(std::move(vol.error()));
        std::vector<std::pair<std::string, std::string>> options;
        if (const Value* opts = objectAt(*vol, "Options")) {
          for (const auto& [k, o] : opts->members()) {
            options.emplace_back(k, o.asString() ? std::string(*o.asString()) : "");
          }
        }
        if (auto r = safeProjectVolume(textAt(*vol, "Driver"), textAt(*vol, "Scope"), options); !r) return r;
      } else if (type == "bind") {
        std::string source = textAt(m, "Source");
        if (dockerDesktop() && source.starts_with("/host_mnt/")) source = source.substr(9);
        if (!projectPathWithinRoot(root, source)) {
          return base::fail("Container has a host mount outside the project root");
        }
      }
    }
  }
  return {};
}

// Sends the body as encoded from the given value, then hands the engine's answer to `onCreated`.
// The callback may be empty; it is skipped for a status of 300 or above and for an answer that is
// not a JSON object, so it can rely on receiving an object.
void projectDockerProxy::createResource(http::ResponseWriter& w, http::Request& r, const Value& body,
                                        const std::function<void(const Value&)>& onCreated) {
  const std::string encoded = json::encode(body);
  sendOwn(w, r, encoded, 1 << 20, [&](int status, const std::string& answer) {
    if (status >= 300 || !onCreated) return;
    if (auto v = json::parseFirst(answer); v && v->isObject()) onCreated(*v);
  });
}

}  // namespace tolvane
