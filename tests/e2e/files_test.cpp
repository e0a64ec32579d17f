// The file manager on the real executable: projects registered by clone and
// a user given rights through the administrators' API, uploads from curl -F
// and from a socket that gives up half-way, the upload cap, the guard in
// front of the routes, the administrator's save by bare name, and the
// snapshot refresh that an account reload forces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "e2e/admin_console_support.h"
#include "support/git_fixtures.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

struct FilesConsole : AdminConsole {
  FilesConsole() {
    // Only a reload (or the start) refreshes the administrator's snapshot.
    env["TOLVANE_FILE_WATCH_INTERVAL"] = "1h";
    env["TOLVANE_MAX_UPLOAD_MB"] = "1";
    env["TMPDIR"] = dir.path() + "/tmp";
    fs::create_directories(dir.path() + "/tmp");
  }
};

std::string readText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tolvane-")) found.push_back(e.path().string());
  }
  return found;
}

// curl -F with the session cookie; returns the reply's status line code and
// body.
std::pair<std::string, std::string> curlUpload(const ConsoleRun& c, const std::string& address, const std::string& cookie,
                                               const std::vector<std::string>& fields, const std::string& query = "") {
  RunOptions o;
  o.program = "/usr/bin/curl";
  o.args = {"-sS", "-o", c.dir.path() + "/curl-body", "-w", "%{http_code}", "-H", "Cookie: " + cookie};
  for (const auto& f : fields) {
    o.args.push_back("-F");
    o.args.push_back(f);
  }
  o.args.push_back("http://" + address + "/api/files/upload" + query);
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = runExecutable(o);
  return {r.out, readText(c.dir.path() + "/curl-body")};
}

