// The project Docker proxy end to end: a real server on a Unix socket in
// front of the in-process engine, driven by a plain HTTP client.
#include "dockerproxy/docker_proxy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/exec/exec.h"
#include "base/http/recorder.h"
#include "base/text/strings.h"
#include "base/json/json.h"
#include "dockerproxy/docker_proxy_test_support.h"
#include "server/operations_registry.h"
#include "support/fake_docker.h"

namespace tolvane::test {
namespace {

namespace json = base::json;
using testing::HttpResponse;

// Gives the text of an error reply's message member. When the body is not a JSON object, or the
// member is absent or not a string, it returns a marker in angle brackets instead, so a failed
// comparison prints what came back rather than crashing the test.
std::string messageOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  if (!v || !v->isObject()) return "<not JSON: " + r.body + ">";
  const json::Value* m = v->find("message");
  return m != nullptr && m->asString() ? std::string(*m->asString()) : "<no message>";
}

// The refusal text shared by the table rows for requests the project terminal does not offer at
// all. The real client test looks for the same text in what docker info prints, so a change of
// wording must suit both.
constexpr const char* kRow16 =
    "This Docker operation requires admin host access; the project terminal supports project containers only";
constexpr const char* kDeclaredNginx = R"({"name":"app","services":{"web":{"image":"nginx:1.25"}}})";

// GoogleTest builds a new fixture for each test, so engine state and proxies do not carry over
// between tests. Inside one test the rig is shared, which is why the table loops below reset what
// they depend on.
class DockerProxyTest : public ::testing::Test {
 protected:
  ProxyRig rig;
};

// One request and the exact refusal it must get. The target may carry a query, the body is empty
// when none is sent, and the message is compared whole, so these rows also pin the wording that
// users see.
struct Refusal {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string message;
  // Changes the rig for this one case, after the proxy is already serving. It is left empty where
  // the standard project user will do.
  std::function<void(ProxyRig&)> setUp = {};
};

// Sends every row of the table through a freshly served proxy and checks four things: the status,
// the JSON content type, the exact message, and that neither the request nor a creation got
// through to the engine.
TEST_F(DockerProxyTest, RefusesEachClassWithItsStatusAndText) {
  // The image is one the project may use, as the accepted creation with nginx:1.25 further down
  // shows, so Privileged is the only ground left for a refusal.
  const std::string privileged = R"({"Image":"nginx:1.25","HostConfig":{"Privileged":true}})";
  // Rows mostly break one rule at a time, so the message tells which check answered. Missing
  // things differ by kind: an absent image, network or volume gives 404, but an absent container
  // gives 403. Two spellings of one member, such as Image and image, give 400 because the request
  // is ambiguous, while a lone lower-case spelling is judged like the usual one and gives 403.
  const std::vector<Refusal> cases = {
      // The gate.
      {"disabled user", "GET", "/_ping", "", 403, "Project terminal access changed; reconnect",
       [](ProxyRig& r) {
         // The user is changed while the proxy is already serving, so the refusal shows that the
         // account is looked at again when a request comes in and not just when the terminal
         // opened.
         auto u = r.projectUser();
         u.Enabled = false;
         r.setUser(u);
       }},
      {"unassigned user", "GET", "/_ping", "", 403, "Project terminal access changed; reconnect",
       [](ProxyRig& r) {
         // The account stays enabled here and loses just its repositories, which must give the
         // same answer as a disabled one.
         auto u = r.projectUser();
         u.Repositories.clear();
         r.setUser(u);
       }},
      {"generation moved", "GET", "/_ping", "", 403, "Project terminal access changed; reconnect",
       [](ProxyRig&) { stopOperationsTerminals("alice"); }},
      {"terminal read", "GET", "/containers/json", "", 403, "Docker requires Terminal Write or Full access",
       [](ProxyRig& r) {
         // Read access is too little even for a plain listing: the request is a GET and is refused
         // all the same.
         auto u = r.projectUser();
         u.TerminalAccess = "read";
         r.setUser(u);
       }},
      // Negotiation.
      {"unsupported negotiation", "PUT", "/version", "", 403, "Unsupported Docker negotiation"},
      {"no docker rule", "GET", "/_ping", "", 403, "Docker is not permitted by the command rules",
       [](ProxyRig& r) {
         // Neither rule concerns docker, so even the ping that a client sends first is refused.
         // NegotiationIsForwardedForAnyDockerRule is the counterpart, where one docker rule of
         // another kind is enough.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"ls", "git status"};
         r.setUser(u);
       }},
      // Row 16.
      {"no minor version", "GET", "/v1/_ping", "", 403, kRow16},
      {"info", "GET", "/info", "", 403, kRow16},
      {"events", "GET", "/events", "", 403, kRow16},
      {"image removal", "DELETE", "/images/x", "", 403, kRow16},
      {"build", "POST", "/build", "", 403, kRow16},
      {"image create by GET", "GET", "/images/create", "", 403, kRow16},
      {"networks by PUT", "PUT", "/networks", "", 403, kRow16},
      {"compose build by GET", "GET", "/tolvane/compose-build", "", 403, kRow16},
      {"compose build without the route", "POST", "/tolvane/compose-build", "", 403, kRow16,
       [](ProxyRig& r) { r.proxy->setComposeBuildHandler(nullptr); }},
      {"compose build with an empty request", "POST", "/tolvane/compose-build", "", 403,
       "Invalid project Compose build request"},
      {"image prune", "POST", "/images/prune", "", 403, kRow16},
      // Pulls, lists and inspection.
      {"image import", "POST", "/images/create?fromImage=nginx&tag=1.25&fromSrc=-", "", 403,
       "Image imports require admin host access"},
      {"undeclared pull", "POST", "/images/create?fromImage=nginx&tag=1.25", "", 403,
       "Image pulls must be declared in the assigned project's validated Compose configuration"},
      {"images not permitted", "GET", "/images/json", "", 403, "docker images is not permitted",
       [](ProxyRig& r) {
         // A rule for docker ps opens the container list but not the image list. The ps row below
         // turns this round with a rule for docker images alone.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         r.setUser(u);
       }},
      {"inspect not permitted", "GET", "/images/nginx:1.25/json", "", 403, "docker inspect is not permitted",
       [](ProxyRig& r) {
         // Inspecting an image has a permission of its own. The image named here is the project's,
         // so ownership cannot be what refuses it.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         r.setUser(u);
       }},
      {"foreign image", "GET", "/images/evil/miner/json", "", 403, "Image is outside the assigned project"},
      {"missing image", "GET", "/images/nope/json", "", 404, "Docker resource is unavailable"},
      {"ps not permitted", "GET", "/containers/json", "", 403, "docker ps is not permitted",
       [](ProxyRig& r) {
         // The reverse of the images row: permission for docker images does not open the container
         // list.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker images"};
         r.setUser(u);
       }},
      // Container creation.
      {"privileged", "POST", "/containers/create", privileged, 403, "Docker Privileged requires admin host access"},
      {"image on host, not the project's", "POST", "/containers/create", R"({"Image":"alpine"})", 403,
       "Container images must belong to the assigned project or be declared in its validated Compose configuration"},
      {"image not on host", "POST", "/containers/create", R"({"Image":"ghost:1"})", 403,
       "Container images must already belong to the assigned project; image provisioning requires admin"},
      {"auto-remove without capability", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"AutoRemove":true}})", 403,
       "Removing Docker volume data requires the Volume Removal capability"},
      {"foreign network mode", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"NetworkMode":"othernet"}})", 403,
       "Container networks must belong to the assigned project; other networks require admin provisioning"},
      {"foreign endpoint", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","NetworkingConfig":{"EndpointsConfig":{"othernet":{}}}})", 403,
       "Container networks must belong to the assigned project or be explicitly declared external"},
      {"host endpoint", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","NetworkingConfig":{"EndpointsConfig":{"host":{}}}})", 403,
       "Host/shared-container networking requires admin"},
      {"default endpoint with another ID", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","NetworkingConfig":{"EndpointsConfig":{"default":{"NetworkID":"n-app"}}}})", 403,
       "Container network name and ID refer to different networks"},
      {"foreign volume bind", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"Binds":["othervol:/data"]}})", 403,
       "Container volumes must belong to the assigned project or be explicitly declared external"},
      {"volume driver options in a mount", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"Mounts":[{"Type":"volume","Source":"appdata","VolumeOptions":{"DriverConfig":{"Name":"nfs"}}}]}})",
       403, "Docker volume driver options require admin host access"},
      {"not JSON", "POST", "/containers/create", "{", 400, "Invalid Docker create request"},
      {"masked paths emptied", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"MaskedPaths":[]}})", 403,
       "Docker MaskedPaths requires admin host access"},
      {"read-only paths given", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"ReadonlyPaths":["/proc/sys"]}})", 403,
       "Docker ReadonlyPaths requires admin host access"},
      // Member spellings the Engine would read but exact checks miss.
      {"two HostConfig spellings", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{},"hostconfig":{"Privileged":true}})", 400,
       "Invalid Docker create request"},
      {"two Image spellings", "POST", "/containers/create", R"({"Image":"nginx:1.25","image":"evil/miner"})", 400,
       "Invalid Docker create request"},
      {"two Labels spellings", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","Labels":{},"labels":{"a":"b"}})", 400, "Invalid Docker create request"},
      {"long s in a member name", "POST", "/containers/create",
       "{\"Image\":\"nginx:1.25\",\"HostConfig\":{\"Privileged\":false,\"Privileged\xc5\xbf\":true}}", 400,
       "Invalid Docker create request"},
      {"kelvin sign in a member name", "POST", "/containers/create",
       "{\"Image\":\"nginx:1.25\",\"HostConfig\":{\"Mounts\":[{\"Type\":\"volume\",\"Source\":\"appdata\","
       "\"VolumeOptions\":{\"DriverConfig\":{\"Options\":{},\"options\":{\"a\":\"b\"}}}}]}}",
       400, "Invalid Docker create request"},
      {"two privileged in HostConfig", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"Privileged":false,"privileged":true}})", 400,
       "Invalid Docker create request"},
      {"lone lower-case privileged", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"privileged":true}})", 403,
       "Docker Privileged requires admin host access"},
      {"lower-case hostconfig alone", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","hostconfig":{"Privileged":true}})", 403,
       "Docker Privileged requires admin host access"},
      {"lower-case mounts", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","HostConfig":{"mounts":[{"type":"bind","source":"/etc","target":"/x"}]}})", 403,
       "Host bind mounts must stay within the assigned project root; external mounts require admin"},
      {"lower-case endpointsconfig", "POST", "/containers/create",
       R"({"Image":"nginx:1.25","NetworkingConfig":{"endpointsconfig":{"host":{}}}})", 403,
       "Host/shared-container networking requires admin"},
      // Operations on one container.
      {"no operation", "GET", "/containers/web", "", 403, "Unsupported container endpoint"},
      {"update", "POST", "/containers/web/update", "", 403, "This Docker operation requires admin host access"},
      {"too deep", "GET", "/containers/web/logs/extra", "", 403, "Unsupported Docker container endpoint"},
      {"empty reference", "GET", "/containers//json", "", 403, "Invalid container"},
      {"foreign container", "GET", "/containers/foreign/json", "", 403, "Container is outside the assigned project"},
      {"missing container", "POST", "/containers/ghost/start", "", 403, "Docker resource is unavailable"},
      {"container prune", "POST", "/containers/prune", "", 403, "Docker resource is unavailable"},
      {"removal with volumes", "DELETE", "/containers/web?v=1", "", 403,
       "Removing Docker volume data requires the Volume Removal capability"},
      {"stop refused by rules", "POST", "/containers/web/stop", "", 403,
       "Docker operation is not permitted by this user's command rules",
       [](ProxyRig& r) {
         // The container is the project's own and the user may list it, so what refuses the stop
         // is the command rule and not ownership.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         r.setUser(u);
       }},
      {"privileged exec", "POST", "/containers/web/exec", R"({"Cmd":["id"],"Privileged":true})", 403,
       "Privileged Docker exec requires admin"},
      {"lower-case privileged exec", "POST", "/containers/web/exec", R"({"Cmd":["id"],"privileged":true})", 403,
       "Privileged Docker exec requires admin"},
      {"exec not JSON", "POST", "/containers/web/exec", "[1]", 400, "Invalid Docker exec request"},
      {"exec not permitted", "POST", "/containers/web/exec", R"({"Cmd":["id"]})", 403, "docker exec is not permitted",
       [](ProxyRig& r) {
         // The body is a valid, unprivileged exec on the project's own container, which leaves the
         // missing docker exec rule as the reason.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         r.setUser(u);
       }},
      {"unknown exec", "POST", "/exec/abc/start", "{}", 403, "Exec is outside this project terminal"},
      {"exec stop", "POST", "/exec/abc/stop", "", 403, "Unsupported Docker exec endpoint"},
      {"exec without operation", "GET", "/exec/abc", "", 403, "Unsupported Docker exec endpoint"},
      // Networks.
      {"overlay network", "POST", "/networks/create", R"({"Name":"n1","Driver":"overlay"})", 403,
       "Only bridge Docker networks can be created from a project terminal"},
      {"network named bridge", "POST", "/networks/create", R"({"Name":"bridge"})", 403,
       "A project Docker network needs its own name"},
      {"network without name", "POST", "/networks/create", R"({})", 403,
       "A project Docker network needs its own name"},
      {"another project's network name", "POST", "/networks/create", R"({"Name":"othernet"})", 403,
       "Network is outside the assigned project"},
      {"network options in lower case", "POST", "/networks/create", R"({"Name":"n1","options":{"a":"b"}})", 403,
       "Docker network driver options require admin host access"},
      {"network ipam in lower case", "POST", "/networks/create",
       R"({"Name":"n1","ipam":{"config":[{"subnet":"10.9.0.0/16"}]}})", 403,
       "A fixed Docker network subnet requires admin host access"},
      {"two driver spellings", "POST", "/networks/create", R"({"Name":"n1","Driver":"bridge","driver":"overlay"})", 400,
       "Invalid Docker network create request"},
      {"network create not permitted", "POST", "/networks/create", R"({"Name":"n1"})", 403,
       "docker network create is not permitted",
       [](ProxyRig& r) {
         // The rule allows a Compose command, and one that takes things down. It must not stretch
         // to creating a network, even though the requested name n1 would be acceptable.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker compose down"};
         r.setUser(u);
       }},
      {"network ls not permitted", "GET", "/networks", "", 403, "docker network ls is not permitted",
       [](ProxyRig& r) {
         // Listing networks needs its own permission. Without one the answer is a refusal, not an
         // empty or filtered list.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         r.setUser(u);
       }},
      {"missing network", "GET", "/networks/nonexistent", "", 404, "No such network: nonexistent"},
      {"foreign network", "GET", "/networks/othernet", "", 403, "Network is outside the assigned project"},
      {"delete bridge", "DELETE", "/networks/bridge", "", 403, "Network is outside the assigned project"},
      {"attach without container", "POST", "/networks/appnet/connect", R"({})", 403,
       "A Docker network attach needs a project container"},
      {"attach a foreign container", "POST", "/networks/appnet/connect", R"({"Container":"foreign"})", 403,
       "Container is outside the assigned project"},
      {"attach body with two spellings", "POST", "/networks/appnet/connect",
       R"({"Container":"web","container":"foreign"})", 400, "Invalid Docker network attach request"},
      {"connect by GET", "GET", "/networks/appnet/connect", "", 403,
       "This Docker network operation requires admin host access"},
      {"network prune", "POST", "/networks/prune", "", 403, "This Docker network operation requires admin host access"},
      {"network sub-path too deep", "GET", "/networks/appnet/a/b", "", 403, "Unsupported Docker network endpoint"},
      // Volumes.
      {"volume driver options", "POST", "/volumes/create", R"({"Name":"v1","Driver":"local","DriverOpts":{"type":"nfs"}})",
       403, "Docker volume driver options require admin host access"},
      {"volume driver options in lower case", "POST", "/volumes/create",
       R"({"Name":"v1","driveropts":{"type":"none","o":"bind","device":"/"}})", 403,
       "Docker volume driver options require admin host access"},
      {"volume of another project", "POST", "/volumes/create", R"({"Name":"othervol"})", 403,
       "Volume is outside the assigned project"},
      {"volume not JSON", "POST", "/volumes/create", "nope", 400, "Invalid Docker volume create request"},
      {"volume removal without capability", "DELETE", "/volumes/appdata", "", 403,
       "Removing Docker volume data requires the Volume Removal capability"},
      {"missing volume", "DELETE", "/volumes/missing", "", 404, "No such volume: missing"},
      {"foreign volume", "GET", "/volumes/othervol", "", 403, "Volume is outside the assigned project"},
      {"volume prune", "POST", "/volumes/prune", "", 403, "Unsupported Docker volume endpoint"},
      {"volume ls not permitted", "GET", "/volumes", "", 403, "docker volume ls is not permitted",
       [](ProxyRig& r) {
         // The same holds for volumes: permission to list containers says nothing about listing
         // volumes.
         auto u = r.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         r.setUser(u);
       }},
  };
  // The order inside the loop matters: restore the user, serve a new proxy, apply the case's own
  // change, clear the engine's record, then send the request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have disabled the user or narrowed the rules. Without this reset, later
    // rows would be refused for that reason and not for their own.
    rig.setUser(rig.projectUser());
    // A new proxy for each case also picks up the current operations generation. The row that
    // moves alice's generation would otherwise leave every row after it answering that access has
    // changed.
    rig.serve();
    // This has to follow serve(): one case takes the Compose build handler away from the rig's
    // current proxy, and another moves the generation on from the one that proxy was made with.
    // Done earlier, both changes would miss the proxy under test.
    if (c.setUp) c.setUp(rig);
    // Whatever the engine saw during set-up or an earlier case must not count as forwarded by this
    // one.
    rig.engine.clearRequests();
    const HttpResponse r = rig.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(messageOf(r), c.message);
    // A refusal never reaches the engine; the proxy's own reads are GETs.
    if (c.method != "GET") {
      // The comparison includes the query string, so a removal with v=1 is looked for in exactly
      // that form.
      EXPECT_FALSE(rig.reached(c.method, c.target)) << "forwarded";
    }
    // This applies to GET rows as well, and reports each unexpected creation by its kind, so a row
    // that slips through says what it made.
    for (const auto& cr : rig.engine.creations()) ADD_FAILURE() << "engine created a " << cr.kind;
  }
}

