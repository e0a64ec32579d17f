// The session git proxy's throughput against the git host itself: real git
// clones a repository holding 64 MiB of incompressible data once straight
// from the loopback HTTPS host (with the deployment credential as its own
// header) and once through the proxy (with the lease's two configuration
// entries), in the same run. "of_direct" is the proxied throughput as a
// fraction of the direct one (aim: at least 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "git/git_credentials.h"
#include "sandbox/project_git_proxy.h"
#include "server/config_env.h"
#include "server/server_test_support.h"
#include "support/executable.h"
#include "support/git_fixtures.h"
#include "support/git_https_host.h"

namespace {

namespace tv = tolvane;

// 64 × 1,048,576 = 67,108,864 bytes. The MiB_per_s counter at the end of the benchmark repeats the
// 64 as a literal, so the two must change together.
constexpr std::size_t kPayload = 64u << 20;

// Both clones are expected to authenticate, so a reported refusal becomes an exception carrying
// its hint instead of being counted and passed over.
class NoRecorder : public tv::gitAuthFailureRecorder {
 public:
  void recordGitAuthFailure(tv::gitAuthFailure failure) override {
    throw std::runtime_error("unexpected refusal: " + failure.hint());
  }
};

// Builds the whole environment git runs with. `config` is a flat list of alternating keys and
// values: four elements give GIT_CONFIG_COUNT=2, with elements 0 and 1 under index 0 and elements
// 2 and 3 under index 1. System and global configuration are switched off, so a credential helper
// or URL rewrite set up on the machine cannot change either measurement.
std::vector<std::string> gitEnvironment(const std::string& caFile, const std::vector<std::string>& config) {
  // getenv returns null for an unset variable, and building a string from null is undefined, hence
  // the fallback.
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                               "HOME=/nonexistent",
                               "GIT_CONFIG_NOSYSTEM=1",
                               "GIT_CONFIG_GLOBAL=/dev/null",
                               "GIT_TERMINAL_PROMPT=0",
                               "SSL_CERT_FILE=" + caFile,
                               "GIT_SSL_CAINFO=" + caFile,
                               "GIT_CONFIG_COUNT=" + std::to_string(config.size() / 2)};
  // The bound skips an unpaired last element, in step with the count above: three elements give a
  // count of 1 and one pass of the loop.
  for (std::size_t i = 0; i + 1 < config.size(); i += 2) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i / 2) + "=" + config[i]);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i / 2) + "=" + config[i + 1]);
  }
  return env;
}

