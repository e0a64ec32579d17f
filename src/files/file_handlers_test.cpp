// The file endpoints in process: what administrators and project users get,
// every refusal with its status and text, uploads, mutations, properties,
// detection and search.
#include "files/file_handlers.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "access/sessions.h"
#include "base/text/time.h"
#include "files/files_test_support.h"
#include "server/server_test_support.h"
#include "server/tune_config.h"

namespace tolvane {
namespace {

using files_testing::FilesFixture;
namespace fs = std::filesystem;
using files_testing::leftovers;
using files_testing::modeOf;
using files_testing::readText;
using files_testing::Reply;
using files_testing::writeText;

// Calls the file endpoints' handlers in process and compares each reply's status and JSON with
// what is then on disk below the fixture's root. A request names its user directly, so no server
// or sign-in is involved except where a test builds a request with a session cookie. Refusals
// mostly sit in tables that one loop runs, followed by checks that nothing outside the project
// changed. Upload tests build raw multipart forms whose boundary must match the request's content
// type. The search tests derive from this class and add their own files to the same tree.
class FileHandlersTest : public FilesFixture {
 protected:
  static std::string body(const nlohmann::json& j) { return j.dump(); }

  static std::string error(const Reply& r) { return r.body.value("error", std::string("<none>")); }