// Judging host settings at creation is not enough, since a container may have been made outside
// the proxy. Starting one must judge the settings the engine has stored for it.
TEST_F(DockerProxyTest, ExistingContainerWithUnmaskedPathsIsRefusedForChanges) {
  // The project label and the project's image make this container pass the ownership checks, so
  // the stored host settings alone decide the outcome.
  testing::FakeEngineContainer c{.Id = "d00d000000000000000000000000000000000000000000000000000000000001",
                                 .Name = "unmasked",
                                 .Image = "nginx:1.25",
                                 .ImageID = kNginxID,
                                 .Labels = {{std::string(kProjectRootLabel), rig.root}}};
  // An empty list is not the same as an absent one: absent leaves Docker's default masking in
  // place, while empty asks for no masked paths at all. The creation row for emptied masked paths
  // expects the same refusal.
  c.HostConfig = json::Value::object().set("MaskedPaths", json::Value::array());
  rig.engine.addContainer(c);
  rig.serve();
  // The request has no body, so the refusal can only come from what the proxy read about the
  // container itself.
  auto started = rig.call("POST", "/containers/unmasked/start");
  EXPECT_EQ(started.status, 403);
  EXPECT_EQ(messageOf(started), "Docker MaskedPaths requires admin host access");
  EXPECT_FALSE(rig.reached("POST", "/containers/unmasked/start"));
  // Reading it needs no host check.
  EXPECT_EQ(rig.call("GET", "/containers/unmasked/json").status, 200);
}

