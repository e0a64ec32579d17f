// GET /api/docker/project-services and PUT /api/docker/project-auto-start
// through the console's route table and guards, with Compose answered by
// the fake-docker program.
#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "app/admin_api_test_support.h"
#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "docker/compose_inspection.h"
#include "server/server_test_support.h"
#include "support/fake_docker.h"

namespace tolvane::test {
namespace {

using base::json::Value;

// The fixture seeds two projects that clash on purpose: shop's web and blog's app both publish
// host port 8080, while shop's db publishes 5432 alone. Compose never runs; its rendered
// configuration is whatever `docker` has been told to print.
class ProjectServicesAPITest : public AdminAPITest {
 protected:
  // The base fixture provides the store, the managed root and the console, so nothing here may run
  // once it has skipped or failed.
  void SetUp() override {
    AdminAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The configuration cache is not a member of the fixture and outlives each test, so it is
    // emptied on the way in and again in TearDown. A reading left over from another test could
    // otherwise answer for these folders.
    clearComposeConfigCache();
    shopID = project("shop", R"({"services":{"web":{"ports":[{"target":80,"published":"8080"}]},)"
                             R"("db":{"ports":[{"target":5432,"published":"5432","host_ip":"127.0.0.1"}]}}})");
    blogID = project("blog", R"({"services":{"app":{"ports":[{"target":3000,"published":"8080"}]}}})");
    // Projects created straight through the store are unknown to the path check until the user
    // snapshot is reloaded. Tests that add a project later repeat this step.
    ASSERT_TRUE(reloadUsersFromStore().has_value());
  }
  void TearDown() override {
    clearComposeConfigCache();
    AdminAPITest::TearDown();
  }