  // A multipart body with one file part (and a "path" field when given).
  static std::string multipart(const std::string& fileName, const std::string& data,
                               const std::string* folder = nullptr) {
    // File name and data go in raw, without escaping, so a test can send a NUL, a backslash or
    // bytes that look like a boundary exactly as a client might.
    std::string b = "--XyZ\r\n";
    // The path field, when given, comes before the file part, and its last line "--XyZ" is the
    // delimiter that opens that part. With a null folder the field is missing altogether, which is
    // not the same as an empty one.
    if (folder) b += "Content-Disposition: form-data; name=\"path\"\r\n\r\n" + *folder + "\r\n--XyZ\r\n";
    // The line break before the closing "--XyZ--" belongs to the delimiter and not to the data, so
    // the stored file must end with the last byte of `data`.
    b += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
    return b;
  }
  // The boundary given here has to stay the same as the one written into the form by multipart().
  // A mismatch would make every form malformed and hide the refusal a case is after.
  static Reply upload(std::string_view user, const std::string& target, const std::string& form) {
    return call(uploadFile, user, "POST", target, form, "multipart/form-data; boundary=XyZ");
  }
};

// Pins the size limit as inclusive: a file of exactly `limit` bytes loads whole, while `limit` + 1
// bytes is refused with both numbers in the text.
TEST_F(FileHandlersTest, LoadReadsWholeFilesWithinTheEditLimit) {
  const std::int64_t limit = tuneConfig().maxEditFileBytes;
  writeText(root + "/web/exact.bin", std::string(static_cast<std::size_t>(limit), 'x'));
  writeText(root + "/web/over.bin", std::string(static_cast<std::size_t>(limit) + 1, 'x'));
  // The byte E9 alone is not valid UTF-8, so the reply must carry one U+FFFD in its place, the
  // three bytes EF BF BD, after an unchanged "caf".
  writeText(root + "/web/latin1.txt", "caf\xe9");
  // A pipe without a writer would block a plain open for reading. The load further down expects
  // empty content, so a handler that waited for a writer would hang this test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((root + "/web/pipe").c_str(), 0644), 0);

  auto ok = call(loadFile, "admin", "GET", "/api/files/load?path=web/hello.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_EQ(ok.body["message"], "File web/hello.txt loaded successfully");
  EXPECT_EQ(ok.body["data"], (nlohmann::json{{"content", "hello"}, {"path", "web/hello.txt"}}));
  EXPECT_EQ(call(loadFile, "admin", "GET", "/api/files/load?path=web/latin1.txt").body["data"]["content"],
            "caf\xef\xbf\xbd");
  EXPECT_EQ(call(loadFile, "dev", "GET", "/api/files/load?path=web/exact.bin").body["data"]["content"].get<std::string>().size(),
            static_cast<std::size_t>(limit));
  EXPECT_EQ(call(loadFile, "dev", "GET", "/api/files/load?path=web/pipe").body["data"]["content"], "");

  // "%20" decodes to a blank that trimming empties, hence the missing-parameter text. The two ".."
  // cases give the same climb plainly and percent-encoded, so the check must work on the decoded
  // path. The missing file is named by its last element, "none", and not by its full path.
  struct Case {
    const char* what;
    std::string user;
    std::string target;
    std::string want;
  } refusals[] = {
      {"no path", "admin", "/api/files/load?path=%20", "The 'path' parameter is required"},
      {"a folder", "admin", "/api/files/load?path=web", "Cannot open a directory in the editor"},
      {"one byte over", "dev", "/api/files/load?path=web/over.bin",
       fmt::format("File is too large to open in the editor ({} bytes, limit {})", limit + 1, limit)},
      {"a link out", "dev", "/api/files/load?path=web/out/secret.txt", "access denied"},
      {"a link into another project", "reader", "/api/files/load?path=web/to-other/secret.txt", "access denied"},
      {"another project by ..", "reader", "/api/files/load?path=web/../other/secret.txt", "access denied"},
      {"another project by %2e%2e", "reader", "/api/files/load?path=%2e%2e/other/secret.txt", "access denied"},
      {"missing", "dev", "/api/files/load?path=web/none", "open none: no such file or directory"},
      {"unknown user", "ghost", "/api/files/load?path=web/hello.txt", "user not found"},
  };
  // Each of these refusals keeps status 200, so `success` and `error` are what tell it from a
  // loaded file, and `message` must be present but empty.
  for (const Case& c : refusals) {
    auto r = call(loadFile, c.user, "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body["success"], false) << c.what;
    EXPECT_EQ(error(r), c.want) << c.what;
    EXPECT_EQ(r.body["message"], "") << c.what;
  }
}

TEST_F(FileHandlersTest, SaveWritesThroughTheHandleWithTheRightStatuses) {
  // The blanks around the path are trimmed, and the folders "new" and "deep" are made on the way.
  // New folders get 0750 and a new file 0640, so other users of the machine have no access to
  // either.
  auto saved = call(saveFile, "dev", "POST", "/api/files/save",
                    body({{"path", " web/new/deep/file.txt "}, {"content", "data"}, {"filename", "file.txt"}}));
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body["success"], true);
  EXPECT_EQ(saved.body["message"], "File web/new/deep/file.txt saved successfully");
  EXPECT_EQ(readText(root + "/web/new/deep/file.txt"), "data");
  EXPECT_EQ(modeOf(root + "/web/new"), 0750u);
  EXPECT_EQ(modeOf(root + "/web/new/deep/file.txt"), 0640u);
  // script.sh is already in the tree, and its mode must read 0750 after the save and not the 0640
  // of a new file. Giving both the same mode would take the execute bits off a script.
  ASSERT_EQ(call(saveFile, "dev", "POST", "/api/files/save", body({{"path", "web/script.sh"}, {"content", "#!"}})).body["success"],
            true);
  EXPECT_EQ(modeOf(root + "/web/script.sh"), 0750u);
  // An empty file is a file too; unknown members are ignored.
  EXPECT_EQ(call(saveFile, "dev", "POST", "/api/files/save", body({{"path", "web/empty"}, {"content", ""}, {"x", 1}})).body["success"],
            true);
  EXPECT_EQ(readText(root + "/web/empty"), "");

  // The status tells two kinds of refusal apart: lacking write access, or naming no path without
  // being an administrator, gives 403, while a bad body, a folder as target or a path out of reach
  // stays at 200.
  struct Case {
    const char* what;
    std::string user;
    std::string body;
    int status;
    std::string want;
  } refusals[] = {
      {"not JSON", "dev", "{", 200, "Invalid request body"},
      {"read-only files access", "reader", body({{"path", "web/hello.txt"}, {"content", "x"}}), 403,
       "Files write access is required for this project"},
      {"no path, no administrator", "dev", body({{"filename", "x.txt"}, {"content", "x"}}), 403,
       "Global write access to an assigned project is required"},
      {"a folder", "dev", body({{"path", "web/api"}, {"content", "x"}}), 200, "Cannot save a directory"},
      {"a link out", "dev", body({{"path", "web/out/planted.txt"}, {"content", "x"}}), 200, "access denied"},
      {"another project", "reader", body({{"path", "other/secret.txt"}, {"content", "x"}}), 200, "access denied"},
  };
  for (const Case& c : refusals) {
    auto r = call(saveFile, c.user, "POST", "/api/files/save", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(error(r), c.want) << c.what;
  }
  // A refusal text alone does not prove that nothing was written, so the disk is checked too: no
  // planted file behind the link, the other project's file unchanged and no temporary left behind.
  EXPECT_FALSE(fs::exists(base + "/outside/planted.txt"));
  EXPECT_EQ(readText(root + "/other/secret.txt"), "other");
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

TEST_F(FileHandlersTest, AnAdministratorSavesABareNameInTheWorkingDirectory) {
  auto session = createSession("admin");
  ASSERT_NE(session, nullptr);
  const std::string cwd = fs::current_path().string();
  // The working directory belongs to the whole process, so it is moved to the fixture's base for
  // the two requests and set back before the results are checked. Left as it was, the bare name
  // would land wherever the tests were started.
  fs::current_path(base);
  auto send = [&](const std::string& name) {
    auto req = base::http::newRequest("POST", "/api/files/save", body({{"filename", name}, {"content", "bare"}}));
    // The request is put together by hand because it needs the session cookie besides the user
    // header.
    req.headers().set("X-Username", "admin");
    req.headers().set("Cookie", "session=" + session->ID);
    base::http::ResponseRecorder rec;
    saveFile(rec, req);
    return nlohmann::json::parse(rec.body());
  };
  auto ok = send("notes.txt");
  auto traversal = send("../notes.txt");
  fs::current_path(cwd);
  EXPECT_EQ(ok["message"], "File notes.txt saved successfully");
  EXPECT_EQ(readText(base + "/notes.txt"), "bare");
  EXPECT_EQ(modeOf(base + "/notes.txt"), 0640u);
  EXPECT_EQ(traversal["error"], "Invalid filename: directory traversal not allowed");
  EXPECT_EQ(leftovers(base), std::vector<std::string>{});
}

TEST_F(FileHandlersTest, FoldersAndTreesShowWhatTheUserMayReach) {
  // This file must be missing from the listing below, since names that begin with ".tolvane-" are
  // hidden. The listing also shows that links are given as "file", even "inner", which leads to a
  // folder.
  writeText(root + "/web/.tolvane-abc", "");
  auto admin = call(getFolderContents, "admin", "GET", "/api/files/folder?path=web");
  ASSERT_EQ(admin.body["success"], true) << admin.body;
  std::vector<std::string> names;
  for (const auto& e : admin.body["data"]["entries"]) names.push_back(e["name"].get<std::string>() + ":" + e["type"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"api:directory", "hello.txt:file", "inner:file", "out:file",
                                             "script.sh:file", "to-other:file"}));
  EXPECT_EQ(admin.body["data"]["path"], "web");

  // A non-administrator's "." is the list of their projects.
  auto virt = call(getFolderContents, "dev", "GET", "/api/files/folder?path=.");
  // The nested project has the last element "api" as its name but the full "web/api" as its path,
  // and the order follows the path. Showing the name alone would not tell which project it lies
  // in.
  EXPECT_EQ(virt.body["data"], (nlohmann::json{{"path", "."},
                                               {"entries", {{{"name", "linked"}, {"path", "linked"}, {"type", "directory"}},
                                                            {{"name", "other"}, {"path", "other"}, {"type", "directory"}},
                                                            {{"name", "web"}, {"path", "web"}, {"type", "directory"}},
                                                            {{"name", "api"}, {"path", "web/api"}, {"type", "directory"}}}}}));
  // A file asked for as a folder.
  EXPECT_EQ(call(getFolderContents, "admin", "GET", "/api/files/folder?path=web/hello.txt").body["data"]["entries"],
            nlohmann::json::array());
  EXPECT_EQ(error(call(getFolderContents, "dev", "GET", "/api/files/folder?path=web/hello.txt")),
            "Unable to read this folder");
  EXPECT_EQ(error(call(getFolderContents, "reader", "GET", "/api/files/folder?path=%2e%2e/other")), "access denied");
  EXPECT_EQ(error(call(getFolderContents, "dev", "GET", "/api/files/folder?path=web/out")), "access denied");
  EXPECT_EQ(error(call(getFolderContents, "dev", "GET", "/api/files/folder?path=web/missing")),
            "stat missing: no such file or directory");

  // Trees: an administrator's from the snapshot; a user's one per project,
  // nested projects twice; a user without projects gets the root alone.
  auto adminTree = call(getFileTree, "admin", "GET", "/api/files/tree");
  EXPECT_EQ(adminTree.body["data"]["name"], "root");
  // The tree has two children, "other" and "web", while dev's has four. "linked" is not among the
  // administrator's because the snapshot does not walk links.
  EXPECT_EQ(adminTree.body["data"]["children"].size(), 2u);
  auto devTree = call(getFileTree, "dev", "GET", "/api/files/tree").body["data"];
  std::vector<std::string> projects;
  for (const auto& c : devTree["children"]) projects.push_back(c["path"]);
  EXPECT_EQ(projects, (std::vector<std::string>{"linked", "other", "web", "web/api"}));
  // Index 2 is "web", whose first child is "web/api". The same folder is also the fourth project
  // of the list, so a nested project appears in both places.
  EXPECT_EQ(devTree["children"][2]["children"][0]["path"], "web/api");
  // The comparison is exact, so a root without projects must have no "children" member at all, not
  // an empty array.
  EXPECT_EQ(call(getFileTree, "capital", "GET", "/api/files/tree").body["data"],
            (nlohmann::json{{"name", "root"}, {"path", "."}, {"type", "directory"}}));
}

TEST_F(FileHandlersTest, AFolderThatCannotBeReadLive) {
  fs::create_directories(root + "/web/locked");
  ::chmod((root + "/web/locked").c_str(), 0);
  // A forced refresh makes the snapshot hold the locked folder before privileges are dropped. The
  // calls then run unprivileged because a root process reads a folder of mode 0 regardless, and
  // the case would not arise.
  ASSERT_TRUE(refreshFileBrowserCache(true).has_value());
  const bool ok = files_testing::asUnprivileged([&] {
    auto user = call(getFolderContents, "dev", "GET", "/api/files/folder?path=web/locked");
    auto admin = call(getFolderContents, "admin", "GET", "/api/files/folder?path=web/locked");
    return user.body["error"] == "Unable to read this folder" && admin.body["success"] == true &&
           admin.body["data"]["entries"] == nlohmann::json::array();
  });
  ::chmod((root + "/web/locked").c_str(), 0755);
  EXPECT_TRUE(ok);
}

TEST_F(FileHandlersTest, UploadsLandWholeOrNotAtAll) {
  // The bytes hold what a text-minded parser would trip over: a NUL, a byte that is not UTF-8, and
  // a line starting with the delimiter but going on with other text, which must be kept as data.
  static constexpr char kBytes[] = "a\0b\xff\r\n--XyZ not a boundary\r\nend";
  // The length is passed explicitly because building from the pointer alone would stop at the
  // first NUL and leave just "a". The 1 taken off is the literal's own terminator.
  const std::string bytes(kBytes, sizeof kBytes - 1);  // the NUL inside included
  const std::string in = "web/in";
  // A client may send a whole path as the file name. Its last element is what gets stored, so
  // "C:/Users/me/up.bin" becomes "up.bin" in web/in.
  auto r = upload("dev", "/api/files/upload", multipart("C:/Users/me/up.bin", bytes, &in));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["message"], "File up.bin uploaded successfully");
  EXPECT_EQ(r.body["data"], "up.bin");
  EXPECT_EQ(readText(root + "/web/in/up.bin"), bytes);

  // An administrator without a folder lands in "uploads"; the query's path
  // comes before the form's.
  EXPECT_EQ(upload("admin", "/api/files/upload", multipart("a.txt", "x")).body["success"], true);
  EXPECT_EQ(readText(root + "/uploads/a.txt"), "x");
  const std::string formFolder = "other";
  EXPECT_EQ(upload("dev", "/api/files/upload?path=web", multipart("q.txt", "q", &formFolder)).body["success"], true);
  EXPECT_TRUE(fs::exists(root + "/web/q.txt"));
  EXPECT_FALSE(fs::exists(root + "/other/q.txt"));

  const std::string web = "web";
  const std::string out = "web/out";
  // The doubled backslash in the form stands for a single one once the quoted name is unescaped.
  // The cut-off form has no closing delimiter, so it ends in an unexpected EOF; that c.txt is
  // absent afterwards shows no partial file was left. A form without a file part is the one
  // refusal here answered with 200.
  struct Case {
    const char* what;
    std::string user;
    std::string form;
    int status;
    std::string want;
  } refusals[] = {
      {"..", "dev", multipart("..", "x", &web), 400, "invalid filename"},
      {"a backslash", "dev", multipart("a\\\\b", "x", &web), 400, "invalid filename"},
      {"a NUL", "dev", multipart(std::string("a\0b", 3), "x", &web), 400, "invalid filename"},
      {"no file part", "dev", "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nweb\r\n--XyZ--\r\n", 200,
       "Error retrieving file"},
      {"cut off", "dev", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.txt\"\r\n\r\npartial", 400,
       "upload too large or malformed: unexpected EOF"},
      {"no folder", "dev", multipart("x.txt", "x"), 403, "Select an assigned project folder for this upload"},
      {"a link out", "dev", multipart("x.txt", "x", &out), 403, "access denied"},
      {"read-only", "reader", multipart("x.txt", "x", &web), 403, "Files write access is required for this project"},
  };
  for (const Case& c : refusals) {
    auto got = upload(c.user, "/api/files/upload", c.form);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(error(got), c.want) << c.what;
  }
  EXPECT_FALSE(fs::exists(root + "/web/c.txt"));
  EXPECT_FALSE(fs::exists(base + "/outside/x.txt"));
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  EXPECT_EQ(call(uploadFile, "dev", "POST", "/api/files/upload", "x", "text/plain").body["error"],
            "upload too large or malformed: request Content-Type isn't multipart/form-data");
}

// An entry swapped for a link out after the path checks is still refused by
// the handle, and nothing outside is read or written.
TEST_F(FileHandlersTest, ALinkSwappedInAfterTheCheckIsRefusedByTheHandle) {
  writeText(root + "/web/swap.txt", "inside");
  // The hook runs between the path check and the opening of the file, so the check sees a plain
  // file and the open meets a link out. It stays set for the calls that follow, which is why the
  // plain file is put back before each.
  setAfterPathCheckHookForTesting([&](const std::string& absolute) {
    if (!absolute.ends_with("/swap.txt")) return;
    fs::remove(absolute);
    fs::create_symlink(base + "/outside/secret.txt", absolute);
  });
  auto load = call(loadFile, "dev", "GET", "/api/files/load?path=web/swap.txt");
  // The text comes from opening through the handle, not from the path check, which would have said
  // "access denied". That difference proves the swap happened after the check had passed.
  EXPECT_EQ(error(load), "open swap.txt: path escapes from parent");
  // The link has to be removed before the file is written again, since writing through it would
  // change the outside file that the next check relies on.
  fs::remove(root + "/web/swap.txt");
  writeText(root + "/web/swap.txt", "inside");
  auto save = call(saveFile, "dev", "POST", "/api/files/save", body({{"path", "web/swap.txt"}, {"content", "owned"}}));
  // The save's own outcome is left open and serves as failure output. What must hold is that the
  // outside file still has its text.
  EXPECT_EQ(readText(base + "/outside/secret.txt"), "outside") << save.body;
  fs::remove(root + "/web/swap.txt");
  writeText(root + "/web/swap.txt", "inside");
  // The query is the text of the outside file, and "inside" does not contain it, so a hit could
  // come only from following the link.
  auto search = call(searchWorkspace, "dev", "GET", "/api/files/search?q=outside&path=web/swap.txt");
  EXPECT_EQ(search.body["data"]["results"], nlohmann::json::array()) << search.body;
}

TEST_F(FileHandlersTest, MutationsAndTheirRefusals) {
  // The steps build on each other and must keep their order: new.txt is created in web/n/d,
  // renamed there, then moved into the folder made by the mkdir step. Deleting web/n later still
  // finds "d" inside, so it tests a folder with content. "web/" shows that a trailing slash does
  // not hide a project folder.
  struct Step {
    const char* what;
    void (*handler)(base::http::ResponseWriter&, base::http::Request&);
    std::string user;
    nlohmann::json body;
    std::string want;  // message on success, or "!" and the error
  } steps[] = {
      {"create", createFileEntry, "dev", {{"path", "web/n/d/new.txt"}, {"content", "first"}}, "Created file web/n/d/new.txt"},
      {"create again", createFileEntry, "dev", {{"path", "web/n/d/new.txt"}, {"content", "second"}},
       "!A file or folder with that name already exists"},
      {"mkdir", createFolderEntry, "dev", {{"path", "web/folder"}}, "Created folder web/folder"},
      {"mkdir again", createFolderEntry, "dev", {{"path", "web/folder"}}, "!A file or folder with that name already exists"},
      {"rename by name", renameEntry, "dev", {{"path", "web/n/d/new.txt"}, {"new_name", "renamed.txt"}},
       "Renamed to web/n/d/renamed.txt"},
      {"move by path", renameEntry, "dev", {{"path", "web/n/d/renamed.txt"}, {"new_path", "web/folder/moved.txt"}},
       "Renamed to web/folder/moved.txt"},
      {"onto an existing name", renameEntry, "dev", {{"path", "web/hello.txt"}, {"new_name", "script.sh"}},
       "!A file or folder with that name already exists"},
      {"into another project", renameEntry, "dev", {{"path", "web/hello.txt"}, {"new_path", "other/hello.txt"}},
       "!Moves must stay inside the same assigned project"},
      {"a missing source", renameEntry, "dev", {{"path", "web/none"}, {"new_name", "x"}}, "!Source no longer exists"},
      {"no new name", renameEntry, "dev", {{"path", "web/hello.txt"}}, "!A new name is required"},
      {"a name with a slash", renameEntry, "dev", {{"path", "web/hello.txt"}, {"new_name", "a/b"}}, "!Invalid name"},
      {"a name of dots", renameEntry, "dev", {{"path", "web/hello.txt"}, {"new_name", ".."}}, "!Invalid name"},
      {"read-only", createFileEntry, "reader", {{"path", "web/x"}}, "!Files write access is required for this project"},
      {"the root", deleteEntry, "admin", {{"path", "/"}}, "!a target path is required"},
      {"a project folder", deleteEntry, "dev", {{"path", "web/"}}, "!The assigned project directory cannot be deleted"},
      {"a missing target", deleteEntry, "dev", {{"path", "web/none"}}, "!Target no longer exists"},
      {"a folder with content", deleteEntry, "dev", {{"path", "web/n"}}, "Deleted web/n"},
      {"outside by link", createFolderEntry, "dev", {{"path", "web/out/made"}}, "!access denied"},
  };
  // Even the lack of write access is answered with 200 here, unlike save and upload, which give
  // 403 for it.
  for (const Step& s : steps) {
    auto r = call(s.handler, s.user, "POST", "/api/files/x", body(s.body));
    EXPECT_EQ(r.status, 200) << s.what;
    if (s.want.starts_with("!")) {
      EXPECT_EQ(error(r), s.want.substr(1)) << s.what;
    } else {
      EXPECT_EQ(r.body["message"], s.want) << s.what << ": " << r.body;
    }
  }
  // "first" shows two things at once: the second create did not overwrite the file, and both
  // renames carried its content along.
  EXPECT_EQ(readText(root + "/web/folder/moved.txt"), "first");
  EXPECT_FALSE(fs::exists(root + "/web/n"));
  EXPECT_TRUE(fs::exists(root + "/web/hello.txt"));
  EXPECT_FALSE(fs::exists(base + "/outside/made"));
  EXPECT_EQ(error(call(createFileEntry, "dev", "POST", "/api/files/create", "[")), "Invalid request body");
}

TEST_F(FileHandlersTest, OfTwoRenamesOntoOneNameExactlyOneWins) {
  // Both threads aim at the same new name, and their timing differs from run to run, so the race
  // is repeated to give a gap between check and rename more chances to show.
  for (int round = 0; round < 20; ++round) {
    writeText(root + "/web/a.txt", "a");
    writeText(root + "/web/b.txt", "b");
    std::atomic<int> wins{0};
    std::atomic<int> taken{0};
    // Runs on two threads at once, hence the atomic counters. Counting the refusal by its exact
    // text keeps a loser that failed for another reason from passing as a proper one.
    auto rename = [&](const char* from) {
      auto r = call(renameEntry, "dev", "POST", "/api/files/rename",
                    body({{"path", from}, {"new_name", "target.txt"}}));
      if (r.body["success"] == true) ++wins;
      if (error(r) == "A file or folder with that name already exists") ++taken;
    };
    std::thread t1(rename, "web/a.txt");
    std::thread t2(rename, "web/b.txt");
    t1.join();
    t2.join();
    // One success and one refusal are required. Were the name checked first and the rename done
    // separately, both could succeed and one file's content would be lost without notice.
    EXPECT_EQ(wins.load(), 1) << round;
    EXPECT_EQ(taken.load(), 1) << round;
    // Which source is left depends on the winner. Removing a path that does not exist is no error,
    // so both can be removed without asking.
    fs::remove(root + "/web/target.txt");
    fs::remove(root + "/web/a.txt");
    fs::remove(root + "/web/b.txt");
  }
}

TEST_F(FileHandlersTest, PropertiesDescribeTheEntry) {
  fs::create_directories(root + "/web/shared/x");
  ::chmod((root + "/web/shared").c_str(), 02770);
  ::chmod((root + "/web/hello.txt").c_str(), 0640);
  ASSERT_EQ(::mkfifo((root + "/web/fifo").c_str(), 0600), 0);
  // The letters before the nine permission bits come from the type and special bits: 02770 on a
  // folder gives "dg" and then "rwxrwx---", and a pipe gives "p" although its type is reported as
  // "file". The item count is 1 for web/shared because of its folder "x", and 0 for entries that
  // are not folders.
  struct Case {
    std::string path;
    std::string type;
    std::string mode;
    std::int64_t items;
  } cases[] = {
      {"web/shared", "directory", "dgrwxrwx---", 1},
      {"web/hello.txt", "file", "-rw-r-----", 0},
      {"web/fifo", "file", "prw-------", 0},
      {"web/inner", "directory", "drwxr-xr-x", 0},  // the link's target, inside the project
  };
  for (const Case& c : cases) {
    auto r = call(entryProperties, "dev", "GET", "/api/files/properties?path=" + c.path);
    ASSERT_EQ(r.body["success"], true) << c.path << r.body;
    const auto& d = r.body["data"];
    EXPECT_EQ(d["type"], c.type) << c.path;
    EXPECT_EQ(d["mode"], c.mode) << c.path;
    EXPECT_EQ(d["item_count"], c.items) << c.path;
    EXPECT_EQ(d["path"], c.path);
    // The absolute path is the root plus the path as asked for. For "web/inner" the link's own
    // name stays, even though type and mode describe its target.
    EXPECT_EQ(d["abs_path"], root + "/" + c.path);
    EXPECT_EQ(d["name"], fs::path(c.path).filename().string());
    EXPECT_TRUE(base::text::parseRFC3339(d["modified"].get<std::string>()).has_value()) << d["modified"];
  }
  EXPECT_EQ(call(entryProperties, "dev", "GET", "/api/files/properties?path=web/hello.txt").body["data"]["size"], 5);
  EXPECT_EQ(error(call(entryProperties, "dev", "GET", "/api/files/properties?path=web/out")), "access denied");
  EXPECT_EQ(error(call(entryProperties, "dev", "GET", "/api/files/properties")), "Path is outside an assigned project");
}

// The compose file lies one folder down and ".git" is a plain file, not a folder. Both must still
// count.
TEST_F(FileHandlersTest, DetectionNamesTheProjectTypes) {
  writeText(root + "/web/deploy/compose.yaml", "services: {}\n");
  writeText(root + "/web/package.json", "{}");
  writeText(root + "/web/.git", "gitdir: ../.git/modules/web\n");
  auto r = call(detectProject, "dev", "GET", "/api/files/detect?path=web");
  ASSERT_EQ(r.body["success"], true) << r.body;
  EXPECT_EQ(r.body["data"]["types"], (nlohmann::json{"Docker Compose", "Node/JS", "Git"}));
  EXPECT_EQ(r.body["data"]["compose_file"], "deploy/compose.yaml");
  EXPECT_EQ(r.body["data"]["markers"]["compose.yaml"], true);
  EXPECT_EQ(r.body["data"]["markers"]["docker-compose.yml"], false);
  EXPECT_EQ(r.body["data"]["markers"]["Dockerfile"], false);
  // The markers list what was looked for as well as what was found: ten names, with false for
  // those missing, so a client can read each without testing for its presence.
  EXPECT_EQ(r.body["data"]["markers"].size(), 10u);
  EXPECT_EQ(r.body["data"]["path"], "web");
  auto empty = call(detectProject, "dev", "GET", "/api/files/detect?path=other");
  EXPECT_EQ(empty.body["data"]["types"], nlohmann::json::array());
  EXPECT_EQ(empty.body["data"]["compose_file"], "");
  EXPECT_EQ(error(call(detectProject, "dev", "GET", "/api/files/detect?path=web/hello.txt")), "Folder no longer exists");
}

// Adds a tree in which "hello" occurs in files that must be found and in files that must be
// skipped, so a wrong skip rule shows up as an extra or a missing hit.
class SearchTest : public FileHandlersTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the files below go into the root it prepares.
    FileHandlersTest::SetUp();
    writeText(root + "/web/src/a.txt", "first line\n  Hello World  \nhello again\n");
    writeText(root + "/web/src/b.txt", "nothing\nÄRGER und ärger\n");
    writeText(root + "/web/src/kelvin.txt", "\xe2\x84\xaa is a kelvin sign\n");  // U+212A lowers to "k"
    writeText(root + "/web/node_modules/dep.txt", "hello from a dependency\n");
    writeText(root + "/web/build/out.txt", "hello from a build\n");
    // The length 12 counts five letters, the NUL and "binary". Without it the string would end at
    // the NUL and the file would be ordinary text with a hit.
    writeText(root + "/web/bin.dat", std::string("hello\0binary", 12));
    writeText(root + "/web/empty.txt", "");
    writeText(root + "/web/long.txt", "hello " + std::string(300, 'x') + "\n");
    // The match stands on the first line and the file is six bytes over the limit, so a hit would
    // mean that the file was read in part instead of being skipped.
    writeText(root + "/web/big.txt", "hello\n" + std::string(static_cast<std::size_t>(tuneConfig().searchMaxFileBytes), 'x'));
  }