// Ping and version carry no command that a rule could name. Any one docker rule therefore admits
// them, since a client could not run its permitted command without negotiating first.
TEST_F(DockerProxyTest, NegotiationIsForwardedForAnyDockerRule) {
  auto u = rig.projectUser();
  u.TerminalCmdAllow = std::vector<std::string>{"docker compose up"};
  rig.setUser(u);
  rig.serve();
  // A HEAD reply has no body, so the version has to reach the client through the header, which the
  // proxy must pass on.
  auto head = rig.call("HEAD", "/_ping");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Api-Version"), "1.47");
  // The request asks for API 1.45 and the body still says 1.47: the proxy hands on the engine's
  // own answer and does not adapt it to the prefix.
  auto version = rig.call("GET", "/v1.45/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find("\"ApiVersion\":\"1.47\""), std::string::npos);
  EXPECT_TRUE(rig.reached("GET", "/v1.45/version"));  // the prefix kept
  // POST is accepted for negotiation as well, whereas the table above has PUT refused.
  EXPECT_EQ(rig.call("POST", "/_ping").status, 200);
}

// Covers both ways of finding the engine: the DOCKER_HOST variable, which must name a Unix socket,
// and the docker program's current context when the variable is unset.
TEST_F(DockerProxyTest, ConnectNeedsALocalUnixEndpoint) {
  {
    // The inner block limits how long this value lasts. The previous environment is back before
    // the second half begins.
    ScopedEnv tcp{{"DOCKER_HOST", "tcp://127.0.0.1:2375"}};
    rig.serve();
    // Asked twice on the same proxy, so a failed first attempt neither lets the second through nor
    // changes its message.
    for (int i = 0; i < 2; ++i) {
      auto r = rig.call("GET", "/_ping");
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(messageOf(r), "Project Docker requires a local Unix Docker endpoint");
    }
  }
  // Without DOCKER_HOST the docker program names the endpoint; a slow one
  // fails this request and the next one asks again.
  ScopedEnv unset{{"DOCKER_HOST", std::nullopt}};
  testing::FakeDocker docker;
  // The answer is the right endpoint and just comes late, so the 503 below is due to the delay and
  // not to what was said.
  docker.on({.program = "docker", .prefix = std::vector<std::string>{"context", "inspect"}, .stdoutText = rig.engine.host(),
             .delay = 6});
  // This proxy starts without a known endpoint, since the one above was served while DOCKER_HOST
  // still named a TCP address.
  rig.serve();
  auto slow = rig.call("GET", "/_ping");
  EXPECT_EQ(slow.status, 503);
  EXPECT_TRUE(messageOf(slow).starts_with("Docker is unavailable on this Manager: ")) << messageOf(slow);
  // The delayed rule has to go before the quick answer is added, because both would match the same
  // command.
  docker.clearRules();
  // A real docker program ends its output with a newline. It is included here so that the endpoint
  // must still work with one attached.
  docker.answer("context inspect", rig.engine.host() + "\n");
  EXPECT_EQ(rig.call("GET", "/_ping").status, 200);
  // One call is the slow lookup and the other the retry. A count of one would mean the failure had
  // been kept, and the terminal would stay without Docker.
  EXPECT_EQ(docker.countCalls("context inspect --format \\{\\{.Endpoints.docker.Host\\}\\}"), 2);
}

