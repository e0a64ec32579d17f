// The full preflight (remedies per distribution, socket checks over the
// Engine API) arrives with the installation and diagnostics subsystem; this
// is the probe start-up needs now.
#include "install/docker_preflight.h"

#include <grp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/exec/exec.h"
#include "base/exec/probe.h"
#include "base/log.h"
#include "base/published.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

base::Published<dockerAvailability>& recorded() {
  static base::Published<dockerAvailability> r;
  return r;
}

std::string socketPath() {
  const char* host = std::getenv("DOCKER_HOST");
  std::string_view h = host ? host : "";
  if (h.starts_with("unix://")) return std::string(h.substr(7));
  return "/var/run/docker.sock";
}

std::optional<gid_t> socketGroup(std::string& name) {
  struct stat st {};
  if (::stat(socketPath().c_str(), &st) != 0) return std::nullopt;
  group gr{};
  group* res = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    name = res->gr_name;
  } else {
    name = std::to_string(st.st_gid);
  }
  return st.st_gid;
}

bool isMember(const runtimeIdentity& identity, gid_t gid) {
  if (identity.GID == static_cast<int64_t>(gid)) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(identity.Username.c_str(), static_cast<gid_t>(identity.GID), groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(identity.Username.c_str(), static_cast<gid_t>(identity.GID), groups.data(), &count) < 0) {
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

std::string trimmedOr(const std::string& text, const std::string& fallback) {
  std::string_view t = base::text::trimSpace(text);
  return t.empty() ? fallback : std::string(t);
}

dockerAvailability probe() {
  dockerAvailability a;
  auto docker = base::exec::lookPath("docker");
  if (!docker) {
    a.Status = "docker CLI not found on PATH";
    a.Detail = docker.error().message();
    return a;
  }
  a.CLIFound = true;
  socketGroup(a.SocketGroup);
  base::exec::ProbeOutput info;
  auto server = base::exec::runProbe(*docker, {"version", "--format", "{{.Server.Version}}"}, 10s, &info);
  if (!server) {
    a.Detail = trimmedOr(info.output, server.error().message());
    a.PermissionDenied = base::text::toLower(info.output).find("permission denied") != std::string::npos;
    a.Status = a.PermissionDenied ? "permission denied accessing the Docker daemon" : "Docker daemon unreachable";
    return a;
  }
  a.DaemonReachable = true;
  base::exec::ProbeOutput compose;
  auto composeRun = base::exec::runProbe(*docker, {"compose", "version"}, 10s, &compose);
  a.ComposeAvailable = composeRun.has_value();
  a.Detail = trimmedOr(info.output, "");
  a.Status = a.ComposeAvailable ? "available" : "Docker available, but the compose plugin is missing";
  return a;
}

}  // namespace

void logDockerAvailability(const base::Context&, const runtimeIdentity& identity) {
  dockerAvailability a = probe();
  recorded().publish(a);
  if (a.CLIFound && a.DaemonReachable) {
    base::log::printf("startup: docker {} (compose={}, socket group={})", a.Status, a.ComposeAvailable,
                      a.SocketGroup.empty() ? "-" : a.SocketGroup);
    if (!a.ComposeAvailable) {
      base::log::print("startup: WARNING Install the Docker Compose plugin (docker compose) to manage Compose projects.");
    }
    return;
  }
  base::log::printf("startup: WARNING docker unavailable: {} ({})", a.Status, a.Detail);
  std::vector<std::string> remedy;
  if (!a.CLIFound) {
    remedy.push_back("Install Docker Engine with the compose plugin, then restart the service.");
  } else if (a.PermissionDenied) {
    remedy.push_back(fmt::format("Give {} access to the Docker socket (add it to the socket's group),",
                                 identity.Username));
    remedy.push_back("then restart the service.");
  } else {
    remedy.push_back("Start the Docker daemon (or point DOCKER_HOST at it), then restart the service.");
  }
  for (const auto& line : remedy) base::log::printf("startup:   {}", line);
  if (!a.SocketGroup.empty()) {
    std::string name;
    if (auto gid = socketGroup(name); gid && !isMember(identity, *gid)) {
      base::log::printf(
          "startup:   NOTE {} is not a member of {}. If you just added it, the service must be restarted before the "
          "new membership takes effect.",
          base::text::quote(identity.Username), base::text::quote(a.SocketGroup));
    }
  }
}

std::pair<dockerAvailability, bool> cachedDockerAvailability() {
  return recorded().get();
}

}  // namespace tolvane