  nlohmann::json search(std::string query, std::string extra = "", std::string user = "dev") {
    auto r = call(searchWorkspace, user, "GET", "/api/files/search?q=" + q(query) + extra);
    return r.body;
  }

  // Turns each match into "path:line" in the order of the reply, so the expectations cover order
  // too. Paths are relative to the folder searched, and "." stands for a file searched by itself.
  static std::vector<std::string> hits(const nlohmann::json& data) {
    std::vector<std::string> out;
    for (const auto& m : data["results"]) out.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()));
    return out;
  }
};

TEST_F(SearchTest, FindsLinesByTheCaseRule) {
  struct Case {
    const char* what;
    std::string query;
    std::string extra;
    std::vector<std::string> want;
  } cases[] = {
      {"any case by default", "HELLO", "&path=web/src", {"a.txt:2", "a.txt:3"}},
      {"case=1 is exact", "Hello", "&path=web/src&case=1", {"a.txt:2"}},
      {"case=true is not", "HELLO", "&path=web/src&case=true", {"a.txt:2", "a.txt:3"}},
      {"Unicode lower-casing", "ärger", "&path=web/src", {"b.txt:2"}},
      {"the Kelvin sign", "K IS", "&path=web/src", {"kelvin.txt:1"}},
      {"a file alone", "again", "&path=web/src/a.txt", {".:3"}},
      {"skipped, binary, empty and big files", "hello", "&path=web",
       {"hello.txt:1", "long.txt:1", "src/a.txt:2", "src/a.txt:3"}},
      {"a folder named build", "hello", "&path=web/build", {}},
      {"a folder not there", "hello", "&path=web/none", {}},
      {"spaces belong to the needle", " again", "&path=web/src", {"a.txt:3"}},
  };
  for (const Case& c : cases) {
    auto r = search(c.query, c.extra);
    ASSERT_EQ(r["success"], true) << c.what << r;
    EXPECT_EQ(hits(r["data"]), c.want) << c.what;
    // The query must come back as sent. For " again" this is what shows the blank was kept,
    // because "again" alone would hit the same line.
    EXPECT_EQ(r["data"]["query"], c.query) << c.what;
    EXPECT_EQ(r["data"]["truncated"], false) << c.what;
  }
  auto all = search("hello", "&path=web");
  // hello, long, script, a, b and kelvin; not the empty, big or binary
  // ones, nor a link to a folder or out of the project.
  EXPECT_EQ(all["data"]["files_scanned"], 6);
  // The shown text is trimmed, so "  Hello World  " loses its outer blanks. The long line, "hello
  // " and 300 more characters, is 306 long and is cut to 240.
  EXPECT_EQ(all["data"]["results"][2]["text"], "Hello World");
  EXPECT_EQ(all["data"]["results"][1]["text"].get<std::string>().size(), 240u);

  EXPECT_EQ(search("  ")["error"], "A search query is required");
  EXPECT_EQ(search("x", "", "dev")["error"], "Path is outside an assigned project");
  EXPECT_EQ(search("x", "&path=web/out")["error"], "access denied");
}

TEST_F(SearchTest, TheResultCap) {
  ScopedEnv env;
  struct Case {
    const char* cap;
    std::vector<std::string> want;
    bool truncated;
  } cases[] = {
      {"0", {}, true},
      {"2", {"a.txt:2", "a.txt:3"}, true},  // reached exactly on the last line
      {"3", {"a.txt:2", "a.txt:3"}, false},
  };
  for (const Case& c : cases) {
    // Setting the variable has no effect on a search until the configuration is loaded again. With
    // two matches in the folder, a cap of 2 already counts as truncated although nothing was left
    // out, and 3 is the first that does not.
    env.set("TOLVANE_SEARCH_MAX_RESULTS", c.cap);
    loadTuneConfig();
    auto r = search("hello", "&path=web/src");
    EXPECT_EQ(hits(r["data"]), c.want) << c.cap;
    EXPECT_EQ(r["data"]["truncated"], c.truncated) << c.cap;
  }
  // The loaded configuration outlives this test, so the variable is unset and the defaults loaded
  // again; otherwise later searches would run with a cap of 3.
  env.set("TOLVANE_SEARCH_MAX_RESULTS", std::nullopt);
  loadTuneConfig();
}

}  // namespace
}  // namespace tolvane