TEST_F(DockerProxyTest, ForwardsAcceptedCreationsWithTheProjectLabel) {
  rig.serve();
  // The client tries to set the project label itself, to the other project's root. The proxy must
  // overwrite that value and leave the unrelated label keep as it was, so both are checked on what
  // the engine received.
  auto created = rig.call(
      "POST", "/v1.45/containers/create?name=api",
      std::string(R"({"Image":"nginx:1.25","Labels":{"io.zumel.tolvane.project.root":")") + rig.other +
          R"(","keep":"me"},"HostConfig":{"Binds":["appdata:/data"],"NetworkMode":"appnet"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto creations = rig.engine.creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_FALSE(creations[0].Privileged);
  EXPECT_EQ(creations[0].Labels.at(std::string(kProjectRootLabel)), rig.root);
  EXPECT_EQ(creations[0].Labels.at("keep"), "me");
  EXPECT_EQ(creations[0].Image, "nginx:1.25");
  // The version prefix and the name query must survive even though the body was rewritten.
  EXPECT_TRUE(rig.reached("POST", "/v1.45/containers/create?name=api"));

  // An image declared by the project's Compose model may be used too.
  rig.declare(R"({"name":"app","services":{"tool":{"image":"alpine"}}})");
  // Clears the recorded creations too, so the count below is again one and index 0 is the second
  // container.
  rig.engine.clearRequests();
  // The model declares alpine and the request says library/alpine. Both come down to
  // alpine:latest, so they match. The lower-case hostconfig is accepted because it appears once
  // and asks for nothing privileged.
  ASSERT_EQ(rig.call("POST", "/containers/create", R"({"Image":"library/alpine","hostconfig":{"privileged":false}})")
                .status,
            201);
  creations = rig.engine.creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_FALSE(creations[0].Privileged);
  EXPECT_EQ(creations[0].Labels.at(std::string(kProjectRootLabel)), rig.root);
}

// The engine also holds another project's resources, so every list here shows the proxy filtering
// replies and not merely passing them on.
TEST_F(DockerProxyTest, ListsOnlyTheProjectsResources) {
  rig.serve();
  auto ps = rig.call("GET", "/containers/json?all=1");
  ASSERT_EQ(ps.status, 200);
  auto list = json::parse(ps.body);
  ASSERT_TRUE(list && list->isArray());
  std::vector<std::string> names;
  // Docker puts a slash before container names in its API, which is why the expected names have
  // one although the other tests say web.
  for (const auto& c : list->items()) names.emplace_back(*c.find("Names")->items()[0].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"/web", "/compose-web"}));
  // The query goes to the engine unchanged and the filtering is done on the reply.
  EXPECT_TRUE(rig.reached("GET", "/containers/json?all=1"));

  auto nets = json::parse(rig.call("GET", "/networks").body);
  ASSERT_TRUE(nets && nets->isArray());
  ASSERT_EQ(nets->size(), 1u);
  EXPECT_EQ(*nets->items()[0].find("Name")->asString(), "appnet");

  auto images = json::parse(rig.call("GET", "/images/json").body);
  ASSERT_TRUE(images && images->isArray());
  // The engine has alpine as well, as the creation rows show by refusing it as not the project's.
  // One entry means that image was left out.
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(*images->items()[0].find("Id")->asString(), kNginxID);

  auto inspected = rig.call("GET", "/images/nginx:1.25/json");
  EXPECT_EQ(inspected.status, 200);
  EXPECT_NE(inspected.body.find(kNginxID), std::string::npos);

  auto vols = json::parse(rig.call("GET", "/volumes").body);
  ASSERT_TRUE(vols && vols->isObject());
  ASSERT_EQ(vols->find("Volumes")->size(), 1u);
  // Filtering the volumes must keep the rest of the reply's shape: warnings that are null at the
  // engine stay null and do not become an empty list.
  EXPECT_TRUE(vols->find("Warnings")->isNull());
}

