// For tests only: a project Docker proxy served on a Unix socket in front
// of a FakeDockerEngine, with one project user in the user snapshot and a
// project root on disk. The engine is seeded with the project's container
// "web" (image nginx:1.25 on network appnet with volume appdata), a
// container started by Compose in the root ("compose-web"), a foreign
// container, and the built-in, foreign and external networks and volumes
// the checks tell apart.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/user_snapshot.h"
#include "base/exec/exec.h"
#include "base/http/listener.h"
#include "base/http/server.h"
#include "dockerproxy/docker_proxy.h"
#include "sandbox/compose_validation.h"
#include "server/operations_registry.h"
#include "server/server_test_support.h"
#include "support/fake_docker_engine.h"
#include "support/http_test_client.h"

namespace tolvane::test {

inline constexpr const char* kNginxID = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr const char* kForeignImageID = "sha256:2222222222222222222222222222222222222222222222222222222222222222";
inline constexpr const char* kAlpineID = "sha256:3333333333333333333333333333333333333333333333333333333333333333";

class ProxyRig {
 public:
  ProxyRig() : env_{{"DOCKER_HOST", engine.host()}} {
    char tmpl[] = "/tmp/tolv-proxy-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = dir + "/app";
    other = dir + "/other";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(other);
    setUser(projectUser());
    seed();
  }
  ~ProxyRig() {
    stopServer();
    replaceUserSnapshot({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  User projectUser() const {
    User u;
    u.Username = "alice";
    u.Role = "developer";
    u.Enabled = true;
    u.TerminalAccess = "write";
    u.Repositories = {RepositoryConfig{"", "main", root, "app", ProjectPermissions{1, "write", "write", "write", "write"}}};
    return u;
  }
  void setUser(const User& u) { replaceUserSnapshot({u}); }

  // A proxy for alice on the root (spelled `rootSpelling` when given) at
  // alice's current generation, served on a fresh socket.
  std::shared_ptr<projectDockerProxy> serve(std::string rootSpelling = "") {
    stopServer();
    proxy = newProjectDockerProxy("alice", rootSpelling.empty() ? root : rootSpelling, operationsGeneration("alice"));
    socket = dir + "/proxy" + std::to_string(++serial_) + ".sock";
    auto l = base::http::listenUnix(socket);
    if (!l) throw std::runtime_error(l.error().message());
    auto p = proxy;
    server_ = std::make_unique<base::http::Server>(
        [p](base::http::ResponseWriter& w, base::http::Request& r) { p->ServeHTTP(w, r); });
    thread_ = std::thread([s = server_.get(), l = std::move(*l)]() mutable { (void)s->serve(std::move(l)); });
    return proxy;
  }
  void stopServer() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  testing::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
    testing::HttpTestClient client(socket);
    testing::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.request(method, target, headers, body);
    if (!r) return testing::HttpResponse{.status = -1, .body = r.error().message()};
    return *r;
  }

  // Declares a Compose model for the proxy, as a build would keep it.
  void declare(std::string_view model) {
    auto m = validateResolvedComposeModel(model, root, "");
    if (!m) throw std::runtime_error(m.error().message());
    proxy->setComposeModel(*m);
  }

  // Did the engine receive `method target` as sent by the client?
  bool reached(std::string_view method, std::string_view target) const {
    for (const auto& r : engine.requests()) {
      if (r.method == method && r.target == target) return true;
    }
    return false;
  }

  testing::FakeDockerEngine engine;
  std::string dir, root, other, socket;
  std::shared_ptr<projectDockerProxy> proxy;

 private:
  void seed() {
    using testing::FakeEngineContainer;
    engine.addImage({kNginxID, {"nginx:1.25"}, {}});
    engine.addImage({kForeignImageID, {"evil/miner:latest"}, {}});
    engine.addImage({kAlpineID, {"alpine:latest"}, {}});
    engine.addNetwork({.Id = "n-bridge", .Name = "bridge"});
    engine.addNetwork({.Id = "n-host", .Name = "host", .Driver = "host"});
    engine.addNetwork({.Id = "n-none", .Name = "none", .Driver = "null"});
    engine.addNetwork({.Id = "n-app", .Name = "appnet", .Labels = {{std::string(kProjectRootLabel), root}}});
    engine.addNetwork({.Id = "n-other", .Name = "othernet", .Labels = {{std::string(kProjectRootLabel), other}}});
    engine.addNetwork({.Id = "n-free", .Name = "freenet"});
    engine.addVolume({.Name = "appdata", .Labels = {{std::string(kProjectRootLabel), root}}});
    engine.addVolume({.Name = "othervol", .Labels = {{std::string(kProjectRootLabel), other}}});
    FakeEngineContainer web{.Id = "c0ffee0000000000000000000000000000000000000000000000000000000001",
                            .Name = "web",
                            .Image = "nginx:1.25",
                            .ImageID = kNginxID,
                            .Labels = {{std::string(kProjectRootLabel), root}},
                            .Mounts = {{"volume", "/var/lib/docker/volumes/appdata/_data", "appdata"}},
                            .Networks = {{"appnet", "n-app"}}};
    engine.addContainer(web);
    engine.addContainer({.Id = "c0ffee0000000000000000000000000000000000000000000000000000000002",
                         .Name = "compose-web",
                         .Image = "nginx:1.25",
                         .ImageID = kNginxID,
                         .Labels = {{std::string(kComposeWorkingDirLabel), root}}});
    engine.addContainer({.Id = "c0ffee0000000000000000000000000000000000000000000000000000000003",
                         .Name = "foreign",
                         .Image = "evil/miner",
                         .ImageID = kForeignImageID,
                         .Labels = {{std::string(kProjectRootLabel), other},
                                    {std::string(kComposeWorkingDirLabel), root}}});
  }

  ScopedEnv env_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  int serial_ = 0;
};

// Runs a docker client (or a wrapper around one) with its output and error
// joined, for at most 60 s: its exit code and output, or -1 and the error
// when it could not run.
inline std::pair<int, std::string> runClient(base::exec::Command cmd) {
  base::exec::RunOptions options;
  options.combinedOutput = true;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(60));
  auto r = base::exec::run(ctx, cmd, options);
  cancel();
  if (!r) return {-1, r.error().message()};
  return {r->exitCode, r->output};
}

}  // namespace tolvane::test