  // A project folder with a Compose file whose rendered configuration is
  // `json` ("" for a folder without one).
  int64_t project(const std::string& name, const std::string& json) {
    // The file on disk declares no services at all, so ports that show up in a reply must come
    // from the fake's `json`. The rule's pattern ends in the folder name, which keeps the
    // projects' answers apart.
    const std::string dir = managedRoot.path() + "/" + name;
    EXPECT_TRUE(base::fsx::mkdirAll(dir).has_value());
    if (!json.empty()) {
      managedRoot.write(name + "/compose.yml", "services: {}\n");
      docker.on({.pattern = "^compose -f .*/" + name + "/compose.yml config --format json$", .stdoutText = json});
    }
    // A failed insert is recorded as a test failure and gives id 0, and the test goes on.
    auto id = store->CreateProject(ctx, RepositoryConfig{"", "main", dir, name, {}});
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  std::string dir(const std::string& name) const { return managedRoot.path() + "/" + name; }
  // The path goes into the query as it is, so a caller that wants blanks in it writes them as %20.
  Reply services(const std::string& path, const std::string& cookie = {}) {
    return call("GET", "/api/docker/project-services?project_root_path=" + path, {}, cookie);
  }
  // A developer with Docker `level` on the shop and read on the blog.
  std::string developer(const std::string& level) {
    // The reload comes after the account is stored and before the requests, because permissions
    // are judged from the snapshot. The login name is fixed, and the tests here call this at most
    // once each.
    UserWrite u = account("dev");
    u.TerminalAccess = "write";
    u.ProjectIDs = {shopID, blogID};
    u.ProjectPermissions = {ProjectPermissions{shopID, "read", "read", "none", level},
                            ProjectPermissions{blogID, "read", "read", "none", "read"}};
    createUser(u);
    EXPECT_TRUE(reloadUsersFromStore().has_value());
    return cookieOf(createSession("dev"));
  }

  testing::FakeDocker docker;
  int64_t shopID = 0, blogID = 0;
};

// A conflict is keyed by protocol and published port, not by container port: blog maps 8080 to
// 3000 and shop maps it to 80, yet they form one entry with two uses. Port 5432 has a single user
// and so gives no entry.
TEST_P(ProjectServicesAPITest, PortsConflictsAndTheSupervisorsView) {
  auto r = services(dir("shop"));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Encoding the parsed reply puts the members in alphabetical order, so this pins the values
  // only; the raw text is searched below for the order on the wire. The runtime block says
  // service_count 0 beside two listed services: it is the supervisor's view, not a count of the
  // port list.
  EXPECT_EQ(base::json::encode(r.data()),
            R"({"compose_file":"compose.yml",)"
            R"("conflict_scan_complete":true,)"
            R"("port_conflicts":[{"protocol":"tcp","published_port":8080,"uses":[)"
            R"({"compose_file":"compose.yml","project_name":"blog","service_name":"app","target_port":3000},)"
            R"({"compose_file":"compose.yml","project_name":"shop","service_name":"web","target_port":80}]}],)"
            R"("runtime":{"auto_start":false,"consecutive_failures":0,"manual_intervention":false,"recovery_attempts":0,)"
            R"("recovery_level":0,"recovery_mode":"start_and_restart","running_services":0,"service_count":0,)"
            R"("state":"checking"},)"
            R"("services":[{"host_ip":"127.0.0.1","protocol":"tcp","published_port":5432,"service_name":"db",)"
            R"("target_port":5432},{"protocol":"tcp","published_port":8080,"service_name":"web","target_port":80}]})")
      << r.raw;
  // The reply's own member order is the record's.
  EXPECT_NE(r.raw.find(R"("data":{"compose_file":"compose.yml","services":[{"service_name":"db",)"),
            std::string::npos)
      << r.raw;

  // The blog's configuration cannot be read any more: still listed, the
  // scan marked incomplete.
  clearComposeConfigCache();
  // Dropping the rules also removes the ones from SetUp, so shop needs its answer again.
  docker.clearRules();
  docker.on({.pattern = "shop/compose.yml config --format json$",
             .stdoutText = R"({"services":{"web":{"ports":[{"target":80,"published":"8080"}]}}})"});
  // A failing Compose is not enough to make the blog unreadable, since the file itself is parsed
  // as a fallback. Both the exit code and the broken YAML below are needed.
  docker.on({.pattern = "blog/compose.yml", .exitCode = 1});
  managedRoot.write("blog/compose.yml", "services: [\n");
  r = services(dir("shop"));
  ASSERT_EQ(r.status, 200) << r.raw;
  // asBool() gives an optional, so a member that is not a boolean would fail here too instead of
  // passing as false.
  EXPECT_EQ(r.data().find("conflict_scan_complete")->asBool(), false);
  // Shop still publishes 8080, but with the blog unread there is no second user to report. An
  // empty list therefore means "no conflict" only while the scan flag is true.
  EXPECT_EQ(r.data().find("port_conflicts")->size(), 0u);
}

TEST_P(ProjectServicesAPITest, Refusals) {
  // A folder without a Compose file is an ordinary answer, not an error: 200, empty lists, a
  // complete scan and the state "not_configured".
  const int64_t bareID = project("bare", "");
  (void)bareID;
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  auto bare = services(dir("bare"));
  ASSERT_EQ(bare.status, 200) << bare.raw;
  EXPECT_EQ(bare.data().find("compose_file")->asString(), "");
  EXPECT_EQ(bare.data().find("services")->size(), 0u);
  EXPECT_EQ(bare.data().find("port_conflicts")->size(), 0u);
  EXPECT_EQ(bare.data().find("conflict_scan_complete")->asBool(), true);
  EXPECT_EQ(bare.data().find("runtime")->find("state")->asString(), "not_configured");

  // Blanks around the path are trimmed here.
  EXPECT_EQ(services("%20" + dir("shop") + "%20").status, 200);
  // An empty cookie stands for the administrator's session, so even that account is held to the
  // registered project paths.
  auto outside = services("/etc");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.text("error"), "Project path is not allowed for this user");

  // One session is refused for the shop and served for the blog, which shows that the Docker level
  // is looked up per project.
  const std::string dev = developer("none");
  auto none = services(dir("shop"), dev);
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.text("error"), "Docker access is not enabled for this project");
  EXPECT_EQ(services(dir("blog"), dev).status, 200);

  // A configuration that neither Compose nor the YAML parser can read.
  docker.clearRules();
  // The cache is not cleared this time although the blog was read successfully just before, so the
  // 422 also shows that the earlier reading is not reused once the file has changed.
  docker.on({.pattern = "blog/compose.yml", .exitCode = 1});
  managedRoot.write("blog/compose.yml", "services: [\n");
  // The capture must exist before the request. The reply stays general, and the log line tells
  // which detectors were tried and failed.
  LogCapture log;
  auto unreadable = services(dir("blog"));
  EXPECT_EQ(unreadable.status, 422);
  EXPECT_EQ(unreadable.text("error"), "Unable to read service ports. Check the project's Compose configuration.");
  ASSERT_FALSE(log.lines.empty());
  bool logged = false;
  for (const auto& l : log.lines) {
    logged = logged || l == "compose services: unable to inspect \"compose.yml\": Compose service detection failed "
                            "(json=true, yaml=true, legacy=true, file=false)";
  }
  EXPECT_TRUE(logged);

