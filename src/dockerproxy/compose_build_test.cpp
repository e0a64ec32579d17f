// The Compose build route: the parser and rule check on their own, then the
// route end to end through a served proxy in front of the in-process
// engine, with `fake-docker` as the renderer and the builder and a sandbox
// double that runs the line unconfined.
#include "dockerproxy/compose_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "docker/compose_lock.h"
#include "dockerproxy/docker_proxy_test_support.h"
#include "base/exec/exec.h"
#include "sandbox/compose_command.h"
#include "sandbox/project_compose_script.h"
#include "sandbox/sandbox_test_support.h"
#include "support/fake_docker.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using testing::HttpResponse;

// The refusal expected where no sandbox double is installed: the render itself fails, so the text
// carries the render's prefix before the sandbox's reason.
constexpr const char* kUnsupportedRender =
    "Compose configuration could not be resolved: Project terminal requires an OS sandbox; this platform is "
    "unsupported";

// Failures come back as marked text instead of stopping the test, so a comparison with the
// expected message prints what the server really sent.
std::string messageOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  if (!v || !v->isObject()) return "<not JSON: " + r.body + ">";
  const json::Value* m = v->find("message");
  return m != nullptr && m->asString() ? std::string(*m->asString()) : "<no message>";
}

// The body the wrappers post: the directory, "docker", the arguments, each
// ended by NUL.
std::string requestBody(const std::string& dir, const std::vector<std::string>& args) {
  // The NULs are added with push_back because appending "\0" as a C string would add nothing. For
  // "/r" and {"compose", "up"} the body is four fields, /r, docker, compose and up, each with its
  // own NUL; the parser refuses a body whose last field lacks one.
  std::string body = dir;
  body.push_back('\0');
  body += "docker";
  body.push_back('\0');
  for (const auto& a : args) {
    body += a;
    body.push_back('\0');
  }
  return body;
}

// Splits on blanks and drops empty pieces, with no quoting. A table line therefore can't express
// an argument that is empty or holds a space; such a request needs its body spelled out.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (auto w : base::text::split(line, " ")) {
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

// ---- the parser --------------------------------------------------------------------

class ComposeBuildParseTest : public ::testing::Test {
 protected:
  // The two links cross the root's border in opposite directions: "out" lies inside and leads
  // outside, "into-sub" lies outside and leads inside. Resolved directories are later compared
  // with `root` as spelled here, so the setup relies on /tmp not being a link itself.
  ComposeBuildParseTest() {
    // A writable array, since mkdtemp replaces the X's in place and returns a pointer into the
    // same buffer.
    char tmpl[] = "/tmp/tolv-build-parse-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = dir + "/app";
    fs::create_directories(root + "/sub");
    fs::create_directories(dir + "/other");
    fs::create_symlink(dir + "/other", root + "/out");
    fs::create_symlink(root + "/sub", dir + "/into-sub");
  }
  ~ComposeBuildParseTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes links themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir, root;
};

// The expected result of an accepted request. A row names just the fields that differ from empty
// or false, and the loop compares all of them, so a field the parser sets unexpectedly fails the
// row too.
struct Parsed {
  std::string verb;
  std::vector<std::string> globalArgs, buildArgs, services;
  bool build = false, noBuild = false, withDependencies = false, removesVolumes = false;
};

