/*
 * Pins the policy's verdicts and the exact wording of its refusals, mostly through tables whose
 * rows pair an input with the expected message. An empty message means the input must be accepted.
 * Path and evaluation tests share a fixture that builds a real directory tree with links, because
 * containment depends on the file system. The profile tests feed JSON to the two readers and
 * compare what they collect, order included, without touching the disk. The last test covers
 * networks, volumes and whole Compose models.
 */
#include "sandbox/compose_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "support/executable.h"

namespace tolvane {
namespace {

// Bad JSON marks the test as failed with the text shown, but does not stop it: the caller gets a
// default Value and goes on.
base::json::Value parseJSON(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::json::Value();
}

// Maps success to "", so that accepted and refused inputs can share one table and one EXPECT_EQ.
std::string refusal(const base::Result<void>& r) { return r ? std::string() : r.error().message(); }

// A project tree: root/app with src/, a link inside pointing out, and a
// sibling "app-old".
class ComposePolicyTree : public ::testing::Test {
 protected:
  // Builds the tree anew for each test. The ASSERT calls end the set-up at the first failure,
  // since the path cases mean nothing on a partial tree.
  void SetUp() override {
    // "app" is a textual prefix of its sibling "app-old", so a check that merely compared the
    // beginnings of the two paths would wrongly accept the sibling.
    root = dir.path() + "/app";
    ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
    ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + "/app-old").has_value());
    // The link points to the parent of the root, so "escape/app-old" leads to the sibling although
    // its spelling lies under the root.
    ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/escape").c_str()), 0);
    // "alias" sits beside the root and points to it; it serves as a root that is itself a link.
    ASSERT_EQ(::symlink(root.c_str(), (dir.path() + "/alias").c_str()), 0);
  }
  testing::TempDir dir;
  std::string root;
};

