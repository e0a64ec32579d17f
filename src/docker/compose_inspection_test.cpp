// The supervisor's inspection: reading Compose's configuration and status
// output, the configuration cache, classification, probes on real loopback
// ports, collateral failures and one-off jobs.
#include "docker/compose_inspection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/fsx/fsx.h"
#include "docker/docker_test_support.h"
#include "support/executable.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

using Issue = ProjectComposeServiceIssue;

// A listening socket on a free loopback port, or a closed one: the port of a
// socket that was bound and then closed again.
class LoopbackPort {
 public:
  // Binds without naming a port, so the kernel picks a free one, and getsockname then reads the
  // number back. With `listening` false the socket is closed again, but its number stays in
  // `port_`, giving the probes an address where nothing answers.
  explicit LoopbackPort(bool listening, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port in `a` is still zero here, which is what asks the kernel for a free one. A failed
      // bind leaves `ok_` false, and the listen step below is then skipped.
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      // The kernel returns the port in network byte order; without the conversion the tests would
      // probe a different number.
      port_ = ntohs(a.sin_port);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    }
    // A socket whose bind failed takes the closing branch even when `listening` was asked for, so
    // an object with a false `ok_` from bind holds no descriptor.
    if (listening && ok_) {
      // Nothing ever calls accept: the kernel completes connections into the backlog by itself,
      // which is enough for a probe that just opens a connection and sends nothing.
      ok_ = ::listen(fd_, 16) == 0;
    } else {
      ::close(fd_);
      // Marks the descriptor as gone, so the destructor does not close the same number a second
      // time.
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // True when bind worked and, for a listening port, listen too. The IPv6 part of the probe test
  // relies on it to skip hosts without an IPv6 loopback.
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The input begins with a warning line, so this also covers finding the JSON behind other output.
// Each service exercises one or more rules: padded or oddly cased values, a disabled or empty
// health check, zero instances, and the label that turns watching off.
TEST(ComposeWatcherConfig, ParsesWatchedServices) {
  auto config = parseComposeWatcherConfig(R"(WARN[0000] the attribute `version` is obsolete
{"name":"shop","networks":{"front":{"name":" shop_front "},"back":{"name":" "}},
 "services":{
  "web":{"ports":[{"target":80,"published":"8080"}],"depends_on":{"migrate":{"condition":"Service_Completed_Successfully "},
         "db":{"condition":"service_healthy"}},"networks":{"front":null,"back":{}},
         "healthcheck":{"test":["CMD","true"]}},
  "migrate":{"healthcheck":{"test":["CMD","true"],"disable":true}},
  "db":{"healthcheck":{"test":null},"network_mode":" host ","ports":[{"target":5432,"published":"5432"}]},
  "scaled":{"scale":0,"ports":[{"target":1,"published":"1"}]},
  "replicas":{"deploy":{"replicas":0}},
  "ignored":{"labels":{"tolvane.watch":" OFF "},"ports":[{"target":9,"published":"9000"}]},
  "plain":{"healthcheck":{}}}})");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Four of the seven services remain. "scaled" and "replicas" ask for zero containers, and
  // "ignored" opts out with " OFF ", which counts despite its spaces and capitals.
  EXPECT_EQ(config->Names, (std::vector<std::string>{"db", "migrate", "plain", "web"}));
  const auto& web = config->Services.at("web");
  EXPECT_EQ(web.DependsOn, (std::vector<std::string>{"db", "migrate"}));
  // "shop_front" is the declared name without its spaces. The declared name of "back" is blank, so
  // the network's key is used instead.
  EXPECT_EQ(web.ExpectedNetworks, (std::vector<std::string>{"back", "shop_front"}));
  EXPECT_TRUE(web.HasHealthcheck);
  // The mark belongs to the service waited for, not to the one waiting: the condition stands under
  // web's depends_on but sets the flag on migrate. Its capitals and trailing space do not prevent
  // the match.
  EXPECT_FALSE(web.CompletesOnce);
  EXPECT_TRUE(config->Services.at("migrate").CompletesOnce);
  // "disable" wins over the test command that is also present. For db a null test, and for plain
  // an empty block, likewise mean that no health check is in force.
  EXPECT_FALSE(config->Services.at("migrate").HasHealthcheck);
  EXPECT_FALSE(config->Services.at("db").HasHealthcheck);
  EXPECT_FALSE(config->Services.at("plain").HasHealthcheck);
  EXPECT_EQ(config->Services.at("db").NetworkMode, "host");
  // The port of "scaled" is missing because that service runs no containers. The order db,
  // ignored, web follows the service names, not the port numbers 5432, 9000, 8080.
  ASSERT_EQ(config->Ports.size(), 3u);
  EXPECT_EQ(config->Ports[0].ServiceName, "db");
  EXPECT_EQ(config->Ports[1].ServiceName, "ignored");  // unwatched, its ports still listed
  EXPECT_EQ(config->Ports[2].ServiceName, "web");

  struct Failure {
    std::string output, error;
  } failures[] = {
      {"", "Compose did not return JSON configuration"},
      {"warning only", "Compose did not return JSON configuration"},
      {"{\"services\":", "decode Compose watcher configuration: "},
      {"{\"services\":{}}", "Compose configuration contains no services"},
      {"{\"name\":\"x\"}", "Compose configuration contains no services"},
      {R"({"services":{"web":{"ports":["80"]}}})", "decode port for service \"web\": "},
  };
  // Messages are compared by prefix because the decoding errors go on with the JSON decoder's own
  // detail. A missing "services" key and an empty one give the same error.
  for (const auto& f : failures) {
    auto r = parseComposeWatcherConfig(f.output);
    ASSERT_FALSE(r.has_value()) << f.output;
    EXPECT_TRUE(r.error().message().starts_with(f.error)) << r.error().message();
  }
  // Having services but none to watch is a success with empty names, unlike a configuration that
  // declares no services at all.
  auto allSkipped = parseComposeWatcherConfig(R"({"services":{"a":{"scale":0}}})");
  ASSERT_TRUE(allSkipped.has_value());
  EXPECT_TRUE(allSkipped->Names.empty());
}

TEST(ComposeWatcherConfig, ServiceNamesAndStatusRows) {
  // " db " is trimmed and the second "web" is dropped. The rejected names start with a dash,
  // contain a space, are 129 characters long or have a non-ASCII letter.
  EXPECT_EQ(parseComposeServiceNames("web\n-x\n db \nweb\na b\n\n" + std::string(129, 'a') + "\nwéb\n"),
            (std::vector<std::string>{"db", "web"}));

  auto array = parseComposePSRows(
      R"([{"Service":"web","State":"running","ExitCode":0,"Publishers":[{"URL":"0.0.0.0","PublishedPort":80,"TargetPort":80,"Protocol":"tcp"}]},{"Service":"db","State":"exited","ExitCode":3}])");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  ASSERT_EQ(array->size(), 2u);
  EXPECT_EQ((*array)[0].Publishers.at(0).PublishedPort, 80);
  EXPECT_EQ((*array)[1].ExitCode, 3);

  // The form with one object per line, after a log line that has to be skipped. A null
  // "Publishers" is accepted like an absent one.
  auto lines = parseComposePSRows("time=\"...\" level=warning\n{\"Service\":\"a\"}\n{\"Service\":\"b\",\"Publishers\":null}\n");
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1].Service, "b");

