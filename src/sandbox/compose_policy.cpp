/*
 * Judges whether a container, network or volume keeps to what a project may have. Two readers turn
 * a Compose service or a Docker HostConfig into the same containerSecurityProfile, failing on
 * entries they cannot interpret but passing no verdict on the rest. evaluateContainerSecurity then
 * walks the profile, plain settings first and host paths last, and stops at the first refusal;
 * projectPathWithinRoot does its file system work. A profile returned without error is therefore
 * not yet an approval: the caller still has to evaluate it. Networks and volumes go a separate
 * way, with Compose networks rewritten into Docker's creation body so that both forms meet the
 * same rules.
 */
#include "sandbox/compose_policy.h"

#include <fmt/core.h>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/quote.h"

namespace tolvane {
namespace {

using base::json::Value;

// refusalOf recognises the first and third of these texts by the words "unavailable" and "could
// not be verified", so rewording either means changing the search there too.
constexpr std::string_view kRootUnavailable = "Project root is unavailable";
constexpr std::string_view kEscapes = "path escapes the project root";
constexpr std::string_view kUnverified = "path could not be verified within the project root";

// Folds a non-object `obj`, a missing key and a value that is not text into "", which the profile
// treats as not given.
std::string textAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  auto s = v != nullptr ? v->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// Absent and non-boolean values count as false, so a flag has to be a real JSON boolean to be
// noticed.
bool trueAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->asBool().value_or(false);
}

// An empty array counts as not given: `"links": []` asks for nothing and must not raise a feature.
bool nonEmptyArrayAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->isArray() && v->size() > 0;
}

// The object counterpart of nonEmptyArrayAt. A setting that may be written as a map or as a list,
// such as Compose sysctls, needs both tests.
bool nonEmptyObjectAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->isObject() && v->size() > 0;
}

const Value* objectAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->isObject() ? v : nullptr;
}

// The name a secret or config entry refers to: a text, or an object's
// "source".
std::string referenceName(const Value& entry) {
  // Both "s1" and {"source": "s1"} give "s1"; an entry with neither form gives "", which names no
  // definition.
  if (auto s = entry.asString()) return std::string(*s);
  return textAt(entry, "source");
}

// The "file" of the top-level definition `name` under `key`, or "".
const Value* definition(const Value& model, std::string_view key, const std::string& name) {
  // The result is the whole definition value, from which callers read "file" and "external". It is
  // null both when the model has no such section and when the section lacks the name.
  const Value* defs = objectAt(model, key);
  return defs != nullptr ? defs->find(name) : nullptr;
}

// Unlike `within`, this also counts "." as an escape, so projectPathWithinRoot has to accept the
// root itself by an equality test before it gets here.
bool isEscape(const std::string& rel) {
  return rel == "." || rel == ".." || rel.starts_with("../") || base::path::isAbs(rel);
}

// The relative path from `base` to `target` when it does not climb out.
std::optional<std::string> within(std::string_view base, std::string_view target) {
  // From "/p/app", "/p/app/src" gives "src", while "/p/app-old" gives "../app-old" and is turned
  // down. Testing for "../" rather than ".." alone keeps a name like "..data" inside.
  auto r = base::path::rel(base, target);
  if (!r || *r == ".." || r->starts_with("../") || base::path::isAbs(*r)) return std::nullopt;
  return *r;
}

// Used for a path that escapes the root. Bind mounts take the final return, so a new kind without
// its own branch would be reported as a bind mount.
std::string kindMessage(std::string_view kind) {
  if (kind == "build") {
    return "Build context must stay within the assigned project root; external build contexts require admin";
  }
  if (kind == "dockerfile") {
    return "Dockerfile must stay within the assigned project root; external Dockerfiles require admin";
  }
  if (kind == "secret") {
    return "Secret files must stay within the assigned project root; host secret files require admin";
  }
  if (kind == "config") {
    return "Config files must stay within the assigned project root; host config files require admin";
  }
  return "Host bind mounts must stay within the assigned project root; external mounts require admin";
}