TEST_F(ComposeBuildParseTest, ParsesTheWrappersRequest) {
  struct Case {
    std::string name;
    std::string body;  // "" means: the directory is the root and `line` follows
    std::string line;
    std::string error;
    Parsed want = {};
  };
  // The hand-made bodies pass explicit lengths because a plain C string would end at its first
  // NUL. The 16 bytes of "too few fields" give three fields with their NULs, one short of a verb;
  // the 22 bytes of "no closing NUL" stop after "web", before the literal's own terminator. "empty
  // body" is a single NUL, as an empty string here would select `line` instead. In the run rows,
  // parsing ends at the service name, which is why "--evil" is accepted as part of the container's
  // command.
  const std::vector<Case> cases = {
      // The frame.
      {"too few fields", root + std::string("\0docker\0compose\0", 16), "", "Invalid project Compose build request"},
      {"no closing NUL", root + std::string("\0docker\0compose\0up\0web", 22), "", "Invalid project Compose build request"},
      {"empty body", std::string("\0", 1), "", "Invalid project Compose build request"},
      {"directory missing", requestBody(root + "/nope", {"compose", "up"}), "", "Compose working directory is unavailable"},
      {"directory outside", requestBody(dir + "/other", {"compose", "up"}), "",
       "Compose working directory must stay within the assigned project"},
      {"link leading out", requestBody(root + "/out", {"compose", "up"}), "",
       "Compose working directory must stay within the assigned project"},
      {"dot segments leading out", requestBody(root + "/sub/../../other", {"compose", "up"}), "",
       "Compose working directory must stay within the assigned project"},
      {"not compose", requestBody(root, {"ps", "-a"}), "", "Only Docker Compose builds are supported here"},
      {"docker-compose spelled as the program", requestBody(root, {"docker-compose", "up"}), "",
       "Only Docker Compose builds are supported here"},
      // Global options and the verb.
      {"dry run is taken for the verb", "", "compose --dry-run up", "Unsupported project Compose operation"},
      {"no verb", "", "compose -f x.yml", "Unsupported project Compose operation"},
      {"unknown verb", "", "compose config", "Unsupported project Compose operation"},
      {"global option without its value", "", "compose -f", "Compose option -f requires a value"},
      {"global options kept with their values", "",
       "compose -f a.yml --profile=dev --all-resources -p shop --progress plain up web", "",
       {.verb = "up",
        .globalArgs = {"-f", "a.yml", "--profile=dev", "--all-resources", "-p", "shop", "--progress", "plain"},
        .buildArgs = {"build"},
        .services = {"web"},
        .withDependencies = true}},
      // up, create and run.
      {"up alone", "", "compose up", "", {.verb = "up", .buildArgs = {"build"}, .withDependencies = true}},
      {"up with value options and flags", "", "compose up -d -t 5 --scale web=2 --wait web api", "",
       {.verb = "up", .buildArgs = {"build"}, .services = {"web", "api"}, .withDependencies = true}},
      {"up --build", "", "compose up --build web", "",
       {.verb = "up", .buildArgs = {"build"}, .services = {"web"}, .build = true, .withDependencies = true}},
      {"build and no-build together", "", "compose up --build --no-build", "Compose --build and --no-build cannot be combined"},
      {"build=false beside no-build", "", "compose up --build=false --no-build", "",
       {.verb = "up", .buildArgs = {"build"}, .noBuild = true, .withDependencies = true}},
      {"boolean spellings", "", "compose up --build=True --no-build=F", "",
       {.verb = "up", .buildArgs = {"build"}, .build = true, .withDependencies = true}},
      {"a bad boolean", "", "compose up --build=yes", "Invalid boolean value for --build"},
      {"no-deps", "", "compose up --no-deps web", "",
       {.verb = "up", .buildArgs = {"build"}, .services = {"web"}}},
      {"no-deps=false", "", "compose create --no-deps=false", "",
       {.verb = "create", .buildArgs = {"build"}, .withDependencies = true}},
      {"unknown up option", "", "compose up --privileged", "Unsupported project Compose up option: --privileged"},
      {"unknown up option with a value", "", "compose up --foo=1", "Unsupported project Compose up option: --foo"},
      {"run-only option on up", "", "compose up --rm", "Unsupported project Compose option: --rm"},
      {"run-only option on create", "", "compose create -e A=1 web", "Unsupported project Compose option: -e"},
      {"up value option at the end", "", "compose up -t", "Compose option -t requires a value"},
      {"run keeps what follows the service", "", "compose run --rm -e A=1 web sh -c --evil", "",
       {.verb = "run", .buildArgs = {"build"}, .services = {"web"}, .withDependencies = true, .removesVolumes = true}},
      {"run --rm=false", "", "compose run --rm=false web", "",
       {.verb = "run", .buildArgs = {"build"}, .services = {"web"}, .withDependencies = true}},
      {"run without a service", "", "compose run --rm", "Compose run requires a service"},
      // build.
      {"build with its options", "", "compose build --no-cache --build-arg X=1 -m 1g --pull web", "",
       {.verb = "build",
        .buildArgs = {"build", "--no-cache", "--build-arg", "X=1", "-m", "1g", "--pull"},
        .services = {"web"},
        .build = true}},
      {"build with dependencies", "", "compose build --with-dependencies web", "",
       {.verb = "build", .buildArgs = {"build", "--with-dependencies"}, .services = {"web"}, .build = true,
        .withDependencies = true}},
      {"build --no-deps", "", "compose build --no-deps", "Unsupported project Compose build option: --no-deps"},
      {"build --build", "", "compose build --build", "Unsupported project Compose build option: --build"},
      {"build option without a value", "", "compose build --build-arg", "Compose option --build-arg requires a value"},
      // down and rm.
      {"down -v", "", "compose down -v", "", {.verb = "down", .removesVolumes = true}},
      {"down --volumes=false", "", "compose down --volumes=false", "", {.verb = "down"}},
      {"down --volumes=x", "", "compose down --volumes=x", "Invalid boolean value for --volumes"},
      {"rm -vf", "", "compose rm -vf", "", {.verb = "rm", .removesVolumes = true}},
      {"rm -fv", "", "compose rm -fv", "", {.verb = "rm"}},
      {"rm --volumesx", "", "compose rm --volumesx", "", {.verb = "rm"}},
      // Other verbs are not examined.
      {"ps with anything", "", "compose ps --whatever -v", "", {.verb = "ps"}},
      {"ls", "", "compose ls", "", {.verb = "ls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a body of their own are posted from the root, so each accepted row can expect
    // `dir` to equal `root` below.
    const std::string body = c.body.empty() ? requestBody(root, words(c.line)) : c.body;
    auto got = parseTerminalComposeBuild(body, root);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so error() is not read from a result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->dir, root);
    EXPECT_EQ(got->args[0], "docker");
    // The extra one is the "docker" that requestBody puts in front. "compose run --rm -e A=1 web
    // sh -c --evil" has nine words and yields ten arguments: the full command is kept even though
    // `services` holds just "web".
    EXPECT_EQ(got->args.size(), words(c.line).size() + 1);
    EXPECT_EQ(got->verb, c.want.verb);
    EXPECT_EQ(got->globalArgs, c.want.globalArgs);
    EXPECT_EQ(got->buildArgs, c.want.buildArgs);
    EXPECT_EQ(got->services, c.want.services);
    EXPECT_EQ(got->build, c.want.build);
    EXPECT_EQ(got->noBuild, c.want.noBuild);
    EXPECT_EQ(got->withDependencies, c.want.withDependencies);
    EXPECT_EQ(got->removesVolumes, c.want.removesVolumes);
  }

  // The directory is taken with its links resolved; a root that does not
  // resolve is refused first.
  auto viaLink = parseTerminalComposeBuild(requestBody(dir + "/into-sub", {"compose", "up"}), root);
  // "into-sub" sits beside the root, so comparing the path as sent would refuse it. It passes
  // because containment is decided on the resolved path, the same rule that refuses "link leading
  // out" in the table.
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().message();
  EXPECT_EQ(viaLink->dir, root + "/sub");
  auto noRoot = parseTerminalComposeBuild(requestBody(root, {"compose", "up"}), dir + "/gone");
  ASSERT_FALSE(noRoot.has_value());
  EXPECT_EQ(noRoot.error().message(), "Assigned project directory is unavailable");
}

TEST(ComposeBuildRules, ShellJoinAndTheComposeCommandRules) {
  // Each word is wrapped in single quotes. A quote inside a word closes the quoting, adds an
  // escaped quote and opens it again, so it's becomes 'it'\''s'. An empty word still yields '' and
  // so keeps its place in the command.
  EXPECT_EQ(shellJoin({}), "");
  EXPECT_EQ(shellJoin({"docker", "a b", "it's", ""}), "'docker' 'a b' 'it'\\''s' ''");

  // The access "write" matters: with "full" the rules would not be consulted at all.
  User proto;
  proto.Username = "alice";
  proto.Role = "developer";
  proto.Enabled = true;
  proto.TerminalAccess = "write";
  struct Case {
    std::string name;
    // nullopt and an empty list differ. nullopt leaves the global list in force, while an empty
    // allow list replaces it and permits nothing.
    std::optional<std::vector<std::string>> allow, deny;
    std::string access;
    std::string line;
    bool allowed;
  };
  using L = std::vector<std::string>;
  // Matching is by whole words from the start. "docker compose up" covers "docker compose up -d",
  // but not "docker compose -f x.yml up", whose third word is "-f". "sudo -u root docker compose"
  // is reduced to "docker compose" and matches. A rule that can't be used, such as one with an
  // open quote or sudo to another user, is dropped and does not widen access: with nothing else
  // matching, the command is refused.
  const std::vector<Case> cases = {
      {"global rules allow docker", std::nullopt, std::nullopt, "write", "docker compose up web", true},
      {"a compose verb rule", L{"docker compose up"}, std::nullopt, "write", "docker compose up -d", true},
      {"another verb", L{"docker compose up"}, std::nullopt, "write", "docker compose down", false},
      {"docker-compose rule", L{"docker-compose build"}, std::nullopt, "write", "docker compose build web", true},
      {"sudo rule", L{"sudo -u root docker compose"}, std::nullopt, "write", "docker compose down", true},
      {"sudo for another user is dropped", L{"sudo -u bob docker"}, std::nullopt, "write", "docker compose up", false},
      {"an unsplittable rule is dropped", L{"docker 'compose", "ls"}, std::nullopt, "write", "docker compose up", false},
      {"global options are words too", L{"docker compose up"}, std::nullopt, "write", "docker compose -f x.yml up",
       false},
      {"empty allow list", L{}, std::nullopt, "write", "docker compose up", false},
      {"deny rule", std::nullopt, L{"docker-compose down"}, "write", "docker compose down -v", false},
      {"deny rule for another verb", std::nullopt, L{"docker compose down"}, "write", "docker compose up", true},
      {"full access", L{}, L{"docker"}, "full", "docker compose down", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so no lists carry over from the row before.
    User u = proto;
    u.TerminalCmdAllow = c.allow;
    u.TerminalCmdDeny = c.deny;
    u.TerminalAccess = c.access;
    EXPECT_EQ(projectComposeCLIAllowed(words(c.line), u), c.allowed);
  }
}

TEST(ComposeBuildSelection, FollowsDependenciesAndProfiles) {
  // Two chains: web needs api, which needs db, and debug needs tools. The second crosses profiles,
  // as debug belongs to "dev" and tools to "ops".
  auto services = json::parse(R"({
    "web": {"depends_on": {"api": {}}},
    "api": {"depends_on": {"db": {"condition": "service_healthy"}}},
    "db": {},
    "debug": {"profiles": ["dev"], "depends_on": {"tools": {}}},
    "tools": {"profiles": ["ops"]},
    "admin": {"profiles": ["ops"]}
  })");
  ASSERT_TRUE(services.has_value());
  struct Case {
    std::string name;
    std::vector<std::string> globalArgs, named;
    bool withDependencies;
    std::set<std::string> want;
  };
  // With "dev" active, the three services without profiles and debug are selected, and tools
  // follows as debug's dependency although its own profile "ops" is inactive. Without dependencies
  // tools stays out. Naming a service skips the profile choice entirely: "web" alone gives web,
  // and with dependencies also api and db.
  const std::vector<Case> cases = {
      {"named with dependencies", {}, {"web"}, true, {"web", "api", "db"}},
      {"named alone", {}, {"web"}, false, {"web"}},
      {"named twice", {}, {"api", "db"}, true, {"api", "db"}},
      {"no profile active", {}, {}, true, {"web", "api", "db"}},
      {"a profile", {"--profile", "dev"}, {}, true, {"web", "api", "db", "debug", "tools"}},
      {"a profile without dependencies", {"--profile=dev"}, {}, false, {"web", "api", "db", "debug"}},
      {"every profile", {"--profile", "*"}, {}, false, {"web", "api", "db", "debug", "tools", "admin"}},
      {"an unknown profile", {"--profile", "x"}, {}, true, {"web", "api", "db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminalComposeBuildRequest req;
    req.globalArgs = c.globalArgs;
    req.services = c.named;
    req.withDependencies = c.withDependencies;
    EXPECT_EQ(terminalComposeBuildServices(*services, req), c.want);
  }
}

// ---- the route ---------------------------------------------------------------------

// The sandbox double for the route: the line's docker (the render's
// "docker", the build's "'docker'") becomes `docker`.
class BuildSandbox : public sandbox_testing::PassThroughSandbox {
 public:
  explicit BuildSandbox(std::string docker) : docker_(std::move(docker)) {}
  // Ignores the directories, the access flags and the runtime, and changes just the program word.
  // The "; " in front and the blank behind make the match a command of its own, not an argument or
  // a longer name. The first match is replaced and the search ends; a line with neither form runs
  // unchanged. The path goes in unquoted, so it must hold no blanks or shell characters.
  base::Result<SandboxInvocation> invocation(const std::string&, const std::string&, const std::string& line, bool,
                                             bool, const projectTerminalRuntime*) const override {
    std::string run = line;
    for (std::string_view word : {"; 'docker' ", "; docker "}) {
      if (const auto at = run.find(word); at != std::string::npos) {
        run.replace(at, word.size(), "; " + docker_ + " ");
        break;
      }
    }
    return SandboxInvocation{"/bin/sh", {"-c", run}};
  }

 private:
  std::string docker_;
};

// Each service covers one reason to build or not. web and worker share an image, so the pull
// policy alone sets them apart; job names no image, so its image name has to come from the project
// "shop". ROOT is a placeholder that renders() fills in, since the root's path is known only at
// run time.
constexpr const char* kModel = R"({"name":"shop","services":{
  "web":{"image":"nginx:1.25","build":{"context":"ROOT"},"depends_on":{"api":{}}},
  "api":{"image":"shop/api:dev","build":{"context":"ROOT/api"}},
  "worker":{"image":"nginx:1.25","pull_policy":"build","build":{"context":"ROOT","labels":{"team":"core"}}},
  "job":{"build":{"context":"ROOT/job"},"profiles":["batch"]},
  "cache":{"image":"redis:7"}
}})";