// Separates the two ways a path can fail. A path outside by its spelling "escapes", while one that
// leaves through a link "could not be verified", even when its last part does not exist, as with
// "escape/app-old/x". The row "missing/deeper" shows that a path yet to be created passes, and
// "relative/path" that a relative path is not taken as lying under the root.
TEST_F(ComposePolicyTree, PathContainment) {
  const std::string alias = dir.path() + "/alias";
  struct Case {
    std::string root, path, error;
  } cases[] = {
      {root, root, ""},
      {root, root + "/src", ""},
      {root, root + "/missing/deeper", ""},
      {root, root + "/escape", "path could not be verified within the project root"},
      {root, root + "/escape/app-old/x", "path could not be verified within the project root"},
      {root, dir.path() + "/app-old", "path escapes the project root"},
      {root, dir.path(), "path escapes the project root"},
      {root, "relative/path", "path escapes the project root"},
      {"", root, "Project root is unavailable"},
      {dir.path() + "/gone", dir.path() + "/gone/x", "Project root is unavailable"},
      // A root that is a link: paths under the link and under its target
      // are judged alike.
      {alias, alias + "/src", ""},
      {alias, root + "/src", ""},
      {alias, alias + "/escape", "path could not be verified within the project root"},
      {alias, dir.path() + "/app-old", "path escapes the project root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(projectPathWithinRoot(c.root, c.path)), c.error) << c.root << " " << c.path;
  }
}

// Each row sets just the fields it is about and leaves the others at their defaults, so the
// refusal comes from the check under test. The initializers must follow the order in which the
// struct declares its fields, as C++ requires.
TEST_F(ComposePolicyTree, EvaluationStepsInOrder) {
  // Shared by the rows for a bind beside the root and for an empty bind source, which get the same
  // text.
  const std::string bind = "Host bind mounts must stay within the assigned project root; external mounts require admin";
  struct Case {
    std::string name;
    containerSecurityProfile p;
    std::string error;
  } cases[] = {
      {"nothing asked", {}, ""},
      {"runc", {.Runtime = "runc"}, ""},
      {"RUNC", {.Runtime = "RUNC"}, "Custom container runtimes require admin"},
      {"cgroup parent", {.CgroupParent = "x"}, "Custom host cgroups require admin"},
      {"sysctls", {.HasSysctls = true}, "Custom Docker sysctls require admin"},
      {"privileged before an outside mount",
       {.Privileged = true, .Paths = {{"bind", "/etc"}}},
       "Docker Privileged requires admin host access"},
      {"publish all", {.PublishAllPorts = true}, "Docker PublishAllPorts requires admin host access"},
      {"first feature named", {.Features = {"CapAdd", "Devices"}}, "Docker CapAdd requires admin host access"},
      {"private pid", {.PidMode = "private"}, ""},
      {"host pid", {.PidMode = "host"}, "Shared Docker PidMode requires admin host access"},
      {"shareable ipc", {.IpcMode = "shareable"}, "Shared Docker IpcMode requires admin host access"},
      {"uts", {.UTSMode = "host"}, "Shared Docker UTSMode requires admin host access"},
      {"userns", {.UsernsMode = "host"}, "Shared Docker UsernsMode requires admin host access"},
      {"cgroupns", {.CgroupnsMode = "host"}, "Shared Docker CgroupnsMode requires admin host access"},
      {"named network", {.NetworkMode = "backend"}, ""},
      {"none network", {.NetworkMode = "none"}, ""},
      {"host network", {.NetworkMode = "host"}, "Host/shared-container networking requires admin"},
      {"container network", {.NetworkMode = "container:db"}, "Host/shared-container networking requires admin"},
      {"service network", {.NetworkMode = "service:db"}, "Host/shared-container networking requires admin"},
      {"bind of the root", {.Paths = {{"bind", root}}}, ""},
      {"bind beside the root", {.Paths = {{"bind", dir.path() + "/app-old"}}}, bind},
      {"empty bind source", {.Paths = {{"bind", ""}}}, bind},
      {"relative build context",
       {.Paths = {{"build", "."}}},
       "Build context must stay within the assigned project root; external build contexts require admin"},
      {"URL build context",
       {.Paths = {{"build", "https://example.com/repo.git"}}},
       "Build context must stay within the assigned project root; external build contexts require admin"},
      {"dockerfile outside",
       {.Paths = {{"dockerfile", "/etc/Dockerfile"}}},
       "Dockerfile must stay within the assigned project root; external Dockerfiles require admin"},
      {"secret outside",
       {.Paths = {{"secret", "/etc/shadow"}}},
       "Secret files must stay within the assigned project root; host secret files require admin"},
      {"config outside",
       {.Paths = {{"config", "/etc/hosts"}}},
       "Config files must stay within the assigned project root; host config files require admin"},
      {"link out with a service",
       {.Service = "web", .Paths = {{"bind", root + "/escape"}}},
       "path could not be verified within the project root (service \"web\")"},
      {"service name quoted", {.Service = "a\"b", .Privileged = true},
       "Docker Privileged requires admin host access (service \"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    // The root comes from the fixture, so rows with a path inside it are probed on the real tree.
    // The row that leaves through a link keeps the path check's own message instead of the one for
    // its kind, and gains the service suffix.
    EXPECT_EQ(refusal(evaluateContainerSecurity(root, c.p)), c.error) << c.name;
  }
}

// One large service exercises nearly every key at once, then a table covers smaller forms and the
// two errors.
TEST(ComposeServiceProfile, ReadsTheServiceAndTheModel) {
  // Each section has one definition with a file and one without: "ext" is external and "envc"
  // comes from the environment, so neither may add a path.
  const auto model = parseJSON(R"({
    "secrets": {"s1": {"file": "/p/s1"}, "ext": {"external": true}},
    "configs": {"c1": {"file": "/p/c1"}, "envc": {"environment": "X"}}})");
  // Some entries are there to be ignored: the empty "links" array, "cap_drop", the "volume" and
  // "tmpfs" mounts, and the empty secret reference. The sysctls use the list form, and the build
  // secrets mix a plain name with an object that has "source".
  const auto service = parseJSON(R"({
    "privileged": true, "runtime": "kata", "cgroup_parent": "cg", "network_mode": "host", "pid": "host",
    "ipc": "shareable", "uts": "host", "userns_mode": "host", "cgroup": "host", "sysctls": ["a=1"],
    "cap_drop": ["ALL"], "group_add": ["x"], "cap_add": ["NET_ADMIN"], "links": [], "security_opt": ["no-new-privileges"],
    "volumes": [{"type": "volume", "source": "data"}, {"type": "bind", "source": "/p/data"}, {"type": "tmpfs"}],
    "build": {"context": "/p/ctx", "dockerfile": "sub/Dockerfile", "ssh": ["default"], "entitlements": ["network.host"],
              "network": "host", "privileged": true, "additional_contexts": {"x": "/y"},
              "secrets": ["s1", {"source": "ext"}]},
    "secrets": [{"source": "s1"}, ""],
    "configs": ["c1", "envc"]})");
  auto p = composeServiceSecurityProfile("web", service, model);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Service, "web");
  EXPECT_TRUE(p->Privileged);
  EXPECT_TRUE(p->HasSysctls);
  EXPECT_EQ(p->Runtime, "kata");
  EXPECT_EQ(p->CgroupParent, "cg");
  EXPECT_EQ(p->NetworkMode, "host");
  EXPECT_EQ(p->IpcMode, "shareable");
  // The order follows the reader's table, not the JSON: "group_add" is written before "cap_add"
  // but comes after it here. The build features follow the service's options.
  const std::vector<std::string> features = {"CapAdd",   "SecurityOpt",    "GroupAdd",         "Buildentitlements",
                                             "Buildssh", "BuildNetworkMode", "BuildPrivileged", "BuildExternalSecret",
                                             "BuildAdditionalContexts"};
  EXPECT_EQ(p->Features, features);
  // Volumes come first, then the build's secrets, context and Dockerfile, then the service's
  // secrets and configs. "/p/s1" appears twice because both the build and the service use it. The
  // relative "sub/Dockerfile" has been joined to the context.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"bind", "/p/data"},   {"secret", "/p/s1"},          {"build", "/p/ctx"},
      {"dockerfile", "/p/ctx/sub/Dockerfile"}, {"secret", "/p/s1"}, {"config", "/p/c1"}};
  EXPECT_EQ(p->Paths, paths);

  // Paths are recorded as written, so "./ctx" stays relative, and a Dockerfile without a context
  // is kept as "Dockerfile". An absolute Dockerfile is not joined to the context "/c".
  struct Case {
    std::string service, error;
    std::vector<std::pair<std::string, std::string>> paths;
  } cases[] = {
      {R"({"build": "./ctx"})", "", {{"build", "./ctx"}}},
      {R"({"build": {"dockerfile": "Dockerfile"}})", "", {{"dockerfile", "Dockerfile"}}},
      {R"({"build": {"context": "/c", "dockerfile": "/abs/Df"}})", "", {{"build", "/c"}, {"dockerfile", "/abs/Df"}}},
      {R"({"volumes": ["/host:/c"]})", "service \"web\" has an unreadable volume entry", {}},
      {R"({"volumes": [{"type": "bind"}]})", "service \"web\" has a bind mount with no source", {}},
      {R"({"volumes": [{"type": "npipe", "source": "x"}]})", "", {}},
  };
  for (const auto& c : cases) {
    auto got = composeServiceSecurityProfile("web", parseJSON(c.service), model);
    // Rows with an error are done once the message matches; the paths are compared for successful
    // rows only.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.service;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    // An ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.service;
    EXPECT_EQ(got->Paths, c.paths) << c.service;
  }
}