  auto blank = parseComposePSRows("  \n");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());

  // The second case starts with a valid row, yet the whole output is refused: a bad line fails the
  // parse and does not yield a shortened list.
  struct Failure {
    std::string output, error;
  } failures[] = {
      {"no json", "Compose returned an unsupported service status format"},
      {"{\"Service\":\"a\"}\n\"text\"", "Compose returned an unsupported service status format"},
      {"{\"Service\":", "decode Compose service status: "},
      {"[{\"ExitCode\":\"x\"}]", "decode Compose service status: "},
  };
  for (const auto& f : failures) {
    auto r = parseComposePSRows(f.output);
    ASSERT_FALSE(r.has_value()) << f.output;
    EXPECT_TRUE(r.error().message().starts_with(f.error)) << r.error().message();
  }
  // The indentation before the bracket goes, but the text after the document stays, so the result
  // is not necessarily valid JSON by itself.
  EXPECT_EQ(extractJSONDocument("warn\n  [1]\nmore"), "[1]\nmore");
}

// Gives the cache tests a real compose file, a fake Docker that counts calls, and a clock they
// move by hand. The cache belongs to the process, so it is emptied before and after each test to
// keep entries from leaking between them.
class ConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearComposeConfigCache();
    // The clock reads the member `now` through `this`, so a test ages the entries just by adding
    // to it.
    setComposeConfigCacheClock([this] { return now; });
    // The file has to exist on disk: the cache compares its size and modification time, and the
    // fallback reads the published port 8080 from it.
    dir.write("compose.yml", "services:\n  web:\n    ports: [\"8080:80\"]\n");
    file = dir.path() + "/compose.yml";
  }
  void TearDown() override {
    // The installed clock points into this fixture, so it must be removed before the fixture is
    // destroyed.
    setComposeConfigCacheClock({});
    clearComposeConfigCache();
  }
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  testing::TempDir dir;
  testing::FakeDocker docker;
  std::string file;
};