// Returns the text of the first refusal, or nullopt when nothing is refused. The order of the
// checks decides which message a user sees, and it leaves the path checks, which touch the disk,
// until the settings held in memory have passed.
std::optional<std::string> refusalOf(std::string_view root, const containerSecurityProfile& p) {
  if (!p.Runtime.empty() && p.Runtime != "runc") return "Custom container runtimes require admin";
  if (!p.CgroupParent.empty()) return "Custom host cgroups require admin";
  if (p.HasSysctls) return "Custom Docker sysctls require admin";
  if (p.Privileged) return "Docker Privileged requires admin host access";
  if (p.PublishAllPorts) return "Docker PublishAllPorts requires admin host access";
  // The front entry alone is named, so the order in which the readers fill Features shows up in
  // the message.
  if (!p.Features.empty()) return fmt::format("Docker {} requires admin host access", p.Features.front());
  // For these namespaces, unset and "private" are the accepted values. Anything else is refused,
  // so "shareable" for IpcMode fails just as "host" does.
  const std::pair<std::string_view, const std::string*> modes[] = {{"PidMode", &p.PidMode},
                                                                   {"IpcMode", &p.IpcMode},
                                                                   {"UTSMode", &p.UTSMode},
                                                                   {"UsernsMode", &p.UsernsMode},
                                                                   {"CgroupnsMode", &p.CgroupnsMode}};
  for (const auto& [name, value] : modes) {
    if (!value->empty() && *value != "private") return fmt::format("Shared Docker {} requires admin host access", name);
  }
  // This is a list of refused modes, not of accepted ones: "none" or a network name such as
  // "backend" passes.
  if (p.NetworkMode == "host" || p.NetworkMode.starts_with("container:") || p.NetworkMode.starts_with("service:")) {
    return "Host/shared-container networking requires admin";
  }
  for (const auto& [kind, path] : p.Paths) {
    auto inside = projectPathWithinRoot(root, path);
    if (inside) continue;
    // An unavailable root or a failed probe says nothing about where the path lies, so those
    // messages go through unchanged. A plain escape is replaced by the wording for its kind.
    const std::string& why = inside.error().message();
    if (why.find("unavailable") != std::string::npos || why.find("could not be verified") != std::string::npos) {
      return why;
    }
    return kindMessage(kind);
  }
  return std::nullopt;
}

}  // namespace