TEST_F(DockerProxyTest, VolumeListIsEmptyWithWarningsWhenNothingIsTheProjects) {
  // A second engine with one foreign volume and nothing else, so that filtering leaves no entries.
  testing::FakeDockerEngine bare;
  bare.addVolume({.Name = "othervol", .Labels = {{std::string(kProjectRootLabel), rig.other}}});
  bare.setVolumeWarnings({"one volume unreadable"});
  // Must be set before serve(), so that the new proxy finds this engine and not the rig's usual
  // one.
  ScopedEnv host{{"DOCKER_HOST", bare.host()}};
  rig.serve();
  auto r = rig.call("GET", "/volumes");
  ASSERT_EQ(r.status, 200);
  // The whole body is compared because the details matter to clients: no volumes is written as an
  // empty list and not null, the warnings are kept, and the reply ends with a newline.
  EXPECT_EQ(r.body, "{\"Volumes\":[],\"Warnings\":[\"one volume unreadable\"]}\n");
}

// A resource made through the proxy must be marked on the engine and also noted in the proxy's own
// snapshot. Both halves are checked for a network and for a volume.
TEST_F(DockerProxyTest, NetworksAndVolumesCreatedAreLabelledAndNoted) {
  auto proxy = rig.serve();
  // The label sent here names a different root and must be replaced, as with containers.
  auto net = rig.call("POST", "/networks/create", R"({"Name":"appnet2","Labels":{"io.zumel.tolvane.project.root":"/x"}})");
  ASSERT_EQ(net.status, 201) << net.body;
  // No name is given, so the engine chooses one. The proxy can learn it only from the reply, which
  // is what the last check relies on.
  auto vol = rig.call("POST", "/volumes/create", R"({"Labels":{"a":"b"}})");
  ASSERT_EQ(vol.status, 201) << vol.body;
  auto creations = rig.engine.creations();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0].kind, "network");
  EXPECT_EQ(creations[0].Labels.at(std::string(kProjectRootLabel)), rig.root);
  EXPECT_EQ(creations[1].kind, "volume");
  EXPECT_EQ(creations[1].Labels.at(std::string(kProjectRootLabel)), rig.root);
  EXPECT_EQ(creations[1].Labels.at("a"), "b");
  EXPECT_TRUE(proxy->networks.has("appnet2"));
  // Later requests may refer to a network by name or by ID, so creating one has to note both.
  EXPECT_TRUE(proxy->networks.has(rig.engine.network("appnet2")->Id));
  auto created = json::parse(vol.body);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(proxy->volumes.has(std::string(*created->find("Name")->asString())));
}

TEST_F(DockerProxyTest, PullsOnlyDeclaredImages) {
  rig.serve();
  // Declared after serve(), so the model must be consulted when the pull is judged. The declared
  // docker.io/library/nginx:1.25 shortens to nginx:1.25, and the query's image and tag join to the
  // same text, so the two match.
  rig.declare(R"({"name":"app","services":{"web":{"image":"docker.io/library/nginx:1.25"}}})");
  auto pulled = rig.call("POST", "/images/create?fromImage=nginx&tag=1.25");
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_NE(pulled.body.find("Download complete"), std::string::npos);
  // The result would be redis:7, which no service declares.
  auto other = rig.call("POST", "/images/create?fromImage=redis&tag=7");
  EXPECT_EQ(other.status, 403);
}