class ComposeBuildRouteTest : public ::testing::Test {
 public:
  ComposeBuildRouteTest() {
    // The build's docker: shows what it sees of its runtime, reaches the
    // engine through the private socket, then is the fake client.
    probe = rig.dir + "/probe.txt";
    // The probe's path is written into the script's text, so `probe` must be set before the script
    // is made.
    script = rig.dir + "/build-docker";
    // The blanks around $* let the pattern match "build" as a whole word anywhere in the command,
    // so the render, a "config" command, leaves no probe file. The final exec hands standard input
    // and the exit status straight to the fake client, which is how the model and a failing status
    // get through. The stream is a temporary, closed at the end of the statement: the script is
    // complete before anything runs it.
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \" $* \" in *\" build \"*)\n"
                             "  sock=\"${DOCKER_HOST#unix://}\"\n"
                             "  { echo \"host=$DOCKER_HOST\"\n"
                             "    echo \"info=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket \"$sock\" "
                             "'http://docker/info?from=build')\"\n"
                             "    stat -c '%a %n' \"${sock%/docker.sock}/state\" \"$sock\" \"$DOCKER_CONFIG/config.json\"\n"
                             "    cat \"$DOCKER_CONFIG/config.json\"; echo\n"
                             "  } > '"
                          << probe
                          << "'\n"
                             ";;\n"
                             "esac\n"
                             "exec '"
                          << testing::FakeDocker::binDir() << "/docker' \"$@\"\n";
    // A file made by ofstream has no execute permission, and the sandbox line runs the script
    // directly by its path.
    fs::permissions(script, fs::perms::owner_all);
    sandbox_internal::installProjectSandboxEngine(std::make_shared<BuildSandbox>(script));
    rig.serve();
  }
  // The installed engine outlives the fixture object, so it is taken out again.
  // ThisBuildRefusesAtTheConfinedRender expects to run without a double.
  ~ComposeBuildRouteTest() override { sandbox_internal::installProjectSandboxEngine(nullptr); }

