// The wrapper scripts run by the real /bin/sh and curl against a test
// server on a Unix socket standing in for the proxy's build endpoint, with
// a stand-in for the real client that prints its arguments.
#include "sandbox/project_compose_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/exec/exec.h"
#include "base/http/listener.h"
#include "base/http/server.h"

namespace tolvane::test {
namespace {

class ComposeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolv-wrap-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The real client's folder has a quote in its name: the wrapper must
    // still name it exactly.
    const std::string clientDir = dir + "/it's";
    std::filesystem::create_directories(clientDir);
    realClient = clientDir + "/docker";
    // Brackets around each argument show the word boundaries, so a wrapper that split or joined
    // words would print something else: `up -d` comes out as `[up][-d]`.
    writeExecutable(realClient, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\n");
    writeExecutable(dir + "/docker", projectComposeScript(realClient, "docker"));
    writeExecutable(dir + "/docker-compose", projectComposeScript(realClient, "docker-compose"));
    socket = dir + "/docker.sock";
    // The socket listens before the serving thread starts, so a wrapper that connects early waits
    // to be accepted instead of failing.
    auto l = base::http::listenUnix(socket);
    ASSERT_TRUE(l.has_value());
    server = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) {
      // The body, at most 1 MiB, is read before the lock is taken, so a slow sender never holds up
      // the test thread on `mu`.
      auto body = r.readBody(1 << 20);
      std::lock_guard lock(mu);
      posted.push_back(r.method() + " " + r.requestURI() + " " + (body ? *body : "<unreadable>"));
      w.writeHeader(replyStatus);
      (void)w.write(replyBody);
    });
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->serve(std::move(l)); });
  }
  void TearDown() override {
    // `serve` occupies the thread until the server is closed, so closing has to come before the
    // join. The folder goes last because the socket lives in it.
    server->close();
    thread.join();
    std::filesystem::remove_all(dir);
  }

  static void writeExecutable(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the whole text is written
    // out before the file is made executable and run.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0700);
  }

  // Runs one wrapper inside `dir` and gives its exit code and output, or -1 and the error text
  // when it could not be run at all. An empty `host` points DOCKER_HOST at the fixture's own
  // socket.
  std::pair<int, std::string> run(const std::string& wrapper, std::vector<std::string> args,
                                  const std::string& host = "") {
    base::exec::Command cmd{.path = dir + "/" + wrapper,
                            .args = std::move(args),
                            .env = std::vector<std::string>{"DOCKER_HOST=" + (host.empty() ? "unix://" + socket : host),
                                                            "PATH=/usr/local/bin:/usr/bin:/bin"},
                            .dir = dir};
    base::exec::RunOptions options;
    options.combinedOutput = true;
    auto r = base::exec::run(base::Context::background(), cmd, options);
    if (!r) return {-1, r.error().message()};
    return {r->exitCode, r->output};
  }

  std::string dir, realClient, socket;
  std::unique_ptr<base::http::Server> server;
  std::thread thread;
  // Guards `posted`, `replyStatus` and `replyBody`, which the server's thread and the test thread
  // both use.
  std::mutex mu;
  std::vector<std::string> posted;
  int replyStatus = 200;
  std::string replyBody;
};

// Ends every word, the last included, with a NUL: `{"", "docker"}` becomes NUL, `docker`, NUL. The
// NUL is pushed as a character because appending the literal "\0" as a C string would add nothing.
std::string fields(std::initializer_list<std::string> words) {
  std::string out;
  for (const auto& w : words) {
    out += w;
    out.push_back('\0');
  }
  return out;
}