  // A project folder that is not a folder.
  managedRoot.write("filep.txt", "x");
  // The store accepts a project whose path is a plain file; the mistake surfaces only when the
  // folder is inspected.
  ASSERT_TRUE(store->CreateProject(ctx, RepositoryConfig{"", "main", dir("filep.txt"), "filep", {}}).has_value());
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  auto notDir = services(dir("filep.txt"));
  EXPECT_EQ(notDir.status, 422);
  EXPECT_EQ(notDir.text("error"), "Unable to inspect the project's Compose file");

  // The store cannot give the project's policy.
  exec("ALTER TABLE projects RENAME TO projects_gone");
  // The snapshot is deliberately not reloaded after the rename. The path check still passes from
  // memory, and the request gets as far as the policy query, which then fails.
  auto lost = services(dir("blog"));
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.text("error"), "Unable to load the project recovery policy");
  exec("ALTER TABLE projects_gone RENAME TO projects");
}

TEST_P(ProjectServicesAPITest, AProjectOutsideTheStoreStillAnswers) {
  const std::string loose = managedRoot.path() + "/loose";
  ASSERT_TRUE(base::fsx::mkdirAll(loose).has_value());
  // The project is added to a local copy of the snapshot and published from there. Reloading from
  // the store afterwards would drop it again, as it has no row.
  auto users = getUsersSnapshot();
  std::vector<User> list;
  for (auto& [name, user] : users) {
    if (name == "root") user.Repositories.push_back(RepositoryConfig{"", "main", loose, "loose", {}});
    list.push_back(user);
  }
  replaceUserSnapshot(list);
  auto r = services(loose);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data().find("runtime")->find("state")->asString(), "not_configured");
  auto put = call("PUT", "/api/docker/project-auto-start",
                  R"({"project_root_path":)" + base::json::encode(loose) + R"(,"enabled":true})");
  // Reading can fall back to "not_configured", but the switch has no project row to be saved in
  // and is refused.
  EXPECT_EQ(put.status, 422);
  EXPECT_EQ(put.text("error"), "Project is not backed by the project database");
}

TEST_P(ProjectServicesAPITest, AutoStartSwitch) {
  // `more` is pasted in unencoded before the closing brace, so a case can omit `enabled`, send
  // null or add a member: "/p" with ",\"enabled\":true" gives
  // {"project_root_path":"/p","enabled":true}.
  auto body = [](const std::string& path, const std::string& more) {
    return "{\"project_root_path\":" + base::json::encode(path) + more + "}";
  };
  auto on = call("PUT", "/api/docker/project-auto-start", body(dir("shop"), ",\"enabled\":true"));
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.text("message"), "Automatic Compose start/restart enabled for shop");
  EXPECT_EQ(on.data().find("auto_start")->asBool(), true);
  EXPECT_EQ(on.data().find("state")->asString(), "checking");
  auto stored = store->GetProject(ctx, shopID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->ComposeAutoStart);

  // The switch is turned off before the refusals, most of which ask for true. Had it stayed on,
  // the last check could not tell a refused request that wrote anyway.
  auto off = call("PUT", "/api/docker/project-auto-start", body(dir("shop"), ",\"enabled\":false"));
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.text("message"), "Automatic Compose start/restart disabled for shop");

  const std::string dev = developer("write");
  // A path of blanks counts as missing and gets 400, while a real path with a leading blank gets
  // 403: unlike the GET route, this one does not trim before the path check.
  struct Case {
    std::string body, cookie;
    int status;
    // Empty means the exact text is not compared; the error must then name the unknown member
    // `extra`.
    std::string error;
  } cases[] = {
      {body(dir("shop"), ""), "", 400, "project_root_path and enabled are required"},
      {body(dir("shop"), ",\"enabled\":null"), "", 400, "project_root_path and enabled are required"},
      {body("  ", ",\"enabled\":true"), "", 400, "project_root_path and enabled are required"},
      {body(dir("shop"), ",\"enabled\":true,\"extra\":1"), "", 400, ""},
      {body(" " + dir("shop"), ",\"enabled\":true"), "", 403, "Project path is not allowed for this user"},
      {body(dir("shop"), ",\"enabled\":true"), dev, 403, "Administrator access is required"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/api/docker/project-auto-start", c.body, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.text("error"), c.error) << c.body;
    } else {
      EXPECT_NE(r.text("error").find("extra"), std::string::npos) << r.raw;
    }
  }
  stored = store->GetProject(ctx, shopID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->ComposeAutoStart);  // no refusal changed it
}

// A TEST_P suite has no runnable tests until it is instantiated; this runs each one once per
// database parameter.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(ProjectServicesAPITest);

}  // namespace
}  // namespace tolvane::test