TEST(FilesE2E, UploadsSavesAndRightsOverTheWire) {
  TempDir remotes;
  makeBareRepository(remotes.path() + "/site.git", {"main"});
  makeBareRepository(remotes.path() + "/other.git", {"main"});
  GitDaemon daemon(remotes.path());
  ASSERT_TRUE(daemon.running());

  FilesConsole c;
  const std::string root = c.dir.path() + "/projects";
  // Bytes a text-only path would mangle: NUL, 0xff, CR LF and a fake boundary.
  const std::string payload = std::string("\0\xff\r\n--------------------------x\r\n", 33) + std::string(5000, 'p');
  std::ofstream(c.dir.path() + "/up.bin", std::ios::binary) << payload;
  std::ofstream(c.dir.path() + "/big.bin", std::ios::binary) << std::string((1 << 20) + 1, 'b');

  bool ran = false;
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const std::string adminCookie = signIn(client, "admin", "correct horse");
    ASSERT_FALSE(adminCookie.empty());
    const HeaderList admin{{"Cookie", adminCookie}, {"Content-Type", "application/json"}};

    std::vector<int64_t> ids;
    for (const char* name : {"site", "other"}) {
      auto created = callApi(client, "POST", "/api/admin/projects", admin,
                             fmt::format(R"({{"git_repo":{},"default_branch":"main","project_root_path":"{}","project_name":"{}"}})",
                                         json::encode(daemon.url(std::string(name) + ".git")), name, name));
      ASSERT_EQ(created.status, 201) << created.raw;
      ids.push_back(created.body.find("data")->find("id")->asInt64().value_or(0));
    }
    // "dev" writes files in site and has nothing to do with other; "reader"
    // may only read files (file rights are account-wide).
    auto user = callApi(client, "POST", "/api/admin/users", admin,
                        fmt::format(R"({{"username":"dev","email":"dev@example.com","password":"12345678",)"
                                    R"("role":"developer","files_access":"write","project_permissions":[)"
                                    R"({{"project_id":{},"global_access":"write"}}]}})",
                                    ids[0]));
    ASSERT_EQ(user.status, 201) << user.raw;
    auto reader = callApi(client, "POST", "/api/admin/users", admin,
                          fmt::format(R"({{"username":"reader","email":"reader@example.com","password":"12345678",)"
                                      R"("role":"developer","files_access":"read","project_permissions":[)"
                                      R"({{"project_id":{}}}]}})",
                                      ids[0]));
    ASSERT_EQ(reader.status, 201) << reader.raw;
    HttpTestClient readerClient(console.address());
    const std::string readerCookie = signIn(readerClient, "reader", "12345678");
    ASSERT_FALSE(readerCookie.empty());
    HttpTestClient devClient(console.address());
    const std::string devCookie = signIn(devClient, "dev", "12345678");
    ASSERT_FALSE(devCookie.empty());
    const HeaderList dev{{"Cookie", devCookie}, {"Content-Type", "application/json"}};
    ran = true;

    // curl -F: the file name's directories go, the bytes arrive unchanged.
    auto [status, body] = curlUpload(c, console.address(), devCookie,
                                     {"file=@" + c.dir.path() + "/up.bin;filename=some/dir/up.bin", "path=site/in"});
    EXPECT_EQ(status, "200") << body;
    EXPECT_EQ(body, "{\"success\":true,\"message\":\"File up.bin uploaded successfully\",\"data\":\"up.bin\"}\n");
    EXPECT_EQ(readText(root + "/site/in/up.bin"), payload);

    // Past the cap: refused, nothing written.
    auto [bigStatus, bigBody] = curlUpload(c, console.address(), devCookie,
                                           {"file=@" + c.dir.path() + "/big.bin", "path=site"});
    EXPECT_EQ(bigStatus, "400");
    EXPECT_TRUE(bigBody.find("\"error\":\"upload too large or malformed: ") != std::string::npos) << bigBody;
    EXPECT_FALSE(fs::exists(root + "/site/big.bin"));

    // Not writable, another project, no folder, a link out of the project.
    fs::create_symlink(c.dir.path(), root + "/site/escape");
    for (auto [cookie, fields, wantStatus, wantError] :
         std::vector<std::tuple<std::string, std::vector<std::string>, std::string, std::string>>{
             {readerCookie, {"file=@" + c.dir.path() + "/up.bin", "path=site"}, "403",
              "Files write access is required for this project"},
             {devCookie, {"file=@" + c.dir.path() + "/up.bin", "path=other"}, "403", "access denied"},
             {devCookie, {"file=@" + c.dir.path() + "/up.bin", "path=site/../other"}, "403", "access denied"},
             {devCookie, {"file=@" + c.dir.path() + "/up.bin"}, "403", "Select an assigned project folder for this upload"},
             {devCookie, {"file=@" + c.dir.path() + "/up.bin", "path=site/escape"}, "403", "access denied"},
         }) {
      auto [s, b] = curlUpload(c, console.address(), cookie, fields);
      EXPECT_EQ(s, wantStatus) << b;
      EXPECT_TRUE(b.find("\"error\":\"" + wantError + "\"") != std::string::npos) << b;
    }
    EXPECT_FALSE(fs::exists(root + "/other/up.bin"));
    EXPECT_FALSE(fs::exists(root + "/site/up.bin"));

    // A body cut off half-way by the client: no target, no temporary.
    {
      HttpTestClient raw(console.address());
      ASSERT_TRUE(raw.connect().has_value());
      const std::string head = "--cut\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.bin\"\r\n\r\n";
      ASSERT_TRUE(raw.writeRaw("POST /api/files/upload?path=site HTTP/1.1\r\nHost: x\r\nCookie: " + devCookie +
                               "\r\nContent-Type: multipart/form-data; boundary=cut\r\nContent-Length: 100000\r\n\r\n" +
                               head + std::string(20000, 'c'))
                      .has_value());
      raw.close();
    }
    // (Checked at the end, long after the console has given that body up.)

    // The guard: no session, a forged one.
    EXPECT_EQ(callApi(client, "GET", "/api/files/tree", {}).status, 401);
    EXPECT_EQ(callApi(client, "POST", "/api/files/delete", {{"Cookie", "session=" + std::string(64, 'a')}},
                      R"({"path":"site"})").status,
              401);
    EXPECT_TRUE(fs::exists(root + "/site"));

    // Saving without a path is for administrators, into the working directory.
    auto devBare = callApi(devClient, "POST", "/api/files/save", dev, R"({"filename":"notes.txt","content":"x"})");
    EXPECT_EQ(devBare.status, 403);
    EXPECT_EQ(devBare.text("error"), "Global write access to an assigned project is required");
    auto adminBare = callApi(client, "POST", "/api/files/save", admin, R"({"filename":"notes.txt","content":"admin"})");
    EXPECT_EQ(adminBare.text("message"), "File notes.txt saved successfully") << adminBare.raw;
    EXPECT_EQ(readText(c.dir.path() + "/notes.txt"), "admin");

    // The administrator's tree comes from the snapshot; a reload of the
    // account refreshes it at once (the watch interval is an hour here).
    fs::create_directories(root + "/site/made-on-disk");
    auto before = callApi(client, "GET", "/api/files/tree", admin);
    EXPECT_EQ(before.raw.find("made-on-disk"), std::string::npos);
    EXPECT_EQ(callApi(client, "POST", "/api/account/reload", admin).status, 200);
    auto after = callApi(client, "GET", "/api/files/tree", admin);
    EXPECT_NE(after.raw.find("made-on-disk"), std::string::npos) << after.raw;

    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root + "/site/cut.bin"));
    EXPECT_TRUE(fs::is_empty(c.dir.path() + "/tmp")) << "the form's spool files are unnamed";
  });
  EXPECT_TRUE(ran) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tolvane::testing
