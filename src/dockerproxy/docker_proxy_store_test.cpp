// What the proxy writes to the store, on SQLite and MariaDB: remembered
// image ownership and the audit rows of authorised volume removals.
#include <gtest/gtest.h>

#include "access/audit.h"
#include "dockerproxy/docker_proxy.h"
#include "dockerproxy/docker_proxy_test_support.h"
#include "notify/process_store_test_support.h"
#include "store/project_docker_images.h"

namespace tolvane::test {
namespace {

class DockerProxyStoreTest : public ProcessStoreTest {};

TEST_P(DockerProxyStoreTest, ImagesSeenByOneProxyAreKnownToTheNextUntilTheProjectGoes) {
  ProxyRig rig;
  rig.serve();
  // Reading a project container notes its image ID, which persists.
  ASSERT_EQ(rig.call("GET", "/containers/web/json").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_docker_images"), 1);
  ASSERT_EQ(rig.call("GET", "/containers/compose-web/json").status, 200);  // same image: still one row
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_docker_images"), 1);

  // The containers go; a new lease of the same root still sees the image.
  rig.engine.clearRequests();
  for (const char* c : {"web", "compose-web"}) ASSERT_EQ(rig.call("DELETE", std::string("/containers/") + c).status, 204);
  auto next = rig.serve();
  ASSERT_TRUE(next->connect(ctx).has_value());
  EXPECT_TRUE(next->projectImages(ctx).contains(kNginxID));
  EXPECT_EQ(rig.call("GET", "/images/nginx:1.25/json").status, 200);

  // Rows are kept under the root's exact spelling only.
  EXPECT_EQ(rememberedProjectImages(rig.root), std::vector<std::string>{kNginxID});
  EXPECT_TRUE(rememberedProjectImages(rig.root + "/").empty());
  auto elsewhere = rig.serve(rig.root + "/");
  ASSERT_TRUE(elsewhere->connect(ctx).has_value());
  EXPECT_FALSE(elsewhere->projectImages(ctx).contains(kNginxID));

  ASSERT_TRUE(forgetProjectDockerImages(ctx, *store, rig.root).has_value());
  EXPECT_TRUE(rememberedProjectImages(rig.root).empty());
}

TEST_P(DockerProxyStoreTest, RecordingKeepsOneRowPerImage) {
  const std::vector<std::string> ids{kNginxID, kAlpineID, kNginxID};
  ASSERT_TRUE(recordProjectDockerImages(ctx, *store, "/srv/app", ids).has_value());
  ASSERT_TRUE(recordProjectDockerImages(ctx, *store, "/srv/app", {kNginxID}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_docker_images"), 2);
  // Only image IDs are remembered, never references.
  rememberProjectImages("/srv/app", {"nginx:latest", kForeignImageID});
  auto remembered = rememberedProjectImages("/srv/app");
  std::sort(remembered.begin(), remembered.end());
  EXPECT_EQ(remembered, (std::vector<std::string>{kNginxID, kForeignImageID, kAlpineID}));
}

TEST_P(DockerProxyStoreTest, AuthorisedRemovalsAreAuditedBeforeTheRuleTest) {
  ProxyRig rig;
  struct Case {
    std::string name;
    std::string target;
    std::string resourceType;
    std::string resourceID;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"container with volumes", "/containers/web?v=1", "container", "web", "authorised docker rm -v in " + rig.root},
      {"volume", "/volumes/appdata", "volume", "appdata", "authorised docker volume rm in " + rig.root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->db->exec(ctx, "DELETE FROM audit_log").has_value());
    // Without the capability: refused, nothing recorded.
    rig.setUser(rig.projectUser());
    rig.serve();
    auto refused = rig.call("DELETE", c.target);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("Removing Docker volume data requires the Volume Removal capability"),
              std::string::npos);
    flushAuditEvents(ctx);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

    // With it, but with rules that refuse the removal: the row is there all
    // the same, and nothing reached the engine.
    auto u = rig.projectUser();
    u.VolumeAccess = "remove";
    u.TerminalCmdAllow = std::vector<std::string>{"docker ps"};
    rig.setUser(u);
    rig.serve();
    auto ruled = rig.call("DELETE", c.target);
    EXPECT_EQ(ruled.status, 403);
    EXPECT_NE(ruled.body.find("Docker operation is not permitted by this user's command rules"), std::string::npos);
    EXPECT_FALSE(rig.reached("DELETE", c.target));
    flushAuditEvents(ctx);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'docker.volume.remove' AND actor = 'alice' AND "
                    "actor_role = 'developer' AND resource_type = '" +
                    c.resourceType + "' AND resource_id = '" + c.resourceID + "'"),
              1);
    EXPECT_EQ(text("SELECT detail FROM audit_log"), c.detail);
  }
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(DockerProxyStoreTest);

}  // namespace
}  // namespace tolvane::test