// Checks that both mount notations feed the same list and that unreadable entries are errors
// instead of being passed over.
TEST(DockerHostConfigProfile, BindsMountsAndOptions) {
  // "named:/data" is a volume name and must leave no path, whereas "/srv/y" has no colon and must
  // be taken whole. The last mount is a bind without a Source.
  auto p = dockerHostConfigSecurityProfile(parseJSON(R"({
    "Runtime": "runc", "Privileged": true, "PublishAllPorts": true, "Sysctls": {"a": "1"},
    "DeviceRequests": [{}], "CapAdd": ["X"], "PidMode": "host",
    "Binds": ["named:/data", "/srv/x:/x:ro", "/srv/y"],
    "Mounts": [{"Type": "volume"}, {"Type": "bind", "Source": "/srv/z"}, {"Type": "tmpfs"}, {"Type": "bind"}]})"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->Privileged && p->PublishAllPorts && p->HasSysctls);
  // "CapAdd" comes first although the JSON gives "DeviceRequests" before it, because the reader
  // walks its own list of keys.
  EXPECT_EQ(p->Features, (std::vector<std::string>{"CapAdd", "DeviceRequests"}));
  // Binds precede Mounts. The empty path at the end is the bind without a Source: the reader keeps
  // it, and the "empty bind source" row of EvaluationStepsInOrder shows it being refused.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"bind", "/srv/x"}, {"bind", "/srv/y"}, {"bind", "/srv/z"}, {"bind", ""}};
  EXPECT_EQ(p->Paths, paths);

  // Each row holds one bad entry. A mount that has a Source but no Type is refused like one of an
  // unknown type.
  struct Case {
    std::string hostConfig, error;
  } cases[] = {
      {R"({"Binds": [1]})", "Invalid bind mount"},
      {R"({"Mounts": ["x"]})", "Invalid Docker mount"},
      {R"({"Mounts": [{"Type": "npipe"}]})", "Unsupported Docker mount type"},
      {R"({"Mounts": [{"Source": "/x"}]})", "Unsupported Docker mount type"},
  };
  for (const auto& c : cases) {
    auto got = dockerHostConfigSecurityProfile(parseJSON(c.hostConfig));
    ASSERT_FALSE(got.has_value()) << c.hostConfig;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Covers the three functions that judge resources other than containers, ending with whole models.
TEST(ProjectNetworkAndVolumeRules, Refusals) {
  // An empty body and an explicit "bridge" are both accepted, as is an IPAM object whose Config
  // array is empty. The remaining rows trip one rule each.
  struct Case {
    std::string body, error;
  } networks[] = {
      {R"({})", ""},
      {R"({"Driver": "bridge"})", ""},
      {R"({"Driver": "overlay"})", "Only bridge Docker networks can be created from a project terminal"},
      {R"({"Ingress": true})", "Swarm Docker networks require admin host access"},
      {R"({"ConfigOnly": true})", "Swarm Docker networks require admin host access"},
      {R"({"ConfigFrom": {"Network": "n"}})", "Config-only Docker networks require admin host access"},
      {R"({"Options": {"a": "b"}})", "Docker network driver options require admin host access"},
      {R"({"IPAM": {"Config": [{"Subnet": "10.0.0.0/24"}]}})", "A fixed Docker network subnet requires admin host access"},
      {R"({"IPAM": {"Config": []}})", ""},
  };
  for (const auto& c : networks) EXPECT_EQ(refusal(safeProjectNetwork(parseJSON(c.body))), c.error) << c.body;

  // Empty texts stand for a driver and scope not given and must pass like "local".
  EXPECT_EQ(refusal(safeProjectVolume("", "", {})), "");
  EXPECT_EQ(refusal(safeProjectVolume("local", "local", {})), "");
  EXPECT_EQ(refusal(safeProjectVolume("nfs", "", {})), "Only local Docker volumes are permitted in a project terminal");
  // The driver is acceptable here, so the refusal has to come from the scope.
  EXPECT_EQ(refusal(safeProjectVolume("local", "global", {})), "Shared Docker volume drivers require admin host access");
  EXPECT_EQ(refusal(safeProjectVolume("local", "", {{"o", "bind"}})),
            "Docker volume driver options require admin host access; use a project-contained bind mount for host files");

  // External entries pass even with drivers that would be refused otherwise. Network refusals
  // carry the name in front of safeProjectNetwork's own text, which also shows that the lower-case
  // Compose keys reach it. The last row has a bad network and a bad volume, with the network
  // written first, and expects the volume to be reported.
  struct ModelCase {
    std::string model, error;
  } models[] = {
      {R"({"volumes": {"data": {"driver": "local"}}})", ""},
      {R"({"volumes": {"data": {"driver_opts": {"type": "nfs"}}}})",
       "Volume \"data\" uses a Docker driver or driver options that require admin host access"},
      {R"({"volumes": {"data": {"driver": "nfs", "external": true}}})", ""},
      {R"({"networks": {"n": {"driver_opts": {"a": "b"}}}})",
       "Network \"n\": Docker network driver options require admin host access"},
      {R"({"networks": {"n": {"ipam": {"config": [{"subnet": "10.1.0.0/16"}]}}}})",
       "Network \"n\": A fixed Docker network subnet requires admin host access"},
      {R"({"networks": {"default": {"driver": "bridge"}, "ext": {"driver": "overlay", "external": true}}})", ""},
      {R"({"networks": {"n": {"driver": "overlay"}}, "volumes": {"v": {"driver": "nfs"}}})",
       "Volume \"v\" uses a Docker driver or driver options that require admin host access"},
  };
  for (const auto& c : models) {
    EXPECT_EQ(refusal(validateProjectComposeResources(parseJSON(c.model))), c.error) << c.model;
  }
}

}  // namespace
}  // namespace tolvane