// Collects without judging. The order of the steps below fixes the order of Features and Paths,
// and so which refusal comes first. PublishAllPorts keeps its default, as no service key is read
// for it.
base::Result<containerSecurityProfile> composeServiceSecurityProfile(std::string_view name, const Value& service,
                                                                     const Value& model) {
  containerSecurityProfile p;
  p.Service = std::string(name);
  p.Privileged = trueAt(service, "privileged");
  p.Runtime = textAt(service, "runtime");
  p.CgroupParent = textAt(service, "cgroup_parent");
  p.NetworkMode = textAt(service, "network_mode");
  p.PidMode = textAt(service, "pid");
  p.IpcMode = textAt(service, "ipc");
  p.UTSMode = textAt(service, "uts");
  p.UsernsMode = textAt(service, "userns_mode");
  p.CgroupnsMode = textAt(service, "cgroup");
  // Compose accepts sysctls as a map or as a list of "name=value" texts, so either form sets the
  // flag.
  p.HasSysctls = nonEmptyObjectAt(service, "sysctls") || nonEmptyArrayAt(service, "sysctls");

  // Pairs of Compose key and Docker name. Features carry the Docker name, so a refusal for cap_add
  // reads "Docker CapAdd" as it does for a HostConfig.
  static constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
      {"cap_add", "CapAdd"},         {"devices", "Devices"},          {"device_cgroup_rules", "DeviceCgroupRules"},
      {"security_opt", "SecurityOpt"}, {"volumes_from", "VolumesFrom"}, {"links", "Links"},
      {"external_links", "ExternalLinks"}, {"group_add", "GroupAdd"}};
  for (const auto& [key, docker] : kOptions) {
    if (nonEmptyArrayAt(service, key)) p.Features.emplace_back(docker);
  }

  const std::string quoted = base::text::quote(name);
  if (const Value* volumes = service.find("volumes"); volumes != nullptr && volumes->isArray()) {
    for (const Value& v : volumes->items()) {
      // A short-form text such as "/host:/c" is refused rather than skipped, because skipping it
      // would drop a host path from the check.
      if (!v.isObject()) return base::fail(fmt::format("service {} has an unreadable volume entry", quoted));
      if (textAt(v, "type") != "bind") continue;
      std::string source = textAt(v, "source");
      if (source.empty()) return base::fail(fmt::format("service {} has a bind mount with no source", quoted));
      p.Paths.emplace_back("bind", std::move(source));
    }
  }

  if (const Value* build = service.find("build"); build != nullptr) {
    if (build->isObject()) {
      // The key is appended as it stands, which gives "Buildentitlements" and "Buildssh".
      for (std::string_view key : {"entitlements", "ssh"}) {
        if (nonEmptyArrayAt(*build, key)) p.Features.push_back("Build" + std::string(key));
      }
      const std::string network = textAt(*build, "network");
      // Unset, "default", "none" and "bridge" raise nothing; any other value, "host" included,
      // becomes a feature.
      if (!network.empty() && network != "default" && network != "none" && network != "bridge") {
        p.Features.emplace_back("BuildNetworkMode");
      }
      if (trueAt(*build, "privileged")) p.Features.emplace_back("BuildPrivileged");
      if (const Value* secrets = build->find("secrets"); secrets != nullptr && secrets->isArray()) {
        for (const Value& entry : secrets->items()) {
          // Build secrets are looked up in the model's top-level "secrets", since the service
          // holds just the name. A name without a definition adds nothing here.
          const Value* def = definition(model, "secrets", referenceName(entry));
          if (def == nullptr) continue;
          if (std::string file = textAt(*def, "file"); !file.empty()) p.Paths.emplace_back("secret", std::move(file));
          if (trueAt(*def, "external")) p.Features.emplace_back("BuildExternalSecret");
        }
      }
      const std::string context = textAt(*build, "context");
      if (!context.empty()) p.Paths.emplace_back("build", context);
      std::string dockerfile = textAt(*build, "dockerfile");
      if (!dockerfile.empty()) {
        // A relative Dockerfile is taken from the build context: context "/p/ctx" and
        // "sub/Dockerfile" give "/p/ctx/sub/Dockerfile". Cleaning folds dot segments, so
        // "../Dockerfile" becomes "/p/Dockerfile" before it is compared with the root. Without a
        // context the path stays relative.
        if (!base::path::isAbs(dockerfile)) dockerfile = base::path::join({context, dockerfile});
        p.Paths.emplace_back("dockerfile", base::path::clean(dockerfile));
      }
      if (nonEmptyObjectAt(*build, "additional_contexts")) p.Features.emplace_back("BuildAdditionalContexts");
    } else if (auto text = build->asString(); text && !text->empty()) {
      p.Paths.emplace_back("build", std::string(*text));
    }
  }

  // The key doubles as the name of the model section to search, while the kind selects the refusal
  // text. A secret used by both the build and the service is listed twice.
  for (const auto& [key, kind] : {std::pair<std::string_view, std::string_view>{"secrets", "secret"},
                                  std::pair<std::string_view, std::string_view>{"configs", "config"}}) {
    const Value* list = service.find(key);
    if (list == nullptr || !list->isArray()) continue;
    for (const Value& entry : list->items()) {
      const std::string ref = referenceName(entry);
      if (ref.empty()) continue;
      const Value* def = definition(model, key, ref);
      if (def == nullptr) continue;
      // A definition without "file", for instance one fed from an environment variable, names no
      // host path and adds no entry.
      if (std::string file = textAt(*def, "file"); !file.empty()) p.Paths.emplace_back(std::string(kind), std::move(file));
    }
  }
  return p;
}

