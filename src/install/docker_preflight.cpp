/*
 * Decides whether Docker can be driven from this process and words the advice when it cannot. A
 * probe passes three gates, each reached only if the one before held: docker on PATH, an answering
 * `docker info`, then a working `docker compose version`. The socket's group is read between the
 * first two and serves the advice, not the verdict. Summary and Remedy build their text from the
 * recorded fields, and the start-up path stores its probe before logging it, so later readers get
 * a copy without new child processes.
 */
#include "install/docker_preflight.h"

#include <grp.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "base/exec/exec.h"
#include "base/log.h"
#include "base/published.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/env.h"
#include "server/platform.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Each docker command's own limit, and how long its pipes may stay open
// after it ends (a hung daemon delays start-up by a bounded amount).
constexpr auto kDockerProbeTimeout = 10s;
// With 10 s + 3 s per command, a daemon that never answers `docker info` costs about 13 s, because
// compose is then not tried; two slow commands cost about 26 s.
constexpr auto kDockerProbePipeWait = 3s;

base::Published<dockerAvailability>& recorded() {
  static base::Published<dockerAvailability> r;
  return r;
}

// A DOCKER_HOST holding only blanks counts as unset, so the local socket is still inspected.
bool dockerHostConfigured() {
  const char* host = std::getenv("DOCKER_HOST");
  return host != nullptr && !base::text::trimSpace(host).empty();
}

// The primary group is compared first and needs no user lookup. The sign test matters because
// gid_t is unsigned: a GID of -1 would otherwise turn into a very large group number.
bool identityInGroup(const runtimeIdentity& identity, gid_t gid) {
  if (identity.GID >= 0 && static_cast<gid_t>(identity.GID) == gid) return true;
  if (identity.Username.empty()) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const gid_t primary = static_cast<gid_t>(identity.GID < 0 ? 0 : identity.GID);
  // A negative return means the user has more groups than the buffer holds. The vector is then
  // resized to the count left by the call and tried once more; a second failure reads as "not a
  // member".
  if (::getgrouplist(identity.Username.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(identity.Username.c_str(), primary, groups.data(), &count) < 0) return false;
  }
  // Stops at count, not at the vector's size: unused slots are zero and would match group 0.
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

struct DockerRun {
  bool ok = false;
  std::string output;  // trimmed, standard output and error together
  std::string error;   // the run error's text when not ok
};

// Fails in two ways: the run itself yields an error and no output, or the command ends badly and
// its output is kept beside the error. The probe relies on the second to read what docker printed.
DockerRun runDocker(const base::Context& parent, const std::string& docker, std::vector<std::string> args) {
  auto [ctx, cancel] = base::withTimeout(parent, kDockerProbeTimeout);
  base::Defer release(cancel);
  base::exec::RunOptions options{.combinedOutput = true, .outputLimit = 64 * 1024, .pipeWait = kDockerProbePipeWait};
  auto run = base::exec::run(ctx, base::exec::Command{.path = docker, .args = std::move(args)}, options);
  DockerRun out;
  if (!run) {
    out.error = run.error().message();
    return out;
  }
  out.output = std::string(base::text::trimSpace(run->output));
  out.ok = run->ok();
  if (!out.ok) out.error = run->error->message();
  return out;
}

}  // namespace

// A denied `docker info` also leaves DaemonReachable false, so PermissionDenied has to be tested
// first or it would be reported as an unreachable daemon.
std::string dockerAvailability::Summary() const {
  if (!CLIFound) return "docker CLI not found on PATH";
  if (PermissionDenied) return "permission denied accessing the Docker daemon";
  if (!DaemonReachable) return "Docker daemon unreachable";
  if (ComposeAvailable) return "available";
  return "Docker available, but the compose plugin is missing";
}

bool dockerAvailability::Usable() const { return CLIFound && DaemonReachable; }