TEST_F(ComposeScriptTest, PrepareComposeCommandsThenRunTheRealClientWithoutBuilding) {
  // `status` and `reply` are what the server answers; `posted`, `exitCode` and `output` are what
  // must follow. `posted` starts with an empty word that the loop fills with the working
  // directory.
  struct Case {
    std::string name;
    std::string wrapper;
    std::vector<std::string> args;
    int status;
    std::string reply;
    std::string posted;  // "" when nothing may be posted
    int exitCode;
    std::string output;
  };
  // The post carries the words as typed, while the client's arguments may change: `compose up
  // --build web` is posted whole but runs as `[compose][up][web][--no-build]`. A `--build` that is
  // an option's value, as after `--scale`, or that follows the service of `run`, stays.
  const std::vector<Case> cases = {
      {"docker-compose up", "docker-compose", {"up"}, 200, "", fields({"", "docker", "compose", "up"}), 0,
       "[compose][up][--no-build]\n"},
      {"compose ls passes", "docker", {"compose", "ls"}, 200, "", "", 0, "[compose][ls]\n"},
      {"ps passes", "docker", {"ps"}, 200, "", "", 0, "[ps]\n"},
      {"--build dropped", "docker", {"compose", "up", "--build", "web"}, 200, "",
       fields({"", "docker", "compose", "up", "--build", "web"}), 0, "[compose][up][web][--no-build]\n"},
      {"options and their values kept", "docker", {"compose", "-f", "a.yml", "-p", "up", "up", "-d", "--scale", "--build", "web"},
       200, "", fields({"", "docker", "compose", "-f", "a.yml", "-p", "up", "up", "-d", "--scale", "--build", "web"}), 0,
       "[compose][-f][a.yml][-p][up][up][-d][--scale][--build][web][--no-build]\n"},
      {"build ends with the reply", "docker", {"compose", "build"}, 200, "built web",
       fields({"", "docker", "compose", "build"}), 0, "built web\n"},
      {"refused", "docker", {"compose", "up"}, 403, "{\"message\":\"no\"}", fields({"", "docker", "compose", "up"}), 1,
       "{\"message\":\"no\"}\n"},
      {"run keeps the service's command", "docker", {"compose", "run", "--rm", "web", "sh", "-c", "x", "--build"}, 200,
       "ok", fields({"", "docker", "compose", "run", "--rm", "web", "sh", "-c", "x", "--build"}), 0,
       "ok\n[compose][run][--rm][web][sh][-c][x][--build]\n"},
      {"run drops --build before the service", "docker", {"compose", "run", "--build", "-e", "A=1", "web", "--build"},
       200, "", fields({"", "docker", "compose", "run", "--build", "-e", "A=1", "web", "--build"}), 0,
       "[compose][run][-e][A=1][web][--build]\n"},
      {"create drops --build=...", "docker", {"compose", "create", "--build=true", "web"}, 200, "",
       fields({"", "docker", "compose", "create", "--build=true", "web"}), 0, "[compose][create][web][--no-build]\n"},
      {"a value that looks like --build stays", "docker", {"compose", "up", "-l", "--build", "--no-attach", "db"}, 200,
       "", fields({"", "docker", "compose", "up", "-l", "--build", "--no-attach", "db"}), 0,
       "[compose][up][-l][--build][--no-attach][db][--no-build]\n"},
      {"other prepared verbs run unchanged", "docker", {"compose", "pull", "--build", "web"}, 200, "",
       fields({"", "docker", "compose", "pull", "--build", "web"}), 0, "[compose][pull][--build][web]\n"},
      {"the verb after global options", "docker", {"compose", "--project-name=x", "--profile", "up", "--dry-run", "down"},
       200, "", fields({"", "docker", "compose", "--project-name=x", "--profile", "up", "--dry-run", "down"}), 0,
       "[compose][--project-name=x][--profile][up][--dry-run][down]\n"},
      {"docker-compose with an unprepared verb", "docker-compose", {"version"}, 200, "", "", 0,
       "[compose][version]\n"},
      {"no verb", "docker", {"compose", "-f", "a.yml"}, 200, "", "", 0, "[compose][-f][a.yml]\n"},
      {"docker-compose build ends with the reply", "docker-compose", {"-f", "a.yml", "build"}, 200, "built",
       fields({"", "docker", "compose", "-f", "a.yml", "build"}), 0, "built\n"},
      {"an empty 204 prints nothing", "docker", {"compose", "stop"}, 204, "", fields({"", "docker", "compose", "stop"}),
       0, "[compose][stop]\n"},
      {"a body's own lines and trailing newline are kept", "docker", {"compose", "up"}, 500, "line 1\nline 2\n",
       fields({"", "docker", "compose", "up"}), 1, "line 1\nline 2\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is released before the wrapper runs. Held any longer, it would block the server's
      // handler, and the wrapper would wait for a reply that never comes.
      std::lock_guard lock(mu);
      posted.clear();
      replyStatus = c.status;
      replyBody = c.reply;
    }
    auto [code, output] = run(c.wrapper, c.args);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(output, c.output);
    std::lock_guard lock(mu);
    if (c.posted.empty()) {
      EXPECT_TRUE(posted.empty());
    } else {
      ASSERT_EQ(posted.size(), 1u);
      std::string want = c.posted;
      // Inserted in front of the leading NUL, the folder becomes the first word.
      want.insert(0, dir);  // the working directory comes first
      EXPECT_EQ(posted[0], "POST /tolvane/compose-build " + want);
    }
  }
}

TEST_F(ComposeScriptTest, ACurlFailureEndsWithCurlsStatus) {
  auto [code, output] = run("docker", {"compose", "up"}, "unix://" + dir + "/missing.sock");
  EXPECT_EQ(code, 7) << output;  // curl: could not connect
  EXPECT_EQ(output.find("[compose]"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::test
