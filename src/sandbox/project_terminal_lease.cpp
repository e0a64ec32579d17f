#include "sandbox/project_terminal_lease.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/http/listener.h"
#include "base/http/server.h"
#include "base/sched/detached.h"
#include "sandbox/project_compose_script.h"

namespace tolvane {
namespace {

// The address the docker client files the public registry's credentials
// under.
constexpr std::string_view kPublicRegistryIndex = "https://index.docker.io/v1/";

// Where the host's Compose and build plug-ins may live, in this order.
constexpr std::string_view kDockerPluginDirectories[] = {
    "/usr/libexec/docker/cli-plugins", "/usr/local/lib/docker/cli-plugins", "/usr/lib/docker/cli-plugins"};

// A lease queues at most this many git failures for its shell to show.
constexpr std::size_t kGitFailureQueue = 8;

std::mutex& makerMutex() {
  static std::mutex mu;
  return mu;
}
projectDockerProxyMaker& makerSlot() {
  static projectDockerProxyMaker* maker = new projectDockerProxyMaker;  // never destroyed: leases may outlive main
  return *maker;
}
projectDockerProxyMaker installedMaker() {
  std::lock_guard lock(makerMutex());
  return makerSlot();
}

// Writes `text` to `path` with exactly `mode` (the umask does not narrow
// it further, and an existing file cannot be there: the directory is new).
base::Result<void> writeLeaseFile(const std::string& path, std::string_view text, mode_t mode) {
  if (auto ok = base::fsx::writeFile(path, text, mode); !ok) return ok;
  if (::chmod(path.c_str(), mode) != 0) return base::fail(base::Error::lastErrno("chmod", path));
  return {};
}

class Lease final : public projectTerminalLease, public gitAuthFailureRecorder {
 public:
  Lease(std::string tools, std::string root) : root_(std::move(root)) {
    rt_.tools = std::move(tools);
    rt_.state = rt_.tools + "/state";
    rt_.socket = rt_.tools + "/docker.sock";
  }
  ~Lease() override { Close(); }

  const projectTerminalRuntime& runtime() const override { return rt_; }
  const std::string& root() const override { return root_; }

  // Steps 4 to 10 of the creation; the caller closes the lease on failure.
  base::Result<void> build(const std::string& username, uint64_t generation) {
    if (auto ok = writeLeaseFile(rt_.tools + "/sudo", projectSudoShim(), 0700); !ok) return ok;
    if (::mkdir(rt_.state.c_str(), 0700) != 0) return base::fail(base::Error::lastErrno("mkdir", rt_.state));
    if (auto docker = base::exec::lookPath("docker")) {
      for (const std::string_view name : {"docker", "docker-compose"}) {
        const std::string path = rt_.tools + "/" + std::string(name);
        if (auto ok = writeLeaseFile(path, projectComposeScript(*docker, name), 0700); !ok) return ok;
      }
    }
    if (auto ok = writeLeaseFile(rt_.tools + "/config.json", projectDockerConfig(), 0600); !ok) return ok;

    if (auto ok = serveDockerProxy(username, generation); !ok) return ok;

    auto git = startGitProxy(username, root_, generation, *this);
    if (!git) return base::fail(std::move(git.error()));
    if (*git != nullptr) {
      std::lock_guard lock(mu_);
      gitProxy_ = std::move(*git);
      rt_.gitProxy = gitProxy_->address();
      rt_.gitSecret = gitProxy_->secret();
      rt_.gitHost = gitProxy_->host();
      queueOpen_ = true;
    }
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::shared_ptr<base::http::Server> server;
    std::unique_ptr<sessionGitProxy> git;
    {
      std::lock_guard lock(mu_);
      server = std::move(server_);
      git = std::move(gitProxy_);
      queueOpen_ = false;
      queue_.clear();
    }
    // No graceful drain: the serving thread owns the last reference and
    // waits for the cut-off handlers there, not here.
    if (server) server->close();
    if (git) git->Close();
    // Best effort: nothing a caller could do about a directory that will
    // not go away, and the command it served has ended.
    (void)base::fsx::removeAll(rt_.tools);
  }

  std::optional<gitAuthFailure> takeGitAuthFailure() override {
    std::lock_guard lock(mu_);
    return std::exchange(lastFailure_, std::nullopt);
  }

  std::vector<gitAuthFailure> takeQueuedGitAuthFailures() override {
    std::lock_guard lock(mu_);
    std::vector<gitAuthFailure> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }

  void recordGitAuthFailure(gitAuthFailure failure) override {
    std::lock_guard lock(mu_);
    // Kept after Close too; only the queue is gone by then. A full queue
    // drops the newest rather than block the proxy.
    if (queueOpen_ && queue_.size() < kGitFailureQueue) queue_.push_back(failure);
    lastFailure_ = std::move(failure);
  }

 private:
  base::Result<void> serveDockerProxy(const std::string& username, uint64_t generation) {
    projectDockerProxyMaker maker = installedMaker();
    if (!maker) return base::fail("start project Docker proxy: the Docker proxy is not installed");
    auto listener = base::http::listenUnix(rt_.socket);
    if (!listener) return base::fail(base::Error::wrapPrefix("start project Docker proxy", std::move(listener.error())));
    if (::chmod(rt_.socket.c_str(), 0600) != 0) {
      const int err = errno;
      listener->close();
      return base::fail(base::Error::fromErrno("chmod", rt_.socket, err));
    }
    // Only the header read is limited: Docker streams (logs, attach, exec)
    // may stay open and quiet for as long as the user wants.
    auto server = std::make_shared<base::http::Server>(
        maker(username, root_, generation),
        base::http::ServerOptions{.readHeaderTimeout = std::chrono::seconds(10), .writeTimeout = {}});
    {
      std::lock_guard lock(mu_);
      server_ = server;
    }
    auto started = base::sched::startDetached(
        "lease docker", [server, l = std::make_shared<base::http::Listener>(std::move(*listener))]() mutable {
          (void)server->serve(std::move(*l));  // ends with errServerClosed when the lease closes
        });
    if (!started) return base::fail(std::move(started.error()));
    return {};
  }

  projectTerminalRuntime rt_;
  const std::string root_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards the servers, the failure slot and the queue
  std::shared_ptr<base::http::Server> server_;
  std::unique_ptr<sessionGitProxy> gitProxy_;
  std::optional<gitAuthFailure> lastFailure_;
  bool queueOpen_ = false;
  std::deque<gitAuthFailure> queue_;
};

}  // namespace

void setProjectDockerProxyMaker(projectDockerProxyMaker maker) {
  std::lock_guard lock(makerMutex());
  makerSlot() = std::move(maker);
}

std::string projectSudoShim() {
  return R"SH(#!/bin/sh
while [ "$#" -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    -n|-S|-E|-H) shift ;;
    -p) [ "$#" -ge 2 ] || exit 2; shift 2 ;;
    -u|--user)
      if [ "$#" -lt 2 ] || [ "$2" != root ]; then
        echo "Project sudo supports only the project identity." >&2; exit 2
      fi
      shift 2 ;;
    --user=root) shift ;;
    -*) echo "Unsupported project sudo option. Host elevation requires admin." >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ "$#" -eq 0 ]; then
  echo "Usage: sudo COMMAND [ARG...]. Runs with project permissions; host elevation requires admin." >&2; exit 2
fi
exec "$@"
)SH";
}

std::string projectDockerConfig() {
  // Every text here is a fixed ASCII path without quotes or backslashes, so
  // it needs no JSON escaping.
  std::string out = "{\"auths\":{\"" + std::string(kPublicRegistryIndex) + "\":{}},\"cliPluginsExtraDirs\":[";
  bool first = true;
  for (const std::string_view dir : kDockerPluginDirectories) {
    auto info = base::fsx::stat(std::string(dir));
    if (!info || !info->isDir()) continue;
    if (!first) out.push_back(',');
    first = false;
    out += "\"" + std::string(dir) + "\"";
  }
  out += "]}";
  return out;
}

base::Result<std::shared_ptr<projectTerminalLease>> newProjectTerminalLease(std::string_view username,
                                                                            std::string_view root,
                                                                            uint64_t generation) {
  std::string pattern = std::string(kProjectToolsParent) + "/" + std::string(kProjectToolsPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(base::Error::lastErrno("mkdtemp", pattern));
  auto tools = base::fsx::evalSymlinks(pattern);
  if (!tools) {
    // Nothing else was made yet; the directory goes with the failure.
    (void)base::fsx::removeAll(pattern);
    return base::fail(std::move(tools.error()));
  }
  auto lease = std::make_shared<Lease>(std::move(*tools), std::string(root));
  if (auto ok = lease->build(std::string(username), generation); !ok) {
    lease->Close();
    return base::fail(std::move(ok.error()));
  }
  return std::shared_ptr<projectTerminalLease>(std::move(lease));
}

}  // namespace tolvane
