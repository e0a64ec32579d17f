// The Docker probe against stand-in docker programs on PATH: what each
// state of the host reads as, and the start-up lines it gives.
#include "install/docker_preflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/platform.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

// A directory holding one stand-in `docker` with `body` as its script.
std::string dockerStandIn(const testing::TempDir& dir, const std::string& body) {
  // The interpreter is given by absolute path and the scripts use only shell built-ins (echo, [,
  // exit), because the test's PATH holds nothing but this directory.
  dir.write("docker", "#!/bin/sh\n" + body);
  ::chmod((dir.path() + "/docker").c_str(), 0755);
  return dir.path();
}

// Drives the whole start-up path once per row, then checks both the recorded probe and the exact
// log lines. The rows cover each text Summary can return, with two ways to reach "unreachable":
// with a message and without one.
TEST(DockerAvailability, EachHostStateAndItsStartupLines) {
  const runtimeIdentity identity{.Username = "svc", .Group = "svc", .UID = 1000, .GID = 1000};
  // Taken from the same call Remedy makes, so the expected restart command matches whatever name
  // the test program runs under.
  const std::string invocation = executableInvocation();
  const std::string down = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  const std::string denied =
      "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock";
  // The lines are compared as a whole list, so an extra, missing or reordered log line fails the
  // row. The "no compose" remedy is one entry with a line feed inside, as the usable branch does
  // not split it.
  struct Case {
    std::string name;
    std::string script;  // "" for no docker at all
    std::string summary;
    bool usable;
    std::string detail;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing", "", "docker CLI not found on PATH", false, "exec: \"docker\": executable file not found in $PATH",
       {"startup: WARNING docker unavailable: docker CLI not found on PATH (exec: \"docker\": executable file not found "
        "in $PATH)",
        "startup:   Install Docker Engine and ensure the `docker` binary is on PATH.",
        "startup:   See https://docs.docker.com/engine/install/"}},
      {"down", "echo '" + down + "' >&2; exit 1\n", "Docker daemon unreachable", false, down,
       {"startup: WARNING docker unavailable: Docker daemon unreachable (" + down + ")",
        "startup:   The Docker daemon is not responding. Check that it is running:",
        "startup:     sudo systemctl status docker"}},
      {"silent", "exit 3\n", "Docker daemon unreachable", false, "exit status 3",
       {"startup: WARNING docker unavailable: Docker daemon unreachable (exit status 3)",
        "startup:   The Docker daemon is not responding. Check that it is running:",
        "startup:     sudo systemctl status docker"}},
      {"denied", "echo 'Got " + denied + "' >&2; exit 1\n", "permission denied accessing the Docker daemon", false,
       "Got " + denied,
       {"startup: WARNING docker unavailable: permission denied accessing the Docker daemon (Got " + denied + ")",
        "startup:   The user svc cannot access the Docker socket.",
        "startup:   Grant access by adding it to the \"docker\" group:",
        "startup:     sudo usermod --append --groups docker svc",
        "startup:   Then restart the service so it picks up the new membership:",
        "startup:     sudo " + invocation + " -service=restart",
        "startup:   Do not widen the socket permissions instead — a world-writable Docker socket",
        "startup:   grants every local user root-equivalent access to this host."}},
      {"no compose", "[ \"$1\" = info ] && { echo ' 27.3.1 '; exit 0; }; exit 1\n",
       "Docker available, but the compose plugin is missing", true, "27.3.1",
       {"startup: docker Docker available, but the compose plugin is missing (compose=false, socket group=-)",
        "startup: WARNING The Docker Compose plugin is not installed.\n  sudo apt-get install docker-compose-plugin"}},
      {"available", "[ \"$1 $2\" = 'info --format' ] && [ \"$3\" = '{{.ServerVersion}}' ] && { echo 27.3.1; exit 0; }\n"
                    "[ \"$1 $2\" = 'compose version' ] && { echo 'Docker Compose version v2.29.7'; exit 0; }; exit 9\n",
       "available", true, "27.3.1", {"startup: docker available (compose=true, socket group=-)"}},
  };
  // Two rows pin down Detail. "silent" exits with 3 and prints nothing, so Detail falls back to
  // the run error "exit status 3"; "no compose" prints " 27.3.1 " and must come back trimmed as
  // "27.3.1". The "available" script exits with 9 unless it gets exactly the expected arguments.
  for (const auto& c : cases) {
    testing::TempDir bin;
    // The "missing" row leaves the directory empty, so the lookup on PATH finds nothing.
    if (!c.script.empty()) dockerStandIn(bin, c.script);
    // A remote daemon setting keeps the host's own socket out of the probe.
    ScopedEnv env{{"PATH", bin.path()}, {"DOCKER_HOST", "tcp://127.0.0.1:9"}};
    LogCapture log;
    logDockerAvailability(base::Context::background(), identity);
    // Each row's probe replaces the one recorded before it, so this reads the current row's
    // result.
    auto [cached, recorded] = cachedDockerAvailability();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(cached.Summary(), c.summary) << c.name;
    EXPECT_EQ(cached.Usable(), c.usable) << c.name;
    EXPECT_EQ(cached.Detail, c.detail) << c.name;
    EXPECT_EQ(cached.CLIPath, c.script.empty() ? "" : bin.path() + "/docker") << c.name;
    // Empty in every row because DOCKER_HOST is set. That is why the expected lines show "socket
    // group=-", the denied row falls back to "docker" and no membership note appears.
    EXPECT_EQ(cached.SocketGroup, "") << c.name;
    EXPECT_EQ(log.lines, c.lines) << c.name;
  }
}

// Fills the fields by hand, since the group of a real socket depends on the host.
TEST(DockerAvailability, PermissionRemedyNamesTheSocketGroup) {
  dockerAvailability a{.CLIFound = true, .PermissionDenied = true, .SocketGroup = "docker-admins"};
  const std::string remedy = a.Remedy(runtimeIdentity{.Username = "svc"});
  // The group is quoted in the sentence but bare in the command, which has to be ready to paste.
  EXPECT_NE(remedy.find("adding it to the \"docker-admins\" group:\n  sudo usermod --append --groups docker-admins svc\n"),
            std::string::npos)
      << remedy;
  // With all three gates passed there is nothing to advise.
  EXPECT_EQ((dockerAvailability{.CLIFound = true, .DaemonReachable = true, .ComposeAvailable = true}.Remedy({})), "");
  // Capitals must not matter, while an ordinary connection failure must not count as denied
  // access.
  EXPECT_TRUE(isDockerPermissionDenied("dial unix: connect: Permission Denied"));
  EXPECT_FALSE(isDockerPermissionDenied("connection refused"));
}

}  // namespace
}  // namespace tolvane
