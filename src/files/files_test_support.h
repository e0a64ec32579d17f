// The file manager's test fixture: a managed root with two projects (one
// nested inside the other) and a third one, links in and out, and accounts
// in the user snapshot with their project rights; handlers called in
// process; and a way to act as an unprivileged user when the tests run as
// root (CI does), which ignores permission bits.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/http/recorder.h"
#include "files/file_browser_snapshot.h"
#include "files/file_handlers.h"
#include "files/files_project_root.h"
#include "server/config_env.h"
#include "support/executable.h"

namespace tolvane::files_testing {

namespace fs = std::filesystem;

inline RepositoryConfig project(std::string name, std::string root, std::string global = "read") {
  RepositoryConfig r;
  r.ProjectName = std::move(name);
  r.ProjectRootPath = std::move(root);
  r.DefaultBranch = "main";
  r.Permissions = ProjectPermissions{1, std::move(global), "read", "none", "none"};
  return r;
}

inline User account(std::string name, std::string role, std::vector<RepositoryConfig> repos,
                    std::string files = "write") {
  User u;
  u.Username = std::move(name);
  u.Role = std::move(role);
  u.Enabled = true;
  u.TerminalAccess = "write";
  u.FilesAccess = std::move(files);
  u.Repositories = std::move(repos);
  return u;
}

inline void writeText(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string readText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Names of the console's temporaries left anywhere below `dir`.
inline std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".tolvane-")) found.push_back(it->path().string());
  }
  return found;
}

// Runs `check` in a child process with the rights of "nobody" (when this
// process is root; otherwise as this user, whose permission bits apply
// already). True when the check returned true.
inline bool asUnprivileged(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Reply {
  int status = 0;
  nlohmann::json body;
};

// root/
//   web/            project "web" (hello.txt, script.sh 0750, api/ project "api")
//   web/api/        project "api", nested
//   other/          project "other" (secret.txt)
//   linked -> <tmp>/elsewhere   a project whose folder is a link out of the root
//   web/out -> <tmp>/outside    a link leading out of its project
//   web/to-other -> ../other    a link into another project
//   web/inner -> api            a link staying inside
// <tmp>/outside/secret.txt
// Accounts: "admin" (role admin), "dev" (web and other, files write),
// "reader" (web, files read), "capital" (role "Admin": not an administrator
// here, no projects).
class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    base = fs::canonical(tmp.path()).string();
    root = base + "/root";
    writeText(root + "/web/hello.txt", "hello");
    writeText(root + "/web/script.sh", "#!/bin/sh\n");
    ::chmod((root + "/web/script.sh").c_str(), 0750);
    fs::create_directories(root + "/web/api");
    writeText(root + "/other/secret.txt", "other");
    writeText(base + "/outside/secret.txt", "outside");
    writeText(base + "/elsewhere/linked.txt", "linked");
    fs::create_symlink(base + "/elsewhere", root + "/linked");
    fs::create_symlink(base + "/outside", root + "/web/out");
    fs::create_symlink("../other", root + "/web/to-other");
    fs::create_symlink("api", root + "/web/inner");
    // Others may look in, so an unprivileged child can walk the tree.
    for (const std::string& d : {tmp.path(), base, root}) ::chmod(d.c_str(), 0755);

    setManagedRootPath(root);
    setManagedRootSource(getFileBrowserRoot);
    replaceUserSnapshot({
        account("admin", "admin", {}),
        account("dev", "developer",
                {project("web", root + "/web", "write"), project("api", root + "/web/api", "write"),
                 project("other", root + "/other", "write"), project("linked", root + "/linked", "write")}),
        account("reader", "developer", {project("web", root + "/web", "write")}, "read"),
        account("capital", "Admin", {}),
    });
  }

  void TearDown() override {
    setAfterPathCheckHookForTesting({});
    (void)stopFileBrowserWatcher(base::Context::background());
    resetFileBrowserCacheForTesting();
    replaceUserSnapshot({});
    setManagedRootSource({});
    setManagedRootPath("");
  }

  static Reply call(void (*handler)(base::http::ResponseWriter&, base::http::Request&), std::string_view user,
                    std::string_view method, std::string_view target, std::string body = {},
                    std::string_view contentType = "application/json") {
    auto req = base::http::newRequest(method, target, std::move(body));
    if (!user.empty()) req.headers().set("X-Username", user);
    req.headers().set("Content-Type", contentType);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    Reply reply;
    reply.status = rec.status();
    reply.body = nlohmann::json::parse(rec.body(), nullptr, false);
    return reply;
  }

  static std::string q(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  testing::TempDir tmp;
  std::string base;
  std::string root;
};

}  // namespace tolvane::files_testing
