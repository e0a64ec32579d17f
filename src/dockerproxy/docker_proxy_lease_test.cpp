// The Docker proxy as a project terminal lease serves it: the lease's own
// docker wrapper hands "docker ps" to the real client, which reaches the
// fake engine only through the lease's socket and the filtering proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/text/strings.h"
#include "dockerproxy/docker_proxy_test_support.h"
#include "sandbox/project_terminal_lease.h"
#include "sandbox/terminal_project_sandbox.h"
#include "server/operations_registry.h"
#include "server/server_test_support.h"
#include "support/fake_docker.h"

namespace tolvane::test {
namespace {

// The directory of a real docker client on PATH (not the tests' fake), or "".
std::string realDockerDirectory() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  const std::string fake = testing::FakeDocker::binDir();
  for (auto dir : base::text::split(path, ":")) {
    if (dir.empty() || dir == fake) continue;
    if (::access((std::string(dir) + "/docker").c_str(), X_OK) == 0) return std::string(dir);
  }
  return "";
}

TEST(DockerProxyThroughALease, TheWrapperHandsDockerPsToTheRealClientThroughTheLeasesSocket) {
  const std::string dockerDir = realDockerDirectory();
  if (dockerDir.empty()) GTEST_SKIP() << "no docker client installed";
  ProxyRig rig;
  setProjectDockerProxyMaker([](const std::string& username, const std::string& root, uint64_t generation) {
    std::shared_ptr<projectDockerProxy> proxy = newProjectDockerProxy(username, root, generation);
    return base::http::Handler([proxy](base::http::ResponseWriter& w, base::http::Request& r) { proxy->ServeHTTP(w, r); });
  });
  std::shared_ptr<projectTerminalLease> lease;
  {
    ScopedEnv path{{"PATH", dockerDir + ":/usr/bin:/bin"}};
    auto made = newProjectTerminalLease("alice", rig.root, operationsGeneration("alice"));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    lease = *made;
  }
  const std::string tools = lease->runtime().tools;
  base::exec::Command cmd{.path = tools + "/docker",
                          .args = {"ps", "-a", "--format", "{{.Names}}"},
                          .env = projectTerminalEnv(rig.root, &lease->runtime()),
                          .dir = rig.root};
  base::exec::RunOptions options;
  options.combinedOutput = true;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(60));
  auto r = base::exec::run(ctx, cmd, options);
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->output;
  // Only the project's containers: the foreign one stays hidden.
  EXPECT_EQ(r->output, "web\ncompose-web\n");
  bool listed = false;
  for (const auto& req : rig.engine.requests()) listed = listed || req.target.find("/containers/json") != std::string::npos;
  EXPECT_TRUE(listed);

  lease->Close();
  setProjectDockerProxyMaker({});
  EXPECT_FALSE(base::fsx::stat(tools).has_value());
}

}  // namespace
}  // namespace tolvane::test
