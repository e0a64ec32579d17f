// scripts/run as a newcomer meets it, on a copy of this checkout: the first
// run adds a managed root and an administrator to .env, prints the password
// once and serves; that password signs in; a later run reuses .env, prints
// no password and serves again. The copy reuses the build the tests already
// have, so the script finds nothing to compile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

// The checkout's files, tracked or new but not ignored: no build folder, no
// .env, database or installed modules of the developer's own.
void copyCheckout(const fs::path& to) {
  RunOptions o;
  o.program = "/usr/bin/git";
  o.args = {"-C", TOLVANE_SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  RunResult listed = runExecutable(o);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::istringstream names(listed.out);
  for (std::string name; std::getline(names, name, '\0');) {
    const fs::path from = fs::path(TOLVANE_SOURCE_DIR) / name;
    std::error_code ec;
    const auto status = fs::symlink_status(from, ec);
    if (ec || !fs::exists(status)) continue;  // deleted in the working tree
    fs::create_directories((to / name).parent_path());
    if (fs::is_symlink(status)) {
      fs::copy_symlink(from, to / name);
    } else {
      fs::copy_file(from, to / name);  // keeps the mode: scripts stay executable
    }
  }
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The password of "... sign in as 'admin' with the password X (stored in
// .env)." or "".
std::string printedPassword(const std::string& out) {
  const std::string before = "with the password ", after = " (stored in .env)";
  const auto start = out.find(before);
  if (start == std::string::npos) return "";
  const auto end = out.find(after, start);
  if (end == std::string::npos) return "";
  return out.substr(start + before.size(), end - start - before.size());
}

int signIn(const ServingConsole& console, const std::string& password) {
  HttpTestClient client(console.address());
  auto reply = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                              R"({"username":"admin","password":")" + password + "\"}");
  if (!reply) {
    ADD_FAILURE() << reply.error().message();
    return 0;
  }
  EXPECT_NE(reply->body.find("\"success\":true"), std::string::npos) << reply->body;
  return reply->status;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(RunScript, FirstRunServesWithAPrintedPasswordALaterRunReusesEnv) {
  const fs::path webModules = fs::path(TOLVANE_SOURCE_DIR) / "tests/web/node_modules";
  ASSERT_TRUE(fs::exists(webModules / "playwright-core")) << "run scripts/install-deps first";

  ConsoleRun run;
  const fs::path top = run.dir.path();
  const fs::path copy = top / "tolvane", home = top / "home";
  copyCheckout(copy);
  if (HasFatalFailure()) return;
  // The build and the browser tests' modules the checkout already has, so
  // the script neither compiles from scratch nor downloads anything.
  fs::create_directories(copy / "build");
  fs::path build = fs::path(TOLVANE_EXECUTABLE).parent_path();
  while (!fs::exists(build / "CMakeCache.txt") && build.has_relative_path()) build = build.parent_path();
  fs::create_directory_symlink(build, copy / "build/release");
  fs::create_directory_symlink(webModules, copy / "tests/web/node_modules");
  fs::create_directory(home);
  run.env["HOME"] = home.string();
  if (const char* path = std::getenv("PATH")) run.env["PATH"] = path;  // cmake, ninja, npm where they live
  const std::string script = (copy / "scripts/run").string();

  std::string password;
  {
    ServingConsole console(run, script, {}, copy.string());
    ASSERT_TRUE(console.serving()) << console.wait().err;
    const std::string out = console.outputSoFar();
    password = printedPassword(out);
    ASSERT_FALSE(password.empty()) << out;
    EXPECT_NE(out.find("First run: projects are managed in " + (top / "tolvane-projects").string()),
              std::string::npos)
        << out;
    EXPECT_EQ(signIn(console, password), 200);
    console.signal(SIGTERM);
    RunResult r = console.wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }

  const std::string env = readFile(copy / ".env");
  EXPECT_NE(env.find("TOLVANE_ROOT_PATH=" + (top / "tolvane-projects").string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("TOLVANE_BOOTSTRAP_ADMIN_PASSWORD=" + password + "\n"), std::string::npos) << env;
  struct stat st{};
  ASSERT_EQ(::stat((copy / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    ServingConsole console(run, script, {}, copy.string());
    ASSERT_TRUE(console.serving()) << console.wait().err;
    const std::string out = console.outputSoFar();
    EXPECT_EQ(out.find("password"), std::string::npos) << out;
    EXPECT_EQ(out.find("First run"), std::string::npos) << out;
    EXPECT_EQ(signIn(console, password), 200);
    console.signal(SIGTERM);
    RunResult r = console.wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(readFile(copy / ".env"), env);

  // Nothing landed outside the copy but the managed root: not even in HOME.
  EXPECT_EQ(entries(top), (std::set<std::string>{"home", "tolvane", "tolvane-projects"}));
  EXPECT_TRUE(entries(home).empty());
  EXPECT_TRUE(entries(top / "tolvane-projects").empty());
}

}  // namespace
}  // namespace tolvane::testing
