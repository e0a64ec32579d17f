// Published ports: the short and long syntax, JSON and YAML documents, the
// de-duplication, and the loader's four routes.
#include "docker/compose_services.h"

#include <gtest/gtest.h>

#include "base/fsx/fsx.h"
#include "server/server_test_support.h"
#include "support/executable.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

using P = ComposeServicePort;

// Each row runs from the text through parseComposeShortPort to whole records. The rows around 0,
// 65535, 65536 and 8000-8064 show that an unusable published part still leaves a record, with port
// 0, while only the blank text gives none.
TEST(ComposePorts, ShortSyntaxAndRanges) {
  struct Case {
    std::string text;
    std::vector<P> want;
  } cases[] = {
      {"8080:80", {{"s", 8080, 80, "tcp", "", ""}}},
      {"127.0.0.1:8001:8001/udp", {{"s", 8001, 8001, "udp", "", "127.0.0.1"}}},
      {"[::1]:6001:6001", {{"s", 6001, 6001, "tcp", "", "::1"}}},
      {"127.0.0.1::80", {{"s", 0, 80, "tcp", "", "127.0.0.1"}}},
      {"3000", {{"s", 0, 3000, "tcp", "", ""}}},
      {"3000-3005", {{"s", 0, 3000, "tcp", "", ""}}},
      {"9090-9091:8080-8081", {{"s", 9090, 8080, "tcp", "", ""}, {"s", 9091, 8080, "tcp", "", ""}}},
      {"8000-8064:80", {{"s", 0, 80, "tcp", "", ""}}},
      {"0:80", {{"s", 0, 80, "tcp", "", ""}}},
      {"65536:80", {{"s", 0, 80, "tcp", "", ""}}},
      {"65535:80", {{"s", 65535, 80, "tcp", "", ""}}},
      {" 80:80/ UDP ", {{"s", 80, 80, "udp", "", ""}}},
      {"80:80/", {{"s", 80, 80, "tcp", "", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseComposeShortPort("s", c.text), c.want) << c.text;
  // The longest range allowed: 8063 - 8000 is 63, which makes 64 ports. One more port, as in the
  // 8000-8064 row above, and the whole range is dropped rather than cut short.
  EXPECT_EQ(parseComposeShortPort("s", "8000-8063:80").size(), 64u);
  EXPECT_EQ(parseComposePortRange("8000-8063").back(), 8063);
  // Each text fails for a reason of its own: below 1, a dash with nothing before it, three parts,
  // not a number, ends reversed, and an upper end past 65535.
  for (const char* none : {"0", "-5", "1-2-3", "80a", "8064-8000", "65535-65536"}) {
    EXPECT_TRUE(parseComposePortRange(none).empty()) << none;
  }
  EXPECT_EQ(parseComposePortRange("+80"), std::vector<int64_t>{80});
}

TEST(ComposePorts, NormalizedJSON) {
  // The braces are framed by plain text, as when a tool prints warnings around its output. The
  // ports mix strings, numbers and null, and "db" has no port list at all.
  auto parsed = parseComposeServicePorts(R"(warning: something
{"name":"x","services":{
  "web":{"ports":[{"target":80,"published":"8080"},{"target":80,"published":8080,"app_protocol":"HTTP"},
                  {"target":"443","published":null,"protocol":"TCP "},{"target":53,"published":"53","protocol":"udp",
                   "host_ip":" 127.0.0.1 "}]},
  "api":{"ports":[{"target":9000,"published":"9000","protocol":""}]},
  "db":{}}}
trailing text)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // Five items become four records: published "8080" and 8080 are the same port, and the second
  // lends its "HTTP", in lower case, to the first. A null published port gives 0, which sorts
  // ahead of 53 and 8080.
  EXPECT_EQ(*parsed, (std::vector<P>{{"api", 9000, 9000, "tcp", "", ""},
                                     {"web", 0, 443, "tcp", "", ""},
                                     {"web", 53, 53, "udp", "", "127.0.0.1"},
                                     {"web", 8080, 80, "tcp", "http", ""}}));

  // The rows go from the outside in: no braces, braces in the wrong order, services of the wrong
  // shape, then items that are no object or hold a numeric protocol. Only the last two can name
  // the service.
  struct Failure {
    std::string output, error;
  } failures[] = {
      {"no json here", "Compose did not return JSON configuration"},
      {"} {", "Compose did not return JSON configuration"},
      {"{\"services\": [1]}", "decode Compose configuration: "},
      {R"({"services":{"web":{"ports":["80:80"]}}})", "decode port for service \"web\": "},
      {R"({"services":{"web":{"ports":[{"target":80,"protocol":6}]}}})", "decode port for service \"web\": "},
  };
  for (const auto& f : failures) {
    auto r = parseComposeServicePorts(f.output);
    ASSERT_FALSE(r.has_value()) << f.output;
    EXPECT_TRUE(r.error().message().starts_with(f.error)) << r.error().message();
  }
  // Valid JSON without services is an empty list, unlike YAML, where a missing services member is
  // an error.
  auto empty = parseComposeServicePorts("{\"name\":\"x\"}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ComposePorts, YAMLDocuments) {
  // Covers an alias, a merge key, both port syntaxes, a hexadecimal and a fractional port, an item
  // that is itself a list, and a service without a body.
  auto parsed = parseComposeYAMLServicePorts(R"(
x-ports: &shared "7000:7000"
x-base: &base
  ports:
    - target: 81
      published: 8081
services:
  web:
    ports:
      - "8080:80"
      - *shared
      - target: 80
        published: "8080"
        app_protocol: HTTP
      - target: 443
        published: 0x1BB
      - target: 90
        published: 80.5
      - [nested]
  api:
    <<: *base
  idle:
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // 0x1BB is 1*256 + 11*16 + 11 = 443. 80.5 is no port, so that record has published port 0. The
  // "8080:80" item and its long form merge into one with "http", "[nested]" and "idle" add
  // nothing, and "api" gets its port through the merge.
  EXPECT_EQ(*parsed, (std::vector<P>{{"api", 8081, 81, "tcp", "", ""},
                                     {"web", 0, 90, "tcp", "", ""},
                                     {"web", 443, 443, "tcp", "", ""},
                                     {"web", 7000, 7000, "tcp", "", ""},
                                     {"web", 8080, 80, "tcp", "http", ""}}));

  // An empty mapping is a valid answer, whereas the bare "services:" among the failures below is
  // null and refused.
  auto empty = parseComposeYAMLServicePorts("services: {}\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The repeated "services" key fails although its first value is sound, because mappingEntries
  // refuses repeats that yaml-cpp itself lets pass. The list given as protocol fails inside a port
  // item, so its error names the service.
  struct Failure {
    std::string yaml, error;
  } failures[] = {
      {"version: '3'\n", "Compose YAML does not contain services"},
      {"services:\n", "Compose YAML does not contain services"},
      {"", "Compose YAML does not contain services"},
      {"services: [a]\n", "decode Compose YAML configuration: "},
      {"services: {web: {ports: [\"80\"]}}\nservices: {}\n", "decode Compose YAML configuration: "},
      {"services:\n  web: [\n", "decode Compose YAML configuration: "},
      {"services:\n  web:\n    ports:\n      - target: 80\n        protocol: [tcp]\n",
       "decode port for service \"web\": "},
  };
  for (const auto& f : failures) {
    auto r = parseComposeYAMLServicePorts(f.yaml);
    ASSERT_FALSE(r.has_value()) << f.yaml;
    EXPECT_TRUE(r.error().message().starts_with(f.error)) << f.yaml << " -> " << r.error().message();
  }
}

// Service and protocol are both part of a record's identity, so none of the three is dropped. The
// two "web" records tie on the sort keys and keep their input order, tcp before udp.
TEST(ComposePorts, TwoServicesOnOnePortBothListed) {
  auto ports = sortAndDeduplicateComposePorts(
      {{"web", 80, 80, "tcp", "", ""}, {"api", 80, 80, "tcp", "", ""}, {"web", 80, 80, "udp", "", ""}});
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].ServiceName, "api");
  EXPECT_EQ(ports[1].Protocol, "tcp");
  EXPECT_EQ(ports[2].Protocol, "udp");
}

TEST(ComposePorts, LoaderFallsThroughItsRoutes) {
  const std::string good = R"({"services":{"web":{"ports":[{"target":80,"published":"8080"}]}}})";
  const std::string yaml = "services:\n  web:\n    ports: [\"9090:90\"]\n";
  struct Case {
    std::string what;
    std::vector<testing::FakeDockerRule> rules;
    // "x" is a lone YAML scalar and cannot yield ports, so a case that wrongly fell through to the
    // file would fail instead of passing by accident.
    std::string file;  // the Compose file's own text
    // Empty marks the case where every route fails; the whole error text is then compared, flags
    // included.
    std::optional<int64_t> published;
    std::string error;
  } cases[] = {
      {"JSON", {{.program = "docker", .pattern = "config --format json$", .stdoutText = good}}, "x", 8080, ""},
      {"JSON fails: YAML of compose config",
       {{.program = "docker", .pattern = "--format json", .exitCode = 1},
        {.program = "docker", .pattern = "config$", .stdoutText = yaml}},
       "x", 9090, ""},
      {"docker compose missing: docker-compose",
       {{.program = "docker", .exitCode = 127}, {.program = "docker-compose", .stdoutText = yaml}},
       "x", 9090, ""},
      {"both missing: the file",
       {{.program = "docker", .exitCode = 1}, {.program = "docker-compose", .exitCode = 1}},
       "services:\n  db:\n    ports: [\"5432:5432\"]\n", 5432, ""},
      {"all four fail",
       {{.program = "docker", .pattern = "--format json", .stdoutText = "not json"},
        {.program = "docker", .exitCode = 1},
        {.program = "docker-compose", .stdoutText = "services: [\n"}},
       "", std::nullopt, "Compose service detection failed (json=false, yaml=true, legacy=false, file=true)"},
  };
  for (const auto& c : cases) {
    testing::FakeDocker docker;
    for (const auto& r : c.rules) docker.on(r);
    testing::TempDir dir;
    ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + "/deploy").has_value());
    std::string file = dir.path() + "/deploy/compose.yml";
    // With no text the file is not created, so reading it fails and the message says file=true. In
    // that case the JSON and docker-compose routes do print something, but nothing that parses,
    // hence their false.
    if (!c.file.empty()) dir.write("deploy/compose.yml", c.file);
    auto ports = loadProjectComposeServices(base::Context::background(), file);
    if (c.published) {
      ASSERT_TRUE(ports.has_value()) << c.what << ": " << ports.error().message();
      ASSERT_EQ(ports->size(), 1u) << c.what;
      EXPECT_EQ(ports->front().PublishedPort, *c.published) << c.what;
    } else {
      ASSERT_FALSE(ports.has_value()) << c.what;
      EXPECT_EQ(ports.error().message(), c.error);
    }
    // Holds for every case: the JSON route is tried with exactly these arguments, in the folder of
    // the Compose file and not in the test's own.
    auto first = docker.lastCall("--format json");
    ASSERT_TRUE(first.has_value()) << c.what;
    EXPECT_EQ(first->argv, (std::vector<std::string>{"compose", "-f", file, "config", "--format", "json"}));
    EXPECT_EQ(first->dir, dir.path() + "/deploy") << c.what;
  }
}

TEST(ComposePorts, LoaderKeepsSecretsOutAndHonoursAnEndedContext) {
  testing::FakeDocker docker;
  // An empty services object counts as success, so the loader stops after one command and the call
  // count below can be exact.
  docker.answer("--format json", R"({"services":{}})");
  // Set before the loader runs, because the environment is gathered during the call.
  ScopedEnv env{{"TOLVANE_SESSION_SECRET", "hidden"}};
  testing::TempDir dir;
  auto ports = loadProjectComposeServices(base::Context::background(), dir.path() + "/compose.yml");
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(docker.countCalls("."), 1);
  EXPECT_FALSE(docker.calls().front().hasEnv("TOLVANE_SESSION_SECRET"));

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  EXPECT_FALSE(loadProjectComposeServices(ctx, dir.path() + "/compose.yml").has_value());
  // Still 1: the ended context made the second load return before it started any command.
  EXPECT_EQ(docker.countCalls("."), 1);
}

}  // namespace
}  // namespace tolvane