std::string dockerAvailability::Remedy(const runtimeIdentity& identity) const {
  if (!CLIFound) {
    return "Install Docker Engine and ensure the `docker` binary is on PATH.\n"
           "See https://docs.docker.com/engine/install/";
  }
  if (PermissionDenied) {
    // The socket's group is empty when DOCKER_HOST is set or the socket could not be read; the
    // advice then names "docker".
    const std::string group = SocketGroup.empty() ? "docker" : SocketGroup;
    return fmt::format(
        "The user {} cannot access the Docker socket.\nGrant access by adding it to the {} group:\n"
        "  sudo usermod --append --groups {} {}\nThen restart the service so it picks up the new membership:\n"
        "  sudo {} -service=restart\nDo not widen the socket permissions instead — a world-writable Docker socket\n"
        "grants every local user root-equivalent access to this host.",
        identity.Username, base::text::quote(group), group, identity.Username, executableInvocation());
  }
  if (!DaemonReachable) return "The Docker daemon is not responding. Check that it is running:\n  sudo systemctl status docker";
  if (ComposeAvailable) return "";
  return "The Docker Compose plugin is not installed.\n  sudo apt-get install docker-compose-plugin";
}

bool isDockerPermissionDenied(std::string_view text) {
  return base::text::toLower(text).find("permission denied") != std::string::npos;
}

std::pair<std::string, bool> inspectDockerSocket(const runtimeIdentity& identity) {
  if (dockerHostConfigured()) return {"", false};
  struct stat st {};
  if (::stat(std::string(kDockerSocketPath).c_str(), &st) != 0) return {"", false};
  std::string name;
  group gr{};
  group* res = nullptr;
  std::vector<char> buf(16384);
  // getgrgid_r returns 0 with a null result for a group without an entry, so both are tested; the
  // name is then the number, such as "998". The entry's strings live in buf, hence the copy into
  // name.
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    name = res->gr_name;
  } else {
    name = std::to_string(st.st_gid);
  }
  return {name, identityInGroup(identity, st.st_gid)};
}

dockerAvailability probeDockerAvailability(const base::Context& ctx, const runtimeIdentity& identity) {
  dockerAvailability a;
  auto docker = base::exec::lookPath("docker");
  if (!docker) {
    a.Detail = docker.error().message();
    return a;
  }
  a.CLIFound = true;
  a.CLIPath = *docker;
  std::tie(a.SocketGroup, a.InGroup) = inspectDockerSocket(identity);

  DockerRun info = runDocker(ctx, *docker, {"info", "--format", "{{.ServerVersion}}"});
  if (!info.ok) {
    a.Detail = info.output.empty() ? info.error : info.output;
    // Judged on docker's own output only. A run error that mentions denied permission, with
    // nothing printed, does not lead to the socket group advice.
    a.PermissionDenied = !info.output.empty() && isDockerPermissionDenied(info.output);
    return a;
  }
  a.DaemonReachable = true;
  a.Detail = info.output;
  a.ComposeAvailable = runDocker(ctx, *docker, {"compose", "version"}).ok;
  return a;
}

void recordDockerAvailability(const dockerAvailability& availability) { recorded().publish(availability); }

std::pair<dockerAvailability, bool> cachedDockerAvailability() { return recorded().get(); }

void logDockerAvailability(const base::Context& ctx, const runtimeIdentity& identity) {
  const dockerAvailability a = probeDockerAvailability(ctx, identity);
  recordDockerAvailability(a);
  if (a.Usable()) {
    base::log::printf("startup: docker {} (compose={}, socket group={})", a.Summary(), a.ComposeAvailable,
                      a.SocketGroup.empty() ? "-" : a.SocketGroup);
    if (!a.ComposeAvailable) base::log::printf("startup: WARNING {}", a.Remedy(identity));
    return;
  }
  base::log::printf("startup: WARNING docker unavailable: {} ({})", a.Summary(), a.Detail);
  const std::string remedy = a.Remedy(identity);
  // Logged line by line so that each line of the remedy carries the start-up prefix.
  for (std::string_view line : base::text::split(remedy, "\n")) {
    base::log::printf("startup:   {}", line);
  }
  // Without a docker binary the probe returns before it looks at the socket, so SocketGroup is
  // empty and this note stays out.
  if (!a.SocketGroup.empty() && !a.InGroup) {
    base::log::printf(
        "startup:   NOTE {} is not a member of {}. If you just added it, the service must be restarted before the new "
        "membership takes effect.",
        base::text::quote(identity.Username), base::text::quote(a.SocketGroup));
  }
}

}  // namespace tolvane
