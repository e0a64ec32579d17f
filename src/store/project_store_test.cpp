// Project records on SQLite and MariaDB: defaults, the single-purpose
// updates with their not-found rule, the stored address list, deletion and
// the import's upsert by name.
#include <functional>

#include "base/crypto/crypto.h"
#include "store/store_test_support.h"

namespace tolvane::test {
namespace {

// Gives these tests a suite name of their own. The fixture supplies the store, the context and the
// query helpers, and each TEST_P body runs once for each database the suite is instantiated with.
class ProjectStoreTest : public StoreTest {};

TEST_P(ProjectStoreTest, NewProjectsStartWithTheirDefaults) {
  const int64_t id = createProject("web", "release");
  auto p = store->GetProject(ctx, id);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ProjectRecord want;
  want.ID = id;
  want.GitRepo = "https://git.example.com/web.git";
  want.DefaultBranch = "release";
  want.ActiveBranch = "release";
  want.ProjectRootPath = "/srv/projects/web";
  want.ProjectName = "web";
  want.AutoDeployMode = "auto";
  // Compares the whole record, so every field not set above must come back with the default of
  // ProjectRecord. The active branch is "release" because creation copies the default branch into
  // it.
  EXPECT_EQ(*p, want);
  EXPECT_TRUE(store->GetProject(ctx, id + 100).error().isOrWraps(errStoreNotFound));

  // A full update leaves the active branch and the automation alone.
  ASSERT_TRUE(store->UpdateProjectAutoPull(ctx, id, true, "ops").has_value());
  // Finds the project by its root path, so it has to run before the full update below moves that
  // root to /srv/web2.
  ASSERT_TRUE(store->UpdateProjectActiveBranch(ctx, "/srv/projects/web", "hotfix").value());
  ASSERT_TRUE(
      store->UpdateProject(ctx, id, RepositoryConfig{"https://x/web2.git", "main", "/srv/web2", "web2", {}}).has_value());
  p = store->GetProject(ctx, id);
  EXPECT_EQ(p->ProjectName, "web2");
  EXPECT_EQ(p->DefaultBranch, "main");
  EXPECT_EQ(p->ActiveBranch, "hotfix");
  EXPECT_TRUE(p->AutoPull);
  // An unknown root gives false, not an error, unlike the updates by id.
  EXPECT_FALSE(store->UpdateProjectActiveBranch(ctx, "/srv/nowhere", "main").value());
}

TEST_P(ProjectStoreTest, UpdatesByIdTellMissingRowsFromUnchangedOnes) {
  const int64_t id = createProject("web");
  // The test creates a single project, so this id belongs to no row.
  const int64_t missing = id + 100;
  const std::vector<std::string> emails{"a@example.com"};
  struct Case {
    std::string name;
    // Hides the differing arguments of each update, leaving only the id to vary. A new update by
    // id needs just one more line in the table.
    std::function<base::Result<void>(int64_t)> update;
  } cases[] = {
      {"update", [&](int64_t i) { return store->UpdateProject(ctx, i, {"u", "main", "/srv/web", "web", {}}); }},
      {"compose", [&](int64_t i) { return store->UpdateProjectComposeAutoStart(ctx, i, true); }},
      {"auto-pull", [&](int64_t i) { return store->UpdateProjectAutoPull(ctx, i, true, "ops"); }},
      {"set-up", [&](int64_t i) { return store->UpdateProjectAutoPullSetup(ctx, i, "ops", true, "compose", ""); }},
      {"deploy", [&](int64_t i) { return store->UpdateProjectAutoDeploy(ctx, i, true, "auto", "", emails); }},
      {"commit", [&](int64_t i) { return store->UpdateProjectAutoDeployLastCommit(ctx, i, "abc"); }},
  };
  // In the second round MySQL may report no changed row, as even updated_at can stay the same
  // within one second. Success then rests on the extra count in requireProjectRow, which also has
  // to refuse the missing id.
  for (const auto& k : cases) {
    // Twice: the second writes values the row already holds.
    for (int round = 0; round < 2; ++round) {
      auto r = k.update(id);
      EXPECT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    }
    auto r = k.update(missing);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_TRUE(r.error().isOrWraps(errStoreNotFound)) << k.name << ": " << r.error().message();
  }
}

TEST_P(ProjectStoreTest, AutomationSettingsAndNotificationAddresses) {
  const int64_t id = createProject("web");
  // Reads the row again at every call, so each expectation sees what is stored at that moment.
  auto get = [&] { return store->GetProject(ctx, id).value(); };
  // Reads the column directly, past the decoder. That is how "null", "[]" and empty text can be
  // told apart here, although all three read back as no addresses.
  auto stored = [&] { return text("SELECT auto_deploy_notify_emails FROM projects WHERE id = " + std::to_string(id)); };

  ASSERT_TRUE(store->UpdateProjectAutoPull(ctx, id, true, "  ops ").has_value());
  EXPECT_EQ(get().AutoPullEnabledBy, "ops");
  // Switching off clears the name even though one is passed.
  ASSERT_TRUE(store->UpdateProjectAutoPull(ctx, id, false, "ops").has_value());
  EXPECT_EQ(get().AutoPullEnabledBy, "");

  struct Case {
    std::optional<std::vector<std::string>> emails;
    std::string stored;
    std::optional<std::vector<std::string>> read;
  } cases[] = {
      {std::nullopt, "null", std::nullopt},
      {std::vector<std::string>{}, "[]", std::nullopt},
      {std::vector<std::string>{"Ops <ops@example.com>", "a&b@example.com"},
       R"(["Ops \u003cops@example.com\u003e","a\u0026b@example.com"])",
       std::vector<std::string>{"Ops <ops@example.com>", "a&b@example.com"}},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(store->UpdateProjectAutoDeploy(ctx, id, true, " custom ", " ./deploy.sh ", k.emails).has_value());
    EXPECT_EQ(stored(), k.stored);
    ProjectRecord p = get();
    EXPECT_EQ(p.AutoDeployNotifyEmails, k.read) << k.stored;
    EXPECT_EQ(p.AutoDeployMode, "custom");
    EXPECT_EQ(p.AutoDeployScript, "./deploy.sh");
  }

  // The set-up switches auto-pull on and clears the addresses in one go.
  ASSERT_TRUE(store->UpdateProjectAutoPullSetup(ctx, id, " dev ", false, " compose ", " ").has_value());
  ProjectRecord p = get();
  EXPECT_TRUE(p.AutoPull);
  EXPECT_EQ(p.AutoPullEnabledBy, "dev");
  EXPECT_FALSE(p.AutoDeploy);
  EXPECT_EQ(p.AutoDeployMode, "compose");
  EXPECT_EQ(p.AutoDeployScript, "");
  // The set-up writes empty text here, not the JSON null that UpdateProjectAutoDeploy stores for
  // an absent list.
  EXPECT_EQ(stored(), "");
  EXPECT_FALSE(p.AutoDeployNotifyEmails.has_value());

  ASSERT_TRUE(store->UpdateProjectAutoDeployLastCommit(ctx, id, " 0123abcd\n").has_value());
  EXPECT_EQ(get().AutoDeployLastCommit, "0123abcd");
}

// A plain TEST, because the decoder works on text alone and needs no database.
TEST(ProjectNotifyEmails, UndecodableTextReadsAsNoneAndIsLogged) {
  struct Case {
    std::string stored;
    std::optional<std::vector<std::string>> want;
    // Blank text and JSON null are ordinary ways to have no addresses and stay quiet. An object,
    // an array of numbers and text after a complete array are refused and logged.
    bool logged;
  } cases[] = {
      {"  \n", std::nullopt, false},
      {"null", std::nullopt, false},
      {R"(["a@example.com"])", std::vector<std::string>{"a@example.com"}, false},
      {R"({"to":"a@example.com"})", std::nullopt, true},
      {"[1]", std::nullopt, true},
      {"[\"a\"] trailing", std::nullopt, true},
  };
  for (const auto& k : cases) {
    // Created afresh for each case, so lines from an earlier case cannot be counted again.
    LogCapture log;
    EXPECT_EQ(decodeProjectNotifyEmails(k.stored), k.want) << k.stored;
    ASSERT_EQ(log.lines.size(), k.logged ? 1u : 0u) << k.stored;
    if (k.logged) {
      EXPECT_TRUE(log.lines[0].starts_with("project notification emails are invalid JSON: "));
    }
  }
}

TEST_P(ProjectStoreTest, DeletionForgetsOnlyThatRootsImages) {
  const int64_t id = createProject("web");
  createProject("api");
  // Hashes the path directly instead of calling projectDockerRootKey, so a change in how keys are
  // formed would show up here.
  const std::string web = base::crypto::sha256Hex("/srv/projects/web");
  const std::string api = base::crypto::sha256Hex("/srv/projects/api");
  // Only the first element names std::pair; the braced ones after it take their type from it.
  for (const auto& [key, image] : {std::pair{web, "sha256:1"}, {web, "sha256:2"}, {api, "sha256:3"}}) {
    ASSERT_TRUE(store->db->exec(ctx, "INSERT INTO project_docker_images (root_key, image_id) VALUES (?, ?)", key, image)
                    .has_value());
  }
  ASSERT_TRUE(store->DeleteProject(ctx, id).has_value());
  // Three rows went in and two belonged to the deleted root, so the one for "api" must remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_docker_images"), 1);
  EXPECT_EQ(text("SELECT root_key FROM project_docker_images"), api);
}

TEST_P(ProjectStoreTest, UpsertKeepsTheStoredNameAndActiveBranch) {
  const int64_t web = createProject("Web", "main");
  // Moves the active branch away from the default, so an upsert that overwrote it with "dev" would
  // be noticed.
  ASSERT_TRUE(store->UpdateProjectActiveBranch(ctx, "/srv/projects/Web", "feature").value());
  auto tx = store->db->begin(ctx);
  ASSERT_TRUE(tx.has_value());
  // "WEB" has to find the project stored as "Web". The lookup uses a plain equals sign, so
  // ignoring case is up to the column's own comparison.
  auto same = upsertProjectTx(ctx, *tx, RepositoryConfig{"https://new/web.git", "dev", "/srv/new", "WEB", {}});
  auto fresh = upsertProjectTx(ctx, *tx, RepositoryConfig{"https://new/api.git", "main", "/srv/api", "api", {}});
  ASSERT_TRUE(same.has_value() && fresh.has_value());
  // The upserts leave the transaction open; the reads through the store come after this commit.
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(*same, web);
  ProjectRecord p = store->GetProject(ctx, web).value();
  EXPECT_EQ(p.ProjectName, "Web");
  EXPECT_EQ(p.ActiveBranch, "feature");
  EXPECT_EQ(p.GitRepo, "https://new/web.git");
  EXPECT_EQ(p.DefaultBranch, "dev");
  EXPECT_EQ(p.ProjectRootPath, "/srv/new");
  EXPECT_EQ(store->GetProject(ctx, *fresh).value().ActiveBranch, "main");
}

// Without this the TEST_P bodies above would have no database to run on.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(ProjectStoreTest);

}  // namespace
}  // namespace tolvane::test