TEST_F(ConfigCacheTest, RendersOncePerFileVersionAndAge) {
  docker.answer("config --format json$", R"({"services":{"web":{}}})");
  auto load = [&] { return loadComposeWatcherConfig(base::Context::background(), file); };
  ASSERT_TRUE(load().has_value());
  now += std::chrono::seconds(300);  // exactly 5 min: still fresh
  ASSERT_TRUE(load().has_value());
  // Two loads but one Compose run, so the second came from the cache: an age of exactly 300
  // seconds is still within the limit, and 301 below is not.
  EXPECT_EQ(docker.countCalls("config"), 1);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(docker.countCalls("config"), 2);

  // A new modification time renders again.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  // The clock has not moved since the last load and the size is unchanged, so the new modification
  // time alone causes the third run.
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(docker.countCalls("config"), 3);
  auto call = docker.lastCall("config");
  EXPECT_EQ(call->argv, (std::vector<std::string>{"compose", "-f", file, "config", "--format", "json"}));
  // Compose runs in the directory that holds the file.
  EXPECT_EQ(call->dir, dir.path());
}

TEST_F(ConfigCacheTest, FallsBackToTheServiceList) {
  struct Case {
    std::string what;
    std::vector<testing::FakeDockerRule> rules;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {"JSON fails, names listed",
       {{.pattern = "--format json", .stderrText = "boom", .exitCode = 1},
        {.pattern = "--services", .stdoutText = "web\n-x\ndb\nweb\na b\n"}},
       {"db", "web"},
       ""},
      {"JSON unreadable, names listed",
       {{.pattern = "--format json", .stdoutText = R"({"services":{"web":{"ports":["x"]}}})"},
        {.pattern = "--services", .stdoutText = "web\n"}},
       {"web"},
       ""},
      {"both fail: the first error",
       {{.pattern = "--format json", .stderrText = "first", .exitCode = 1},
        {.pattern = "--services", .stderrText = "second", .exitCode = 2}},
       {},
       "compose config: exit 1: first"},
      {"no names", {{.pattern = "--format json", .exitCode = 1}, {.pattern = "--services", .stdoutText = "-x\n"}},
       {}, "compose config returned no services"},
  };
  for (const auto& c : cases) {
    // All cases load the same unchanged file, so without this a later case would receive the
    // configuration cached by an earlier successful one.
    clearComposeConfigCache();
    // Rules left from the previous case could otherwise answer this one's commands.
    docker.clearRules();
    for (const auto& r : c.rules) docker.on(r);
    auto config = loadComposeWatcherConfig(base::Context::background(), file);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << c.what << ": " << config.error().message();
      EXPECT_EQ((*config)->Names, c.names) << c.what;
      for (const auto& name : c.names) EXPECT_TRUE((*config)->Services.at(name).DependsOn.empty());
      // `config --services` prints names alone, so 8080 must come from the "8080:80" line in
      // compose.yml. That holds in the second case too, where the JSON output named an unreadable
      // port.
      ASSERT_EQ((*config)->Ports.size(), 1u) << c.what;  // from the file itself
      EXPECT_EQ((*config)->Ports[0].PublishedPort, 8080);
    } else {
      ASSERT_FALSE(config.has_value()) << c.what;
      // When both commands fail, the message carries "first", the JSON command's error. When the
      // list succeeds but holds no acceptable name, the message is about the missing services and
      // not about the earlier JSON failure.
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

TEST_F(ConfigCacheTest, InspectionCombinesConfigAndStatus) {
  docker.answer("config --format json$", R"({"services":{"web":{},"db":{}}})");
  // Blank status output means no containers, not an error, so both services are reported missing.
  docker.answer("ps --all --format json$", "");
  auto inspected = inspectComposeProjectServices(base::Context::background(), file);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(inspected->ServiceCount, 2);
  EXPECT_EQ(inspected->Issues, (std::vector<Issue>{{"db", "missing", "", 0, "container missing", false},
                                                   {"web", "missing", "", 0, "container missing", false}}));

  // This removes the answer for `config` as well, so the second inspection gets as far as `ps`
  // only by using the cached configuration.
  docker.clearRules();
  docker.on({.pattern = "ps --all", .stderrText = "daemon down", .exitCode = 1});
  auto failed = inspectComposeProjectServices(base::Context::background(), file);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "compose ps: exit 1: daemon down");
  EXPECT_EQ(docker.countCalls("config"), 1);  // the configuration stayed cached
}

// Builds a row with the fields classification reads most; `Labels` and `Publishers` stay empty for
// the test to fill in.
composeWatcherPSRow row(std::string service, std::string state, std::string health = "", int64_t exitCode = 0,
                        std::string networks = "") {
  composeWatcherPSRow r;
  r.Service = std::move(service);
  r.State = std::move(state);
  r.Health = std::move(health);
  r.ExitCode = exitCode;
  r.Networks = std::move(networks);
  return r;
}

// Builds a configuration from definitions in any order, sorting `Names` as the real loader does
// and leaving `Ports` empty. Give each service once: a repeated name would appear twice in `Names`
// but keep just its first definition in `Services`.
std::shared_ptr<const composeProjectConfig> configOf(std::vector<composeServiceDefinition> defs) {
  auto c = std::make_shared<composeProjectConfig>();
  for (auto& d : defs) {
    c->Names.push_back(d.Name);
    c->Services.emplace(d.Name, d);
  }
  std::sort(c->Names.begin(), c->Names.end());
  return c;
}

TEST(ComposeClassification, IssuesCountsAndHealth) {
  auto config = configOf({{.Name = "api"},
                          {.Name = "db", .ExpectedNetworks = {"back", "front"}},
                          {.Name = "host", .NetworkMode = "host", .ExpectedNetworks = {"back"}},
                          {.Name = "migrate", .CompletesOnce = true},
                          {.Name = "multi"},
                          {.Name = "starting"},
                          {.Name = "web"},
                          {.Name = "restart"},
                          {.Name = "unknown"}});
  // The only api row is a one-off container. It is running, but it does not stand for the service,
  // so api must come out as missing.
  composeWatcherPSRow oneOff = row("api", "running");
  oneOff.Labels = "com.docker.compose.oneoff=True,x=y";
  std::vector<composeWatcherPSRow> rows = {
      oneOff,
      row("db", " Running ", "", 0, "back"),
      row("host", "running", "healthy", 0, ""),
      row("migrate", "exited", "", 0),
      row("multi", "exited", "", 2),
      row("multi", "running", "unhealthy"),
      row("starting", "running", "starting"),
      row("web", "running", "UNHEALTHY"),
      row("restart", "restarting", "unhealthy", 1),
      row("unknown", ""),
      row("stranger", "exited", "", 1),
      row("", "exited", "", 1),
  };
  auto got = classifyComposeServices(config, rows);
  EXPECT_EQ(got.ServiceCount, 9);
  EXPECT_EQ(got.RunningServices, 5);  // db, host, multi, starting, web
  // This list depends on the status in the rows, not on `HasHealthcheck`, which is false for every
  // definition here. Of the running services, db alone has an empty health; "unknown" has none
  // either but is not running.
  EXPECT_EQ(got.ServicesWithoutHealthcheck, std::vector<std::string>{"db"});
  // multi has an exited and a running container and gets a single issue, from the running one.
  // host is exempt from the network check through its own network mode, migrate finished with code
  // 0, and "starting" is not a failure. Rows with an unknown or empty service name are ignored.
  EXPECT_EQ(got.Issues, (std::vector<Issue>{
                            {"api", "missing", "", 0, "container missing", false},
                            {"db", "detached", "", 0, "not attached to front", false},
                            {"multi", "running", "unhealthy", 0, "health check failed", false},
                            {"restart", "restarting", "unhealthy", 1, "health check failed", false},
                            {"unknown", "unknown", "", 0, "unknown", false},
                            {"web", "running", "unhealthy", 0, "health check failed", false},
                        }));
  // Being a one-time job excuses just exit code 0; a failed run is still an issue.
  auto failedMigration = classifyComposeServices(configOf({{.Name = "migrate", .CompletesOnce = true}}),
                                                 {row("migrate", "exited", "", 1)});
  ASSERT_EQ(failedMigration.Issues.size(), 1u);
  EXPECT_EQ(failedMigration.Issues[0].reason, "exited with code 1");

  struct Reason {
    std::string state, health, reason;
  } reasons[] = {{"exited", "", "exited with code 7"},   {"restarting", "", "restart loop"},
                 {"created", "", "container not started"}, {"dead", "", "container dead"},
                 {"paused", "", "container paused"},       {"removing", "", "container being removed"},
                 {"odd", "", "odd"},                       {"", "", "unknown"},
                 {"exited", "unhealthy", "health check failed"}};
  // Exit code 7 is passed every time, but only the plain "exited" state mentions it. An unhealthy
  // status takes precedence over the state, an unrecognized state becomes its own reason, and an
  // empty one reads "unknown".
  for (const auto& r : reasons) EXPECT_EQ(composeServiceIssue("s", r.state, r.health, 7).reason, r.reason) << r.state;
}

TEST(ComposeProbes, LoopbackPortsAnswerOrNot) {
  LoopbackPort open(true), closed(false);
  ASSERT_TRUE(open.ok());
  auto config = configOf({{.Name = "web"}, {.Name = "checked", .HasHealthcheck = true}, {.Name = "api"}});
  auto publish = [](composeWatcherPSRow r, std::vector<composeWatcherPublisher> p) {
    r.Publishers = std::move(p);
    return r;
  };
  std::vector<composeWatcherPSRow> rows = {
      publish(row("web", "running"), {{"0.0.0.0", 80, open.port(), "tcp"}, {"::", 80, open.port(), "TCP"},
                                      {"127.0.0.1", 53, closed.port(), "udp"}, {"", 81, 0, "tcp"}}),
      publish(row("checked", "running"), {{"127.0.0.1", 80, closed.port(), "tcp"}}),
      publish(row("api", "running", "healthy"), {{"127.0.0.1", 80, closed.port(), "tcp"}}),
      publish(row("api", "exited"), {{"127.0.0.1", 80, closed.port(), "tcp"}}),
  };
  EXPECT_TRUE(probeComposeServicePorts(base::Context::background(), *config, rows).empty());

  // Now api runs without a health status, so its closed port is probed. The second port is chosen
  // to differ from the first (1, or 2 if the first is 1), so a single issue cannot be the result
  // of skipping a repeated address.
  rows.push_back(publish(row("api", "running"), {{"127.0.0.1", 80, closed.port(), "tcp"},
                                                 {"127.0.0.1", 81, closed.port() == 1 ? 2 : 1, "tcp"}}));
  auto issues = probeComposeServicePorts(base::Context::background(), *config, rows);
  ASSERT_EQ(issues.size(), 1u);  // the row's other ports are not probed after a failure
  EXPECT_EQ(issues[0], (Issue{"api", "port_unreachable", "", 0,
                              "published port " + std::to_string(closed.port()) + " is not accepting connections",
                              false}));

  LoopbackPort v6(true, AF_INET6);
  if (v6.ok()) {
    EXPECT_TRUE(composeProbeTCP(base::Context::background(), "[::1]:" + std::to_string(v6.port())));
    // The row gives the address without brackets, while the direct call above needs them; the port
    // scan has to add them itself.
    auto v6rows = std::vector<composeWatcherPSRow>{publish(row("web", "running"), {{"::1", 80, v6.port(), "tcp"}})};
    EXPECT_TRUE(probeComposeServicePorts(base::Context::background(), *config, v6rows).empty());
  }
  // The port is still open, so the false result can come only from the context having ended.
  auto [ended, cancel] = base::withCancel(base::Context::background());
  cancel();
  EXPECT_FALSE(composeProbeTCP(ended, "127.0.0.1:" + std::to_string(open.port())));
}

TEST(ComposeIssues, CollateralOneShotsAndSummaries) {
  // web reaches db through api, while a and b depend on each other, so the dependency walk must
  // cope with a cycle.
  auto config = configOf({{.Name = "web", .DependsOn = {"api"}}, {.Name = "api", .DependsOn = {"db"}}, {.Name = "db"},
                          {.Name = "a", .DependsOn = {"b"}}, {.Name = "b", .DependsOn = {"a"}}});
  EXPECT_EQ(composeTransitiveDependencies(*config, "web"), (std::vector<std::string>{"api", "db"}));
  // In a cycle a service is listed among its own dependencies, and the walk still ends.
  EXPECT_EQ(composeTransitiveDependencies(*config, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(composeTransitiveDependencies(*config, "nobody").empty());

  const Issue web{"web", "running", "unhealthy", 0, "health check failed", false};
  const Issue db{"db", "exited", "", 1, "exited with code 1", false};
  // api has no issue of its own, yet web is marked because db, further down the chain, is failing.
  // db depends on nothing and stays a cause.
  auto marked = markCollateralFailures({web, db}, *config);
  EXPECT_TRUE(marked[0].collateral);
  EXPECT_FALSE(marked[1].collateral);
  const Issue detached{"web", "detached", "", 0, "not attached to x", false};
  // A detached service is not excused by a failing dependency, so repairs still deal with it.
  EXPECT_FALSE(markCollateralFailures({detached, db}, *config)[0].collateral);
  // Without db in the list no dependency is failing, so the same web issue stands for itself.
  EXPECT_FALSE(markCollateralFailures({web}, *config)[0].collateral);

  const Issue done{"job", "exited", "", 0, "exited with code 0", false};
  // Both were started, but db exited with code 1, so only job is learned. The next check shows
  // that exit code 0 is not enough for a service that is not in `started`.
  EXPECT_EQ(learnCompletedOneShots({"job", "db"}, {done, db}), std::vector<std::string>{"job"});
  EXPECT_TRUE(learnCompletedOneShots({}, {done}).empty());

  EXPECT_EQ(summarizeComposeIssues({db, {"web", "missing", "", 0, "container missing", false}}),
            "db: exited with code 1; web: container missing");
  EXPECT_EQ(summarizeComposeIssues({}), "");
  // web has two issues but is named once, and the result is sorted whatever the order of the
  // issues.
  EXPECT_EQ(composeIssueServices({web, db, web}), (std::vector<std::string>{"db", "web"}));
}

}  // namespace
}  // namespace tolvane
