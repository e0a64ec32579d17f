// The filtering Docker Engine API that a project terminal's docker and
// Compose clients talk to: one `projectDockerProxy` per terminal lease,
// served on the lease's private socket. It accepts a fixed subset of the
// Engine API, checks each request against the user's rights, the project's
// ownership of every resource named and the container security policy,
// and forwards what passes to the host's Engine. Every refusal is written
// in the Engine's own error form, so the docker client prints it.
//
// Threads: the lease's server runs each connection on its own thread, all
// sharing one proxy. `mu` guards the one-time connection, the exec table
// and the kept Compose model; each resource snapshot has its own lock, never
// held while another is taken. No lock is held while talking to Docker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "sandbox/compose_validation.h"
#include "store/user.h"

namespace tolvane {

namespace base::http {
class UnixReverseProxy;
}

// The label every container, network and volume created through a proxy
// carries, with the proxy's root as its value.
inline constexpr std::string_view kProjectRootLabel = "io.zumel.tolvane.project.root";
// Compose's label for the project directory of its containers.
inline constexpr std::string_view kComposeWorkingDirLabel = "com.docker.compose.project.working_dir";

// Texts seen as a project's: only ever added to while the proxy lives.
class projectResourceSnapshot {
 public:
  // Adds the non-empty texts not yet held, in order; returns those added
  // (each once).
  std::vector<std::string> note(const std::vector<std::string>& list);
  bool has(std::string_view text) const;
  // Adds every held text to `set` and returns it.
  std::set<std::string>& into(std::set<std::string>& set) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::unordered_set<std::string>> seen_;
};

// A Docker read that did not answer 200: the error's text is always
// "Docker resource is unavailable"; `Status` is Docker's status (404 for a
// name Docker does not know).
struct dockerResourceError : base::ErrorDetail {
  explicit dockerResourceError(int status) : Status(status) {}
  int Status;
};
base::Error newDockerResourceError(int status);
// The status of a `dockerResourceError` anywhere in `e`'s chain.
std::optional<int> dockerResourceStatus(const base::Error& e);

// Writes one refusal or failure in the Engine's error form: Content-Type
// "application/json", `status`, {"message": ...} and a newline (<, > and &
// escaped).
void dockerProjectError(base::http::ResponseWriter& w, int status, std::string_view message);

// Persists the image IDs ("sha256:...") among `entries` for `root` with a
// 5 s limit of its own; a failure is logged and otherwise ignored. Nothing
// without an open store.
void rememberProjectImages(std::string_view root, const std::vector<std::string>& entries);
// The image IDs remembered for `root` (same spelling), read with a 5 s
// limit of its own; a failure is logged and gives none.
std::vector<std::string> rememberedProjectImages(std::string_view root);

// The public registry's spellings stripped ("docker.io/", then
// "index.docker.io/", then "library/"), and ":latest" added to a reference
// without a tag or digest.
std::string projectImageReference(std::string_view reference);
// The reference a pull of `image` with `tag` fetches, normalised.
std::string imagePullReference(std::string_view image, std::string_view tag);
// The first value of query parameter `key`, trimmed and lower-cased: "",
// "0", "no", "none" and "false" are false, anything else true.
bool dockerQueryBool(const base::http::Request& r, std::string_view key);
// True when both name the same directory: equal once cleaned, else equal
// once their links are resolved. False when either is empty.
bool sameProjectRoot(std::string_view a, std::string_view b);

// One network or volume declared by the project's Compose model.
struct terminalComposeResource {
  std::string Key;
  bool External = false;
};

// What the project's Compose model declares.
struct composeProjectResources {
  std::string name;
  std::set<std::string> images;  // normalised references
  std::map<std::string, terminalComposeResource> networks;  // Docker name -> declaration
  std::map<std::string, terminalComposeResource> volumes;
};

struct terminalDockerNetwork {
  std::string Name, ID, Driver, Scope;
  bool Ingress = false, ConfigOnly = false;
  std::map<std::string, std::string> Labels;
};

struct terminalDockerVolume {
  std::string Name, Driver, Scope;
  std::map<std::string, std::string> Labels;
  std::vector<std::pair<std::string, std::string>> Options;
};

template <class T>
struct accessAnswer {
  bool allowed = false;
  T resource;
};

using composeResolver =
    std::function<base::Result<validatedComposeModel>(std::string_view composeFile, std::string_view root)>;
// The Compose build route (row 1 of the accepted surface): `composeBuild`
// (compose_build.h) for every proxy `newProjectDockerProxy` makes; answers
// with the request's user copy. Without one the route is refused like any
// path outside the surface.
using composeBuildHandler = std::function<void(base::http::ResponseWriter&, base::http::Request&, const User&)>;

class projectDockerProxy {
 public:
  projectDockerProxy(std::string username, std::string root, std::uint64_t generation);
  ~projectDockerProxy();
  projectDockerProxy(const projectDockerProxy&) = delete;
  projectDockerProxy& operator=(const projectDockerProxy&) = delete;

  // The handler of the proxy socket: answers every request exactly once.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);