// Fills the same profile from Docker's own key names, leaving Service empty so that a refusal
// carries no service suffix. Unknown mount types are errors here, because an unrecognised type
// could not be judged later.
base::Result<containerSecurityProfile> dockerHostConfigSecurityProfile(const Value& hc) {
  containerSecurityProfile p;
  p.Runtime = textAt(hc, "Runtime");
  p.CgroupParent = textAt(hc, "CgroupParent");
  p.HasSysctls = nonEmptyObjectAt(hc, "Sysctls");
  p.Privileged = trueAt(hc, "Privileged");
  p.PublishAllPorts = trueAt(hc, "PublishAllPorts");
  for (std::string_view key :
       {"CapAdd", "Devices", "DeviceRequests", "DeviceCgroupRules", "SecurityOpt", "VolumesFrom", "Links"}) {
    if (nonEmptyArrayAt(hc, key)) p.Features.emplace_back(key);
  }
  p.NetworkMode = textAt(hc, "NetworkMode");
  p.PidMode = textAt(hc, "PidMode");
  p.IpcMode = textAt(hc, "IpcMode");
  p.UTSMode = textAt(hc, "UTSMode");
  p.UsernsMode = textAt(hc, "UsernsMode");
  p.CgroupnsMode = textAt(hc, "CgroupnsMode");
  if (const Value* binds = hc.isObject() ? hc.find("Binds") : nullptr; binds != nullptr && binds->isArray()) {
    for (const Value& b : binds->items()) {
      auto text = b.asString();
      if (!text) return base::fail("Invalid bind mount");
      // The host part ends at the first colon: "/srv/x:/x:ro" gives "/srv/x". With no colon, find
      // returns npos and substr takes the whole text.
      const std::string host(text->substr(0, text->find(':')));
      // A source that is not absolute, as in "named:/data", is a volume name to Docker and not a
      // host path.
      if (base::path::isAbs(host)) p.Paths.emplace_back("bind", host);
    }
  }
  if (const Value* mounts = hc.isObject() ? hc.find("Mounts") : nullptr; mounts != nullptr && mounts->isArray()) {
    for (const Value& m : mounts->items()) {
      if (!m.isObject()) return base::fail("Invalid Docker mount");
      const Value* type = m.find("Type");
      auto t = type != nullptr ? type->asString() : std::nullopt;
      if (t && *t == "bind") {
        // A bind mount without a Source is still recorded, with an empty path, and
        // evaluateContainerSecurity refuses it as an outside mount.
        p.Paths.emplace_back("bind", textAt(m, "Source"));
      } else if (!t || (*t != "volume" && *t != "tmpfs")) {
        return base::fail("Unsupported Docker mount type");
      }
    }
  }
  return p;
}

base::Result<void> evaluateContainerSecurity(std::string_view projectRoot, const containerSecurityProfile& profile) {
  auto refusal = refusalOf(projectRoot, profile);
  if (!refusal) return {};
  if (!profile.Service.empty()) *refusal += " (service " + base::text::quote(profile.Service) + ")";
  return base::fail(std::move(*refusal));
}

// Works in two stages. The path is first compared by its spelling with the resolved root, then
// probed through a directory handle on that root, which catches links that a comparison of texts
// cannot see.
base::Result<void> projectPathWithinRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return base::fail(std::string(kRootUnavailable));
  auto resolvedRoot = base::fsx::evalSymlinks(std::string(root));
  if (!resolvedRoot) return base::fail(std::string(kRootUnavailable));

  std::string candidate(path);
  // Needed when the root is reached through a link. With "/t/alias" pointing to "/t/app", the path
  // "/t/app/src" is not under "/t/alias", so the loop climbs to "/t" and gets "app/src"; joined to
  // the resolved "/t" it lies under "/t/app". Without this step, "/t/alias/src" would look like an
  // escape.
  if (*resolvedRoot != root) {
    // The path may be spelled under the link: rebase it on the nearest
    // container among the root and its ancestors, resolved.
    for (std::string d(root);;) {
      if (auto r = within(d, path)) {
        auto resolved = base::fsx::evalSymlinks(d);
        if (!resolved) return base::fail(std::string(kRootUnavailable));
        candidate = base::path::join({*resolved, *r});
        break;
      }
      const std::string parent = base::path::dir(d);
      // The top directory is its own parent, which ends the climb and leaves the candidate as it
      // was given.
      if (parent == d) break;
      d = parent;
    }
  }
  if (candidate == *resolvedRoot) return {};
  auto relative = base::path::rel(*resolvedRoot, candidate);
  if (!relative || isEscape(*relative)) return base::fail(std::string(kEscapes));

  auto dir = base::fsx::Dir::open(*resolvedRoot);
  if (!dir) return base::fail(std::string(kRootUnavailable));
  // Climbs from the full path to its nearest existing ancestor. For "missing/deeper" neither part
  // exists, the next parent is ".", and the path passes as one still to be created. An error other
  // than "not found", such as a link leading out of the root, refuses the path instead of climbing
  // past it.
  for (std::string p = *relative;;) {
    auto info = dir->stat(p);
    if (info) return {};
    if (!base::isNotExist(info.error())) return base::fail(std::string(kUnverified));
    const std::string parent = base::path::dir(p);
    if (parent == p || parent == ".") return {};
    p = parent;
  }
}