// An exec ID is accepted only by the proxy that created it. The test follows one from creation
// through the upgraded stream to its inspection, then tries it from a second proxy.
TEST_F(DockerProxyTest, ExecCreatedHereStartsThroughTheUpgrade) {
  auto first = rig.serve();
  auto created = rig.call("POST", "/containers/web/exec", R"({"Cmd":["echo","hi"],"AttachStdout":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto id = json::parse(created.body);
  ASSERT_TRUE(id.has_value());
  const std::string execID(*id->find("Id")->asString());

  // Starting an exec turns the connection into a raw stream, so the test needs a client that can
  // read the head and the rest separately instead of one complete response.
  testing::HttpTestClient client(rig.socket);
  ASSERT_TRUE(client
                  .sendRequest("POST", "/exec/" + execID + "/start",
                               {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}, {"Content-Type", "application/json"}},
                               R"({"Detach":false,"Tty":false})")
                  .has_value());
  auto head = client.readHead();
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->status, 101);
  auto rest = client.readUntilClose();
  ASSERT_TRUE(rest.has_value());
  // The read that finished the head may already have taken in part of the stream. Those bytes are
  // in head->body and must come first.
  std::string stream = head->body + *rest;
  // Without a terminal, Docker sends output in frames with an 8-byte header: the stream number
  // first and the payload length in the last four bytes. The check has to stop the test here,
  // because the lines below index into the header and cut it off.
  ASSERT_GE(stream.size(), 8u);
  EXPECT_EQ(stream[0], 1);  // standard output
  EXPECT_EQ(stream.substr(8), "hi\n");

  // The proxy that made the exec still knows it after it has finished, so a client can ask for the
  // exit code.
  EXPECT_EQ(rig.call("GET", "/exec/" + execID + "/json").status, 200);
  // Another proxy (another terminal) does not know the ID.
  rig.serve();
  // The engine is the same as before, so the refusal comes from the new proxy having no note of
  // this ID.
  auto foreign = rig.call("POST", "/exec/" + execID + "/start", "{}");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(messageOf(foreign), "Exec is outside this project terminal");
}

// Data must flow from client to engine as well as back. The fake engine echoes its input, so
// getting the line back proves both directions.
TEST_F(DockerProxyTest, AttachSplicesBothWays) {
  rig.serve();
  testing::HttpTestClient client(rig.socket);
  ASSERT_TRUE(client.sendRequest("POST", "/containers/web/attach?stream=1&stdin=1&stdout=1",
                                 {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}})
                  .has_value());
  auto head = client.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 101);
  // Written after the 101 has been read, when the connection no longer carries HTTP.
  ASSERT_TRUE(client.writeRaw("ping\n").has_value());
  auto echoed = client.readUntilClose();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(head->body + *echoed, "ping\n");
}

// Guards against a proxy that collects the whole reply before sending it, which would make docker
// logs -f show nothing. In that case the first chunk would never arrive, the latch would stay shut
// and the test could not finish normally.
TEST_F(DockerProxyTest, LogsReachTheClientChunkByChunk) {
  testing::Latch firstSeen;
  // The callback gets the index of the chunk about to be sent, so index 1 holds back the second
  // line.
  rig.engine.setLogs({"first\n", "second\n"}, [&](std::size_t i) {
    if (i == 1) firstSeen.wait();  // the second chunk only after the first arrived
  });
  rig.serve();
  testing::HttpTestClient client(rig.socket);
  ASSERT_TRUE(client.sendRequest("GET", "/v1.45/containers/web/logs?follow=1&stdout=1").has_value());
  auto head = client.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  std::string got = head->body;
  // The first chunk may have come with the head or may be split over several reads, hence the
  // loop. An empty read means the stream has ended, which is a failure at this point.
  while (got.find("first\n") == std::string::npos) {
    auto more = client.readBodySome();
    ASSERT_TRUE(more.has_value());
    ASSERT_FALSE(more->empty());
    got += *more;
  }
  // Opened only once the client holds the first line. Moving this up would let both chunks come
  // together and the test would prove nothing.
  firstSeen.open();
  while (got.find("second\n") == std::string::npos) {
    auto more = client.readBodySome();
    ASSERT_TRUE(more.has_value());
    // Leaves the loop without failing, so that the comparison below reports what did arrive.
    if (more->empty()) break;
    got += *more;
  }
  EXPECT_EQ(got, "first\nsecond\n");
}

TEST_F(DockerProxyTest, EngineGoneAfterConnectAnswers502) {
  rig.serve();
  // Lets the proxy find its engine while that is still running, so the failures below are about a
  // daemon lost later, with 502 instead of the 503 for an endpoint that never worked.
  ASSERT_EQ(rig.call("GET", "/_ping").status, 200);
  rig.engine.stop();
  auto forwarded = rig.call("GET", "/_ping");
  EXPECT_EQ(forwarded.status, 502);
  EXPECT_TRUE(messageOf(forwarded).starts_with("Docker daemon is unavailable: ")) << messageOf(forwarded);
  // Rows the proxy answers itself report their own failure.
  auto listed = rig.call("GET", "/containers/json");
  EXPECT_EQ(listed.status, 502);
}