  // Finds and reaches the Engine once: DOCKER_HOST when set, else the
  // docker program's current context (5 s). Only "unix://" endpoints.
  // Errors: "Docker is unavailable on this Manager: <cause>", "Project
  // Docker requires a local Unix Docker endpoint". A failure leaves nothing
  // behind; success is final.
  base::Result<void> connect(const base::Context& ctx);
  // GET `path` (with query) from the Engine (30 s) and decodes the first
  // JSON value of at most 16 MiB. A status other than 200 is a
  // dockerResourceError.
  base::Result<base::json::Value> get(const base::Context& ctx, std::string_view path);

  // Loads the remembered images into the image snapshot, once per proxy.
  void loadImages();
  // Notes image references and IDs; newly noted IDs are remembered.
  void noteImages(const std::vector<std::string>& references);

  // Ownership by labels, and the opposite: labels naming another root.
  bool owns(const std::map<std::string, std::string>& labels) const;
  bool foreignResource(const std::map<std::string, std::string>& labels) const;
  // Some assignment of `user` resolves to this proxy's root.
  bool assignedRoot(const User& user) const;
  std::set<std::string> projectVolumes(const base::Context& ctx);
  std::set<std::string> projectNetworks(const base::Context& ctx);
  bool ownsVolume(const base::Context& ctx, std::string_view name);
  bool ownsNetwork(const base::Context& ctx, std::string_view nameOrID);
  std::set<std::string> projectImages(const base::Context& ctx);
  base::Result<bool> authorizeImage(const base::Context& ctx, std::string_view reference, std::string_view imageID);

  void setComposeModel(const validatedComposeModel& model);
  base::Result<composeProjectResources> composeResources();
  base::Result<accessAnswer<terminalDockerNetwork>> networkAccess(const base::Context& ctx, std::string_view name,
                                                                  bool ownership);
  base::Result<accessAnswer<terminalDockerVolume>> volumeAccess(const base::Context& ctx, std::string_view name,
                                                                bool ownership);
  base::Result<void> safeNetworkEndpoints(const base::Context& ctx, const base::json::Value& networking);
  base::Result<void> safeVolumeMounts(const base::Context& ctx, const base::json::Value& hostConfig);
  base::json::Value inspectedHostConfig(const base::json::Value& hostConfig) const;
  base::Result<void> safeHostConfig(const base::json::Value& hostConfig) const;
  base::Result<void> container(const base::Context& ctx, std::string_view ref, bool checkHost);
  void createResource(base::http::ResponseWriter& w, base::http::Request& r, const base::json::Value& body,
                      const std::function<void(const base::json::Value&)>& onCreated);

  // Whether the user's command rules permit the docker command `argv`.
  bool rule(const std::vector<std::string>& argv, const User& user) const;

  void setComposeBuildHandler(composeBuildHandler handler);
  // Passes `r` to the Engine as it is, with no check at all: only for the
  // private socket of a Compose build, whose client is the build itself.
  // Requires a connection (`connect`); without one answers 503.
  void serveEngine(base::http::ResponseWriter& w, base::http::Request& r);
  bool dockerDesktop() const;

  const std::string username;
  const std::string root;
  const std::uint64_t generation;
  composeResolver resolveCompose;
  projectResourceSnapshot volumes;
  projectResourceSnapshot networks;
  projectResourceSnapshot images;

 private:
  struct Connection;
  std::shared_ptr<const Connection> connection() const;
  void forward(base::http::ResponseWriter& w, base::http::Request& r,
               const std::optional<std::string>& body = std::nullopt);
  // Sends a request the proxy builds itself (30 s client) and relays up to
  // `cap` bytes of Docker's answer as JSON; `onAnswer` sees a successful one.
  void sendOwn(base::http::ResponseWriter& w, base::http::Request& r, const std::string& body, std::size_t cap,
               const std::function<void(int status, const std::string& answer)>& onAnswer);

  void serveImagePull(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveNegotiation(base::http::ResponseWriter& w, base::http::Request& r, const User& user,
                        std::string_view path);
  void serveImageList(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveImageInspect(base::http::ResponseWriter& w, base::http::Request& r, const User& user,
                         std::string_view path);
  void serveContainerList(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveContainerCreate(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveContainer(base::http::ResponseWriter& w, base::http::Request& r, const User& user,
                      std::string_view rest);
  void serveExecCreate(base::http::ResponseWriter& w, base::http::Request& r, const User& user,
                       const std::string& ref);
  void serveExec(base::http::ResponseWriter& w, base::http::Request& r, const User& user, std::string_view rest);
  void serveNetworkList(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveNetworkCreate(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveNetwork(base::http::ResponseWriter& w, base::http::Request& r, const User& user, std::string_view rest);
  void serveVolumeList(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveVolumeCreate(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
  void serveVolume(base::http::ResponseWriter& w, base::http::Request& r, const User& user, std::string_view rest);
  base::Result<std::vector<base::json::Value>> listFromDocker(const base::Context& ctx, const std::string& target);

  mutable std::mutex mu_;
  std::shared_ptr<const Connection> conn_;
  std::map<std::string, std::string> execs_;
  std::optional<validatedComposeModel> composeModel_;
  composeBuildHandler buildHandler_;
  std::once_flag imagesLoaded_;
};

// A new, unconnected proxy whose Compose resolver is the confined
// validation and whose Compose build route is `composeBuild`
// (compose_build.h).
std::shared_ptr<projectDockerProxy> newProjectDockerProxy(std::string username, std::string root,
                                                          std::uint64_t generation);

}  // namespace tolvane