  // The render answers `model`, its build contexts ("ROOT") in the root as
  // Compose prints them.
  void renders(std::string model) {
    // The search resumes behind the inserted path, so a root whose own name contains "ROOT" is not
    // replaced again, which would never end.
    for (auto at = model.find("ROOT"); at != std::string::npos; at = model.find("ROOT", at + rig.root.size())) {
      model.replace(at, 4, rig.root);
    }
    // Adds a rule to those the fake client already has. Tests that want another model or a failing
    // render clear the rules first.
    docker.on({.pattern = "config --format json", .stdoutText = model});
  }
  HttpResponse post(const std::string& line, const std::string& dir = "") {
    // Sent with an API version in front, while other calls in these tests leave it out; both forms
    // reach the route.
    return rig.call("POST", "/v1.45/tolvane/compose-build", requestBody(dir.empty() ? rig.root : dir, words(line)));
  }
  // The model the build read on standard input.
  json::Value builtModel() {
    // Gives an empty value when no build ran or its input was not JSON, so callers have to check
    // what they look up in it.
    auto call = docker.lastCall(" build");
    if (!call) return json::Value();
    auto v = json::parse(call->stdinData);
    return v ? *v : json::Value();
  }

  // `docker` is declared before `rig` and so is destroyed after it: the fake client is in place
  // for as long as the proxy exists.
  testing::FakeDocker docker;
  ProxyRig rig;
  std::string probe, script;
};