// Ownership edge cases through the proxy's own questions.
TEST_F(DockerProxyTest, OwnershipFollowsLabelsDeclarationsAndAttachments) {
  // A second path to the project root. A label written through it must still count as the
  // project's.
  std::filesystem::create_symlink(rig.root, rig.dir + "/link");
  // The two answers are not opposites: a resource without labels is neither owned nor foreign,
  // which leaves room for a declaration or an attachment to decide.
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    bool owns;
    bool foreign;
  };
  auto proxy = rig.serve();
  // Labels are compared as directories, so a trailing slash or a link makes no difference.
  // Remembered images are stricter and kept under the root's exact spelling. When both labels are
  // present, the project root label decides and the Compose working directory is not a fallback.
  const std::vector<Case> cases = {
      {"root label", {{std::string(kProjectRootLabel), rig.root}}, true, false},
      {"trailing separator", {{std::string(kProjectRootLabel), rig.root + "/"}}, true, false},
      {"through a link", {{std::string(kProjectRootLabel), rig.dir + "/link"}}, true, false},
      {"compose working dir", {{std::string(kComposeWorkingDirLabel), rig.root}}, true, false},
      {"foreign root wins over working dir",
       {{std::string(kProjectRootLabel), rig.other}, {std::string(kComposeWorkingDirLabel), rig.root}},
       false,
       true},
      {"foreign working dir", {{std::string(kComposeWorkingDirLabel), rig.other}}, false, true},
      {"no labels", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy->owns(c.labels), c.owns);
    EXPECT_EQ(proxy->foreignResource(c.labels), c.foreign);
  }

  // Networks: Compose-created ones are owned; external ones usable only; a
  // foreign label wins over a declaration unless declared external; one
  // attached to a project container is usable, not owned.
  rig.engine.addNetwork({.Id = "n-c", .Name = "app_default",
                         .Labels = {{"com.docker.compose.project", "app"}, {"com.docker.compose.network", "default"}}});
  // Has no labels at all, so the external declaration is all that makes it usable.
  rig.engine.addNetwork({.Id = "n-ext", .Name = "shared"});
  rig.engine.addNetwork({.Id = "n-att", .Name = "attached"});
  // Its name fits the declared network back of project app, yet its label names the other root.
  // This is the conflict in which the label must win.
  rig.engine.addNetwork({.Id = "n-decl", .Name = "app_back", .Labels = {{std::string(kProjectRootLabel), rig.other}}});
  // Belongs to the project by its label and is joined to the network attached, which is what makes
  // that otherwise unknown network usable.
  rig.engine.addContainer({.Id = "e000000000000000000000000000000000000000000000000000000000000001",
                           .Name = "worker",
                           .Labels = {{std::string(kProjectRootLabel), rig.root}},
                           .Networks = {{"attached", "n-att"}}});
  // Compose names a network after project and key, so default and back stand for app_default and
  // app_back. The external one keeps its plain name, shared.
  rig.declare(R"({"name":"app","services":{},"networks":{"default":{},"back":{},"shared":{"external":true}}})");
  // Connected by hand because the questions below go straight to the proxy object, without a
  // request that would connect it first.
  ASSERT_TRUE(proxy->connect(base::Context::background()).has_value());
  // Owned implies usable in these cases, but not the other way round: shared and attached may be
  // used and are not owned.
  struct NetCase {
    std::string name;
    bool owned;
    bool usable;
  };
  for (const auto& c : std::vector<NetCase>{{"app_default", true, true},
                                            {"shared", false, true},
                                            {"app_back", false, false},
                                            {"attached", false, true},
                                            {"freenet", false, false},
                                            {"appnet", true, true}}) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::background();
    // The last argument selects the stricter question, whether the project owns the network. With
    // false, as below, it asks only whether the project may use it.
    auto owned = proxy->networkAccess(ctx, c.name, true);
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    EXPECT_EQ(owned->allowed, c.owned);
    auto used = proxy->networkAccess(ctx, c.name, false);
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(used->allowed, c.usable);
  }
  // An external network may be inspected and connected to, never deleted.
  EXPECT_EQ(rig.call("GET", "/networks/shared").status, 200);
  EXPECT_EQ(rig.call("POST", "/networks/shared/connect", R"({"Container":"web"})").status, 200);
  EXPECT_EQ(messageOf(rig.call("DELETE", "/networks/shared")), "Network is outside the assigned project");
  EXPECT_EQ(rig.call("DELETE", "/networks/app_default").status, 204);
}

// Docker Desktop reports host paths under /host_mnt. Compared as they stand, the project's own
// binds would look external, so the prefix has to come off before the path is judged.
TEST_F(DockerProxyTest, DockerDesktopBindsAreJudgedWithoutTheirPrefix) {
  rig.engine.setDockerDesktop(true);
  // The bind source is the project root with the prefix in front. Removing the prefix gives the
  // root itself, which is allowed.
  testing::FakeEngineContainer inside{.Id = "f000000000000000000000000000000000000000000000000000000000000001",
                                      .Name = "inside",
                                      .ImageID = kNginxID,
                                      .Labels = {{std::string(kProjectRootLabel), rig.root}},
                                      .Mounts = {{"bind", "/host_mnt" + rig.root, ""}}};
  inside.HostConfig = json::Value::object().set("Binds", json::Value::array().push("/host_mnt" + rig.root + ":/src"));
  rig.engine.addContainer(inside);
  // Copied so that the two containers differ just in identity and bind source. Both the mount list
  // and the stored binds must be replaced, or a path inside the project would remain.
  testing::FakeEngineContainer outside = inside;
  outside.Id = "f000000000000000000000000000000000000000000000000000000000000002";
  outside.Name = "outside";
  outside.Mounts = {{"bind", "/host_mnt/etc", ""}};
  outside.HostConfig = json::Value::object().set("Binds", json::Value::array().push("/host_mnt/etc:/src"));
  rig.engine.addContainer(outside);
  rig.serve();
  EXPECT_EQ(rig.call("POST", "/containers/inside/start").status, 204);
  // With the prefix removed the source is /etc, which is outside the root. The project label does
  // not excuse it.
  auto refused = rig.call("POST", "/containers/outside/start");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(messageOf(refused), "Host bind mounts must stay within the assigned project root; external mounts require admin");
}