// Seconds taken by one clone of `url` into a fresh directory below `dir`.
double timeClone(const std::string& dir, const std::string& url, const std::vector<std::string>& env) {
  // git refuses to clone into a directory that exists and is not empty, so leftovers go before the
  // clock starts, and the cleanup at the end stays outside the measured time as well.
  const std::string target = dir + "/clone";
  (void)tv::base::fsx::removeAll(target);
  tv::base::exec::Command cmd;
  cmd.path = "git";
  // A bare clone checks out no working tree, which keeps the cost of writing payload.bin out of
  // the time.
  cmd.args = {"clone", "-q", "--bare", url, target};
  cmd.env = env;
  const auto start = std::chrono::steady_clock::now();
  auto run = tv::base::exec::run(tv::base::Context::background(), cmd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A clone that fails early would pass for a very fast one, so it must end the run. Without a
  // result the error itself explains why; with one, git's error output does.
  if (!run || !run->ok()) {
    throw std::runtime_error("clone failed: " + (run ? run->errorOutput : run.error().message()));
  }
  (void)tv::base::fsx::removeAll(target);
  return seconds;
}

void BM_GitProxyFetch(benchmark::State& state) {
  if (auto loaded = tv::loadEnvironmentConfig(); !loaded) throw std::runtime_error(loaded.error().message());
  tv::testing::TempDir repos;
  tv::testing::TempDir work;
  // One commit with 64 MiB of random bytes, packed once so that each fetch
  // sends the stored pack instead of compressing it again.
  const std::string bare = repos.path() + "/org/big.git";
  tv::testing::makeBareRepository(bare, {"main"});
  const std::string seed = work.path() + "/seed";
  tv::testing::runFixtureGit(work.path(), {"clone", "-q", bare, seed});
  // Random bytes do not compress, so the full payload has to cross the connection in both clones.
  auto random = tv::base::crypto::randomBytes(kPayload);
  if (!random) throw std::runtime_error(random.error().message());
  if (!tv::base::fsx::writeFile(seed + "/payload.bin", *random)) throw std::runtime_error("cannot write payload");
  tv::testing::runFixtureGit(seed, {"add", "payload.bin"});
  tv::testing::runFixtureGit(seed, {"commit", "-q", "-m", "payload"});
  tv::testing::runFixtureGit(seed, {"push", "-q", "origin", "main"});
  // Runs after the push and in the bare repository itself, because that is the copy the host
  // serves.
  tv::testing::runFixtureGit(bare, {"repack", "-a", "-d", "-q"});

  tv::testing::GitHttpsHost host(repos.path(), "deploy", "token");
  tv::ScopedEnv env;
  // The host must already be running here, since its port and certificate file come from the
  // object; user name and password match those it was built with.
  env.set("TOLVANE_GIT_HOST", host.hostPort());
  env.set("TOLVANE_GIT_USERNAME", "deploy");
  env.set("TOLVANE_GIT_PASSWORD", "token");
  env.set("SSL_CERT_FILE", host.caFile());
  // A proxy setting inherited from the machine could send the loopback traffic somewhere else.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, std::nullopt);
  }
  tv::snapshotGitCredentialFiles();
  const std::string root = work.path() + "/app";
  (void)tv::base::fsx::mkdirAll(root);
  tv::User writer;
  writer.Username = "writer";
  writer.Role = "developer";
  writer.Enabled = true;
  writer.TerminalAccess = "write";
  // The repository entry carries the same root that startGitProxy is given below, under the same
  // user name.
  writer.Repositories.push_back(tv::RepositoryConfig{host.url("org/big.git"), "main", root, "big",
                                                     tv::ProjectPermissions{1, "read", "read", "write", "none"}});
  tv::replaceUserSnapshot({writer});
  NoRecorder recorder;
  auto started = tv::startGitProxy("writer", root, 1, recorder);
  // A successful result may still hold a null pointer, so both are checked before the double
  // dereference.
  if (!started || *started == nullptr) throw std::runtime_error("the git proxy did not start");
  const auto& proxy = **started;

  const auto directEnv = gitEnvironment(
      host.caFile(), {"http.extraHeader", "Authorization: Basic " + tv::base::crypto::base64Encode("deploy:token")});
  const auto proxiedEnv = gitEnvironment(
      host.caFile(), {"url.http://" + proxy.address() + "/" + proxy.host() + "/.insteadOf", "https://" + proxy.host() + "/",
                      "http.http://" + proxy.address() + "/.extraHeader", "X-Tolvane-Git-Lease: " + proxy.secret()});
  const std::string url = host.url("org/big.git");
  double direct = 0, proxied = 0;
  // Direct and proxied clones alternate, so a change in machine load during the run affects both
  // sums.
  for (auto _ : state) {
    direct += timeClone(work.path(), url, directEnv);
    proxied += timeClone(work.path(), url, proxiedEnv);
  }
  // Both sides move the same data, so the throughput ratio is the inverse of the time ratio: 2 s
  // direct against 2.5 s proxied reads 0.8.
  state.counters["of_direct"] = direct / proxied;
  state.counters["MiB_per_s"] = 64.0 * static_cast<double>(state.iterations()) / proxied;
  // The snapshot is shared by the process, so the benchmark's account is taken out again.
  tv::replaceUserSnapshot({});
}

BENCHMARK(BM_GitProxyFetch)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