TEST_F(ComposeBuildRouteTest, RefusalsAndAnswersWithoutABuild) {
  struct Case {
    std::string name;
    std::string line;
    int status;
    std::string message;  // "" for 204
    // Runs after the shared reset, so a row can drop the standard render rule or change the user
    // before the request is sent.
    std::function<void(ComposeBuildRouteTest&)> setUp = {};
  };
  // The rows also show the order of the checks. With --no-build the unknown service "nosuch"
  // passes, so that check belongs to building alone. "down" never builds, yet it is held to the
  // volume capability. "up --no-deps web" answers 204 because web's image exists and api, which
  // lacks one, is left out. The last row passes the Compose rules, as "docker build" is no prefix
  // of "docker compose up", and is then stopped by a separate check on building.
  const std::vector<Case> cases = {
      {"no-build skips the service check", "compose up --no-build nosuch", 204, ""},
      {"a verb that never builds", "compose ps", 204, ""},
      {"every selected image exists", "compose up --no-deps web", 204, ""},
      {"an unknown service", "compose up nosuch", 400, "No such Compose service: nosuch"},
      {"a parse error", "compose --dry-run up", 403, "Unsupported project Compose operation"},
      {"the command rules", "compose up", 403, "Compose is not permitted by this user's command rules",
       [](ComposeBuildRouteTest& t) {
         auto u = t.rig.projectUser();
         u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
         t.rig.setUser(u);
       }},
      {"volume removal without the capability", "compose down -v", 403,
       "Removing Docker volume data requires the Volume Removal capability"},
      {"run --rm without the capability", "compose run --rm web sh", 403,
       "Removing Docker volume data requires the Volume Removal capability"},
      {"a render failure", "compose up", 403, "Compose configuration could not be resolved: exit status 1: bad file",
       [](ComposeBuildRouteTest& t) {
         t.docker.clearRules();
         t.docker.on({.pattern = "config --format json", .stderrText = "bad file", .exitCode = 1});
       }},
      {"the security policy", "compose up", 403, "Docker Privileged requires admin host access (service \"web\")",
       [](ComposeBuildRouteTest& t) {
         t.docker.clearRules();
         t.renders(R"({"services":{"web":{"image":"nginx","privileged":true}}})");
       }},
      {"docker build not permitted", "compose up --build web", 403,
       "Docker builds are not permitted by this user's command rules",
       [](ComposeBuildRouteTest& t) {
         auto u = t.rig.projectUser();
         u.TerminalCmdDeny = std::vector<std::string>{"docker build"};
         t.rig.setUser(u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous row changed: rules, recorded calls and the user. The rules must go
    // before renders() adds the standard one, and the row's own setUp comes last.
    docker.clearRules();
    docker.clearCalls();
    rig.setUser(rig.projectUser());
    renders(kModel);
    if (c.setUp) c.setUp(*this);
    auto r = post(c.line);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(messageOf(r), c.message);
    }
    // Holds for refusals and 204 answers alike: neither may start a build.
    EXPECT_EQ(docker.countCalls(" build"), 0);
  }

  // A body over the cap.
  auto big = rig.call("POST", "/tolvane/compose-build", std::string(kComposeBuildBodyLimit + 1, 'x'));
  // The body is 65537 bytes of 'x' without a NUL. The parser would call it an invalid request, so
  // the message about size shows that the limit is checked first.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(messageOf(big), "Project Compose build request is too large");

  // The render ran in the request's directory with the global options.
  docker.clearRules();
  docker.clearCalls();
  renders(kModel);
  // The directory must exist before the request, because the parser resolves it and refuses one it
  // can't find.
  fs::create_directories(rig.root + "/deploy");
  EXPECT_EQ(post("compose -f a.yml --profile ops ps", rig.root + "/deploy").status, 204);
  auto render = docker.lastCall("config");
  ASSERT_TRUE(render);
  // The user's verb "ps" is replaced by "config --format json", while the global options stay in
  // front, so the model is rendered from the same files and profiles the user chose.
  EXPECT_EQ(render->line(), "compose -f a.yml --profile ops config --format json");
  EXPECT_EQ(render->dir, rig.root + "/deploy");

  // Whatever the verb, the validated model is kept for the proxy's later
  // checks: its images may now be pulled.
  EXPECT_EQ(rig.call("POST", "/images/create?fromImage=redis&tag=7").status, 200);
}

TEST_F(ComposeBuildRouteTest, BuildsWhatIsMissingWithTheProjectLabel) {
  renders(kModel);
  docker.on({.pattern = " build ", .stdoutText = "Building api\nregistry password=hunter2\n"});
  auto r = post("compose up");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, redactComposeTerminalOutput("Building api\nregistry password=hunter2\n"));
  // The expected body above comes from the redaction function itself. These two checks make sure
  // that the function really removed the password and left its marker.
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  EXPECT_NE(r.body.find("[redacted]"), std::string::npos);

  // api lacks its image, worker always builds; web's image exists; job has
  // an inactive profile and cache no build.
  auto call = docker.lastCall(" build ");
  ASSERT_TRUE(call);
  // The service names follow the options in sorted order, whatever their order in the model. The
  // project name "shop" is taken from the model and passed with -p.
  EXPECT_EQ(call->line(), "compose -f - --project-directory " + rig.root + " -p shop build api worker");
  EXPECT_EQ(call->dir, rig.root);
  json::Value model = builtModel();
  const json::Value* services = model.find("services");
  ASSERT_NE(services, nullptr);
  auto label = [&](const char* service, const char* key) -> std::string {
    const json::Value* s = services->find(service);
    const json::Value* b = s != nullptr ? s->find("build") : nullptr;
    const json::Value* l = b != nullptr ? b->find("labels") : nullptr;
    const json::Value* v = l != nullptr ? l->find(key) : nullptr;
    return v != nullptr && v->asString() ? std::string(*v->asString()) : "<none>";
  };
  // web carries the label although its image exists and it isn't built here: the label goes to the
  // selected services with a build section. job is outside the selection and gets none, worker
  // keeps its own "team" label beside the new one, and cache does not gain a build section.
  for (const char* s : {"web", "api", "worker"}) EXPECT_EQ(label(s, std::string(kProjectRootLabel).c_str()), rig.root) << s;
  EXPECT_EQ(label("worker", "team"), "core");
  EXPECT_EQ(label("job", std::string(kProjectRootLabel).c_str()), "<none>");
  EXPECT_EQ(services->find("cache")->find("build"), nullptr);

  // The build's client saw its private runtime, and its socket reached the
  // engine unfiltered (the filtering proxy refuses /info).
  std::ifstream in(probe);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string host = call->env["DOCKER_HOST"];
  ASSERT_TRUE(host.starts_with("unix:///tmp/tolv-build-") && host.ends_with("/docker.sock")) << host;
  const std::string tools = host.substr(7, host.size() - 7 - 12);
  EXPECT_EQ(call->env["DOCKER_CONFIG"], tools);
  // The probe's lines in the order the script printed them. Modes 700 and 600 leave the state
  // directory, the socket and the client configuration to their owner alone.
  EXPECT_EQ(seen,
            "host=" + host + "\ninfo=200\n700 " + tools + "/state\n600 " + tools + "/docker.sock\n600 " + tools +
                "/config.json\n"
                R"({"auths":{"https://index.docker.io/v1/":{}},"cliPluginsExtraDirs":["/usr/libexec/docker/cli-plugins","/usr/local/lib/docker/cli-plugins","/usr/lib/docker/cli-plugins"]})"
                "\n");
  // The query "from=build" tells the build's own request apart from the plain /info sent next,
  // which the proxy refuses.
  EXPECT_TRUE(rig.reached("GET", "/info?from=build"));
  EXPECT_EQ(rig.call("GET", "/info").status, 403);
  EXPECT_FALSE(fs::exists(tools));

  struct Case {
    std::string name, line, built;
  };
  // `built` is what must follow " -p shop " in the build command. "up web" selects web and api,
  // but web's image exists, so api alone is built; with --build web is built regardless.
  // "--profile=*" adds job to api and worker. For run, "sh -c true" belongs to the container and
  // does not reach the build.
  const std::vector<Case> cases = {
      {"--build rebuilds what is selected", "compose up --build --no-deps web", "build web"},
      {"dependencies of a named service", "compose up web", "build api"},
      {"an image named after the project", "compose --profile batch up job", "build job"},
      {"every profile", "compose --profile=* up", "build api job worker"},
      {"build verb with its options", "compose build --no-cache web", "build --no-cache web"},
      {"run builds its service", "compose run api sh -c true", "build api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the calls are cleared. The render and build rules set at the top of the test stay in
    // force, so every row builds successfully from the same model.
    docker.clearCalls();
    auto got = post(c.line);
    EXPECT_EQ(got.status, 200) << got.body;
    auto built = docker.lastCall(" build");
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->line().ends_with(" -p shop " + c.built)) << built->line();
    EXPECT_FALSE(fs::exists(built->env["DOCKER_HOST"].substr(7))) << c.name;
  }
}

TEST_F(ComposeBuildRouteTest, FailedAndConcurrentBuilds) {
  renders(kModel);
  // Output goes to both streams, with the secret on standard error, so the checks below cover the
  // merging of the two as well as the redaction.
  docker.on({.pattern = " build ", .stdoutText = "step 1\n", .stderrText = "failed: token=abc123\n", .exitCode = 1});
  auto failed = post("compose up");
  ASSERT_EQ(failed.status, 422) << failed.body;
  EXPECT_EQ(failed.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The reason stands on a line of its own after the build's output. The status 422 is already a
  // complete answer, so the text has to carry the exit status.
  EXPECT_TRUE(failed.body.ends_with("\nProject image build failed: exit status 1\n")) << failed.body;
  EXPECT_EQ(failed.body.find("abc123"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("step 1"), std::string::npos) << failed.body;
  auto call = docker.lastCall(" build ");
  ASSERT_TRUE(call);
  const std::string socket = call->env["DOCKER_HOST"].substr(7);
  EXPECT_TRUE(socket.starts_with("/tmp/tolv-build-")) << socket;
  // The runtime directory is removed after a failed build too, not just after a successful one.
  EXPECT_FALSE(fs::exists(base::path::dir(socket)));

  // A build of the project already running (its lock held): refused, not
  // queued, and nothing runs.
  const std::string key = "terminal-build:" + rig.root;
  // The test plays the running build by holding the lock itself, so the key has to be put together
  // exactly as the route does it. Getting it here also shows that the failed build above gave it
  // back.
  ASSERT_TRUE(tryAcquireComposeLock(key));
  docker.clearCalls();
  auto busy = post("compose up");
  // Released before the checks, since the posts at the end of the test need the lock.
  releaseComposeLock(key);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(messageOf(busy), "A project build is already running; wait for it to finish");
  EXPECT_EQ(docker.countCalls(" build"), 0);

  // The lock is given back after every build.
  docker.clearRules();
  // Clearing the rules drops the failing build. Two posts in a row then have to succeed: a lock
  // left behind by the first would turn the second into a 409. The second still has work to do,
  // because worker is built on every "up".
  renders(kModel);
  EXPECT_EQ(post("compose up").status, 200);
  EXPECT_EQ(post("compose up").status, 200);
}

TEST_F(ComposeBuildRouteTest, TheTerminalsWrapperPostsHereFirst) {
  renders(kModel);
  // The text has no newline at its end, yet the wrapper's expected output does: one is added on
  // the way to the terminal.
  docker.on({.pattern = " build ", .stdoutText = "built api"});
  const std::string wrapper = rig.dir + "/wrapper-docker";
  std::ofstream(wrapper) << projectComposeScript(testing::FakeDocker::binDir() + "/docker", "docker");
  fs::permissions(wrapper, fs::perms::owner_all);
  // Runs the generated wrapper as a terminal would, in the project root and with DOCKER_HOST
  // naming the served proxy's socket.
  auto run = [&](std::vector<std::string> args) {
    return test::runClient({.path = wrapper,
                            .args = std::move(args),
                            .env = std::vector<std::string>{"DOCKER_HOST=unix://" + rig.socket, "PATH=/usr/bin:/bin"},
                            .dir = rig.root});
  };
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
    std::string clientRan;  // the real client's arguments; "" when it must not run
  };
  // "build" ends with the route's answer, since the work is already done. "up" goes on to the real
  // client with --no-build appended, so the client can't start a build of its own. A refusal
  // prints the proxy's message, exits with 1 and starts no client.
  const std::vector<Case> cases = {
      {{"compose", "build", "api"}, 0, "built api\n", ""},
      {{"compose", "up", "-d", "api"}, 0, "built api\n", "compose up -d api --no-build"},
      {{"compose", "--dry-run", "up"}, 1, "Unsupported project Compose operation", ""},
      {{"compose", "up", "nosuch"}, 1, "No such Compose service: nosuch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    docker.clearCalls();
    auto [code, output] = run(c.args);
    EXPECT_EQ(code, c.exitCode) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    // Anchored at the start because the fake client also serves the render and the build. Their
    // commands begin "compose config" and "compose -f -", so just the wrapper's own run can match.
    auto client = docker.lastCall("^compose up");
    if (c.clientRan.empty()) {
      EXPECT_FALSE(client.has_value()) << client->line();
    } else {
      ASSERT_TRUE(client.has_value());
      EXPECT_EQ(client->line(), c.clientRan);
    }
  }
}

// Leaves out the sandbox double on purpose. The render has to be confined, so without a usable
// sandbox the request is refused instead of running unconfined.
TEST(ComposeBuildPlatform, ThisBuildRefusesAtTheConfinedRender) {
  testing::FakeDocker docker;
  ProxyRig rig;
  rig.serve();
  auto r = rig.call("POST", "/tolvane/compose-build", requestBody(rig.root, {"compose", "up", "--build"}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(messageOf(r), kUnsupportedRender);
  // The pattern "." matches every command line, so this shows that no client was started at all,
  // not even for the render.
  EXPECT_EQ(docker.countCalls("."), 0);
}

}  // namespace
}  // namespace tolvane::test