TEST(DockerProxyFunctions, QueryFlagsAndImageReferences) {
  struct Flag {
    std::string query;
    bool value;
  };
  // A missing or empty value, 0, no, none and false count as false, whatever their case and with
  // surrounding spaces ignored. Anything else is true, so off is true. With a repeated name the
  // first value counts: v=0&v=1 is false.
  for (const auto& f : std::vector<Flag>{{"", false},          {"v=", false},     {"v=0", false},
                                         {"v=no", false},      {"v=NONE", false}, {"v=False", false},
                                         {"v=%20false%20", false}, {"v=1", true}, {"v=true", true},
                                         {"v=yes", true},      {"v=off", true},   {"v=0&v=1", false}}) {
    SCOPED_TRACE(f.query);
    base::http::Request r;
    ASSERT_TRUE(r.setTarget("/containers/x?" + f.query).has_value());
    EXPECT_EQ(dockerQueryBool(r, "v"), f.value);
  }
  struct Ref {
    std::string in, out;
  };
  // Docker Hub prefixes are stripped, even when stacked, and latest is added when there is neither
  // tag nor digest. In registry:5000/team/app the colon belongs to the port and is not taken for a
  // tag, so latest is still added. Other registries keep their host name.
  for (const auto& c : std::vector<Ref>{{"nginx", "nginx:latest"},
                                        {"library/nginx", "nginx:latest"},
                                        {"docker.io/library/nginx", "nginx:latest"},
                                        {"docker.io/index.docker.io/library/nginx:1.25", "nginx:1.25"},
                                        {"index.docker.io/library/nginx", "nginx:latest"},
                                        {"registry:5000/team/app", "registry:5000/team/app:latest"},
                                        {"registry:5000/team/app:2", "registry:5000/team/app:2"},
                                        {"nginx@sha256:abcd", "nginx@sha256:abcd"},
                                        {"ghcr.io/org/tool", "ghcr.io/org/tool:latest"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(projectImageReference(c.in), c.out);
  }
  // A pull sends name and tag apart. An empty tag means latest, an ordinary tag is joined with a
  // colon, and a digest is joined with an at sign.
  EXPECT_EQ(imagePullReference("nginx", ""), "nginx:latest");
  EXPECT_EQ(imagePullReference("nginx", "1.25"), "nginx:1.25");
  EXPECT_EQ(imagePullReference("nginx", "sha256:ab"), "nginx@sha256:ab");
}

TEST(DockerProxyFunctions, SnapshotNotesEachTextOnce) {
  projectResourceSnapshot s;
  EXPECT_FALSE(s.has("b"));
  // The return value holds the texts that were new, not everything known.
  EXPECT_EQ(s.note({"b"}), std::vector<std::string>{"b"});
  // The empty text is skipped, the second a is a repeat and b is known from the call before, so
  // just one a comes back.
  EXPECT_EQ(s.note({"a", "", "a", "b"}), std::vector<std::string>{"a"});
  std::set<std::string> all{"z"};
  // Adds the noted texts to the caller's set and keeps what was there, here z. The empty text did
  // not get in.
  EXPECT_EQ(s.into(all), (std::set<std::string>{"a", "b", "z"}));
}

TEST(DockerProxyFunctions, ErrorRepliesAreTheEnginesShape) {
  base::http::ResponseRecorder rec;
  dockerProjectError(rec, 403, "a <b> & c");
  EXPECT_EQ(rec.status(), 403);
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  // The engine's JSON writes angle brackets and ampersands as Unicode escapes and ends with a
  // newline. The reply is compared byte for byte, so a different JSON writer would show up here.
  EXPECT_EQ(rec.body(), "{\"message\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
}

}  // namespace
}  // namespace tolvane::test

namespace tolvane::test {
namespace {

// The real docker client, when one is installed beside the test's own
// stand-in; "" otherwise.
std::string realDockerClient() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  const std::string fake = testing::FakeDocker::binDir();
  for (auto dir : base::text::split(path, ":")) {
    // An empty PATH entry traditionally means the current directory, and is skipped so that a
    // stray file there is not taken for the client.
    if (dir.empty() || dir == fake) continue;
    const std::string candidate = std::string(dir) + "/docker";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string stdoutFrame(std::string_view payload) {
  std::string frame{1, 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())};
  frame.append(payload);
  return frame;
}

// Runs an installed docker program against the proxy's socket, to check that a genuine client
// accepts the filtered replies and shows refusals to the user. It is skipped where no client is
// found.
TEST_F(DockerProxyTest, RealDockerClientSeesOnlyTheProjectAndPrintsRefusals) {
  const std::string docker = realDockerClient();
  if (docker.empty()) GTEST_SKIP() << "no docker client installed";
  // The real client splits logs into output and error by frame header, so bare text would not do
  // here as it does for the raw test client.
  rig.engine.setLogs({stdoutFrame("log line 1\n")});
  rig.serve();
  // An empty configuration directory of its own keeps the contexts and credentials of whoever runs
  // the tests out of the result.
  const std::string config = rig.dir + "/docker-config";
  std::filesystem::create_directories(config);
  // Passes a complete environment in which DOCKER_HOST names the proxy's socket, so the client
  // cannot reach a Docker engine on the machine by default.
  auto run = [&](std::vector<std::string> args) {
    return test::runClient({.path = docker,
                            .args = std::move(args),
                            .env = std::vector<std::string>{"DOCKER_HOST=unix://" + rig.socket,
                                                            "DOCKER_CONFIG=" + config, "HOME=" + rig.dir,
                                                            "PATH=/usr/bin:/bin"}});
  };
  // The output field needs to appear somewhere in what the client prints. An empty one matches any
  // output, so for network create the exit code alone is checked.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // a part of what the client prints
  };
  // Exit code 125 is what docker run gives when the run itself fails before any command starts.
  // That row uses alpine, which the project may not use either, and still expects the Privileged
  // text, so the host settings must be judged before the image.
  const std::vector<Case> cases = {
      {{"version"}, 0, "27.3.1"},
      {{"ps", "--format", "json"}, 0, "\"Names\":\"web\""},
      {{"network", "create", "appnet2"}, 0, ""},
      {{"volume", "ls"}, 0, "appdata"},
      {{"logs", "web"}, 0, "log line 1"},
      {{"exec", "web", "echo", "hi"}, 0, "hi"},
      {{"run", "--privileged", "alpine", "true"}, 125, "Docker Privileged requires admin host access"},
      {{"info"}, 1, kRow16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto [code, output] = run(c.args);
    EXPECT_EQ(code, c.exitCode) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  // Makes sure the other project's container does exist in the engine. Otherwise its absence from
  // the list below would prove nothing.
  EXPECT_FALSE(rig.engine.container("foreign") == std::nullopt);
  // Asks for stopped containers too and compares the whole output, so a single extra name would
  // fail the test.
  auto [code, output] = run({"ps", "-a", "--format", "{{.Names}}"});
  EXPECT_EQ(output, "web\ncompose-web\n");
}

}  // namespace
}  // namespace tolvane::test