base::Result<void> safeProjectNetwork(const Value& body) {
  const std::string driver = textAt(body, "Driver");
  // No driver is accepted like "bridge"; the checks after this one apply to both.
  if (!driver.empty() && driver != "bridge") {
    return base::fail("Only bridge Docker networks can be created from a project terminal");
  }
  if (trueAt(body, "Ingress") || trueAt(body, "ConfigOnly")) {
    return base::fail("Swarm Docker networks require admin host access");
  }
  if (nonEmptyObjectAt(body, "ConfigFrom")) return base::fail("Config-only Docker networks require admin host access");
  if (nonEmptyObjectAt(body, "Options")) return base::fail("Docker network driver options require admin host access");
  // An IPAM object alone is harmless to the rule: it takes a non-empty Config array to be refused.
  if (const Value* ipam = objectAt(body, "IPAM"); ipam != nullptr && nonEmptyArrayAt(*ipam, "Config")) {
    return base::fail("A fixed Docker network subnet requires admin host access");
  }
  return {};
}

base::Result<void> safeProjectVolume(std::string_view driver, std::string_view scope,
                                     const std::vector<std::pair<std::string, std::string>>& options) {
  // Empty driver and scope stand for "not given" and pass like "local".
  if (!driver.empty() && driver != "local") return base::fail("Only local Docker volumes are permitted in a project terminal");
  if (!scope.empty() && scope != "local") return base::fail("Shared Docker volume drivers require admin host access");
  if (!options.empty()) {
    return base::fail(
        "Docker volume driver options require admin host access; use a project-contained bind mount for host files");
  }
  return {};
}

// Stops at the first refused declaration. A declaration that is not an object, such as the null of
// a bare `data:`, reads as having no settings and passes.
base::Result<void> validateProjectComposeResources(const Value& model) {
  if (const Value* volumes = objectAt(model, "volumes")) {
    for (const auto& [name, decl] : volumes->members()) {
      // External entries refer to something that exists already, so their driver settings are not
      // judged.
      if (trueAt(decl, "external")) continue;
      const std::string driver = textAt(decl, "driver");
      if ((!driver.empty() && driver != "local") || nonEmptyObjectAt(decl, "driver_opts")) {
        return base::fail(fmt::format(
            "Volume {} uses a Docker driver or driver options that require admin host access", base::text::quote(name)));
      }
    }
  }
  if (const Value* networks = objectAt(model, "networks")) {
    for (const auto& [name, decl] : networks->members()) {
      if (trueAt(decl, "external")) continue;
      // Translates Compose's lower-case keys into the body that safeProjectNetwork reads, so
      // "driver_opts" arrives as "Options" and "ipam.config" as "IPAM.Config". A key left out here
      // would escape that function's rules.
      Value body = Value::object();
      if (const Value* d = decl.isObject() ? decl.find("driver") : nullptr) body.set("Driver", *d);
      if (const Value* o = decl.isObject() ? decl.find("driver_opts") : nullptr) body.set("Options", *o);
      if (const Value* ipam = objectAt(decl, "ipam")) {
        Value config = Value::object();
        if (const Value* c = ipam->find("config")) config.set("Config", *c);
        body.set("IPAM", std::move(config));
      }
      if (auto refused = safeProjectNetwork(body); !refused) {
        return base::fail(base::Error::wrap(
            fmt::format("Network {}: {}", base::text::quote(name), refused.error().message()), refused.error()));
      }
    }
  }
  return {};
}

}  // namespace tolvane
