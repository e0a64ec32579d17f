// What belongs to the project: containers and images by their labels, by
// the proxy's earlier decisions and by the image IDs remembered for the
// root; the volumes and networks seen on the project's containers.
#include "access/project_access.h"
#include "dockerproxy/docker_json.h"
#include "dockerproxy/docker_proxy.h"
#include "server/init_tables.h"

namespace tolvane {

using base::json::Value;
using namespace dockerproxy_internal;

namespace {

// A missing label reads as "", the same as an empty one, so callers need a single emptiness test.
std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

bool builtinNetwork(std::string_view name) {
  for (auto n : kDockerBuiltinNetworks) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// The proxy's own root label decides whenever it is non-empty, and Compose's working directory
// counts only without it: root label /srv/a with working directory /srv/b belongs to /srv/a. With
// neither label the comparison gets "" and answers false.
bool projectDockerProxy::owns(const std::map<std::string, std::string>& labels) const {
  if (const std::string r = label(labels, kProjectRootLabel); !r.empty()) return sameProjectRoot(r, root);
  return sameProjectRoot(label(labels, kComposeWorkingDirLabel), root);
}

// Not the negation of `owns`: a resource carrying neither label is neither owned nor foreign, so
// both return false for it.
bool projectDockerProxy::foreignResource(const std::map<std::string, std::string>& labels) const {
  if (const std::string r = label(labels, kProjectRootLabel); !r.empty()) return !sameProjectRoot(r, root);
  if (const std::string d = label(labels, kComposeWorkingDirLabel); !d.empty()) return !sameProjectRoot(d, root);
  return false;
}

bool projectDockerProxy::assignedRoot(const User& user) const {
  for (const auto& repo : user.Repositories) {
    if (sameProjectRoot(resolveRepositoryRootPath(repo), root)) return true;
  }
  return false;
}

// Adds the volumes mounted by the project's containers, stopped ones included (all=1), to the
// snapshot and returns the whole snapshot. A volume seen once therefore stays in the result after
// its container is gone, and a failed listing still yields what was noted earlier.
std::set<std::string> projectDockerProxy::projectVolumes(const base::Context& ctx) {
  if (auto list = get(ctx, "/containers/json?all=1"); list && list->isArray()) {
    for (const Value& c : list->items()) {
      if (!owns(labelsOf(objectAt(c, "Labels")))) continue;
      const Value* mounts = c.find("Mounts");
      if (mounts == nullptr) continue;
      std::vector<std::string> names;
      for (const Value& m : mounts->items()) {
        if (textAt(m, "Type") == "volume") names.push_back(textAt(m, "Name"));
      }
      (void)volumes.note(names);
    }
  }
  std::set<std::string> out;
  return volumes.into(out);
}

std::set<std::string> projectDockerProxy::projectNetworks(const base::Context& ctx) {
  if (auto list = get(ctx, "/containers/json?all=1"); list && list->isArray()) {
    for (const Value& c : list->items()) {
      if (!owns(labelsOf(objectAt(c, "Labels")))) continue;
      const Value* settings = objectAt(c, "NetworkSettings");
      const Value* nets = settings != nullptr ? objectAt(*settings, "Networks") : nullptr;
      if (nets == nullptr) continue;
      std::vector<std::string> seen;
      for (const auto& [name, endpoint] : nets->members()) {
        // Containers of different projects can share a built-in network, so being attached to one
        // must not make it the project's.
        if (builtinNetwork(name)) continue;
        seen.push_back(name);
        // A request may give a network's name or its ID, so both are noted; `note` drops an empty
        // ID.
        seen.push_back(textAt(endpoint, "NetworkID"));
      }
      (void)networks.note(seen);
    }
  }
  std::set<std::string> out;
  return networks.into(out);
}

bool projectDockerProxy::ownsVolume(const base::Context& ctx, std::string_view name) {
  if (name.empty()) return false;
  auto a = volumeAccess(ctx, name, true);
  // A failed lookup counts as not owned.
  return a && a->allowed;
}

bool projectDockerProxy::ownsNetwork(const base::Context& ctx, std::string_view nameOrID) {
  if (nameOrID.empty() || builtinNetwork(nameOrID)) return false;
  auto a = networkAccess(ctx, nameOrID, true);
  return a && a->allowed;
}

std::set<std::string> projectDockerProxy::projectImages(const base::Context& ctx) {
  std::set<std::string> out;
  if (auto list = get(ctx, "/containers/json?all=1"); list && list->isArray()) {
    for (const Value& c : list->items()) {
      if (!owns(labelsOf(objectAt(c, "Labels")))) continue;
      const std::string id = textAt(c, "ImageID");
      if (!id.empty()) out.insert(id);
      noteImages({id, textAt(c, "Image")});
    }
  }
  if (auto list = get(ctx, "/images/json"); list && list->isArray()) {
    for (const Value& i : list->items()) {
      if (!owns(labelsOf(objectAt(i, "Labels")))) continue;
      const std::string id = textAt(i, "Id");
      if (!id.empty()) out.insert(id);
      noteImages({id});
    }
  }
  // `noteImages` has already loaded the remembered IDs if an owned container or image turned up;
  // with none, they would be missing from the result without this call.
  loadImages();
  return images.into(out);
}

// The ID is first looked for among the project's known images; the Compose model is consulted only
// when that fails, so its error surfaces only then. The reference is normalised before the lookup,
// so docker.io/library/redis matches a declared redis:latest.
base::Result<bool> projectDockerProxy::authorizeImage(const base::Context& ctx, std::string_view reference,
                                                      std::string_view imageID) {
  if (imageID.empty()) return false;
  if (projectImages(ctx).contains(std::string(imageID))) return true;
  auto declared = composeResources();
  if (!declared) return base::fail(std::move(declared.error()));
  if (declared->images.contains(projectImageReference(reference))) {
    // Once noted, the ID passes the first check on later calls, without the Compose model.
    noteImages({std::string(imageID)});
    return true;
  }
  return false;
}

}  // namespace tolvane
