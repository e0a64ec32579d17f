// The daemons' API and the executable uploads through the console's route
// table on a loopback server, on SQLite and MariaDB, with real children
// written as shell scripts at test time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "access/audit.h"
#include "app/admin_api_test_support.h"
#include "base/json/json.h"
#include "daemons/daemon_control.h"
#include "daemons/supervisor.h"
#include "server/platform.h"
#include "server/runtime_identity.h"
#include "server/server_test_support.h"
#include "server/tune_config.h"

namespace tolvane::test {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registers daemons over HTTP, lets the supervisor run them as real bash scripts, and compares
// three records of each action: the reply, the operations_events rows and the audit log. Scripts
// signal their progress by writing files under the managed root, which the tests poll, so a step
// starts only once the child has reached the needed state. The upload tests send hand-built
// multipart bodies and look at the directory where accepted files land. Supervisor timings, tuning
// and runtime identity outlive a single test, so whoever changes them puts them back.
std::string str(const json::Value* v) { return v && v->asString() ? std::string(*v->asString()) : "<none>"; }
// Gives -1 for a missing member, which keeps it apart from a real 0 such as a restart count;
// alive() also rejects it as a pid.
int64_t num(const json::Value* v) { return v ? v->asInt64().value_or(-1) : -1; }
bool flag(const json::Value* v) { return v && v->asBool().value_or(false); }

// Signal 0 delivers nothing and only tests that the process exists. The pid > 0 test matters
// because kill() takes 0 as the caller's process group and -1 as every process it may signal, so a
// missing pid would look alive. A child that has exited but is not yet reaped still counts as
// alive.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Fixture for daemons that run for real: it shortens the supervisor's waits, writes the scripts
// and stops whatever the test registered through it.
class DaemonAPITest : public AdminAPITest {
 protected:
  void SetUp() override {
    AdminAPITest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    DaemonSupervisorTimings t;
    // Must stay longer than the 1 second that tick.sh sleeps in its TERM trap; with a shorter
    // grace that script would be killed before its clean exit.
    t.stopGrace = 2s;
    t.firstRelaunchDelay = 10ms;
    t.longestRelaunchDelay = 100ms;
    t.pipeWait = 500ms;
    setDaemonSupervisorTimings(t);
  }
  // Stops the children before the base class takes down what they depend on, then gives the
  // supervisor its default timings back for the next test.
  void TearDown() override {
    for (int64_t id : created) {
      Daemon d;
      d.ID = id;
      // Only the id and a name are filled in. The result of the stop is ignored, since a test may
      // have stopped or deleted the daemon already.
      d.Name = "cleanup";
      (void)stopManagedDaemon(200ms, d);
      forgetManagedDaemon(id);
    }
    setDaemonSupervisorTimings({});
    AdminAPITest::TearDown();
  }

  // Writes an executable bash script into the managed root and returns its path. A second call
  // with the same name overwrites the first script.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = fs::path(managedRoot.path()) / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is set and before anything runs it.
    std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(p, fs::perms(0750));
    return p.string();
  }
  // Builds the path only; nothing is created, so it also serves for files that a script is
  // expected to write later.
  std::string file(const std::string& name) const { return (fs::path(managedRoot.path()) / name).string(); }

  // Registers an existing script and remembers its id for TearDown. The name also becomes the unit
  // name, so it has to fit the unit_name pattern: "ticker" gives "ticker.service".
  int64_t registerDaemon(const std::string& name, const std::string& path, bool managed = true) {
    auto r = call("POST", "/api/daemons",
                  json::encode(json::Value::object()
                                   .set("name", name)
                                   .set("unit_name", name + ".service")
                                   .set("source_type", "existing")
                                   .set("target_kind", "script")
                                   .set("executable_path", path)
                                   .set("managed", managed)));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns an id. On failure the id is -1.
    EXPECT_EQ(r.status, 201) << r.raw;
    const int64_t id = num(r.data().find("id"));
    created.push_back(id);
    return id;
  }

  int64_t countAudit(std::string_view where) {
    // Audit events have to be flushed to the table before they are counted, or a fresh one could
    // be missed. The condition is pasted into the SQL as it stands.
    flushAuditEvents(base::Context::background());
    return count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE {}", where));
  }

  // A missing file reads as "", the same as an empty one, which lets the tests poll for content
  // without first checking that the file exists.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Polls every 10 ms for up to 30 seconds on the steady clock, which wall clock changes do not
  // move. On time-out it records the failure and returns false, so a caller that cannot go on
  // wraps it in ASSERT_TRUE.
  bool waitFor(const std::function<bool()>& done, std::string_view what) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Ids that TearDown stops and forgets. A test that registers an executable daemon without
  // registerDaemon has to add the id itself.
  std::vector<int64_t> created;
};

TEST_P(DaemonAPITest, RequestsAreValidatedInOrder) {
  const std::string ok = script("run.sh", "sleep 1");
  // The upload directory exists, so the UPLOAD row is refused for where its script lies, not
  // because the directory is missing.
  const std::string uploads = file(".tolvane/daemon-uploads");
  fs::create_directories(uploads);
  struct Case {
    std::string body;
    std::string error;
  };
  // The quotes are kept as the JSON escape \" inside the raw string; the comparison in the loop
  // decodes them.
  const std::string pattern = R"(unit_name must look like \"name.service\" (letters, digits, and \"_.@-\" only))";
  // Each row gets past the checks of the rows before it and fails at the next one. 248 letters and
  // the 8 characters of ".service" make 256, which is too long. A list of arguments alone already
  // makes source_type required, and " UPLOAD " is accepted as upload once trimmed and put in lower
  // case.
  const std::vector<Case> cases = {
      {R"({"name":" ","unit_name":"a.service"})", "name is required"},
      {R"({"name":"a"})", "unit_name is required"},
      {R"({"name":"a","unit_name":")" + std::string(248, 'a') + R"(.service"})", "unit_name is too long"},
      {R"({"name":"a","unit_name":"a.SERVICE"})", pattern},
      {R"({"name":"a","unit_name":"my app.service"})", pattern},
      {R"({"name":"a","unit_name":"a.service","arguments":[""]})", "source_type must be existing or upload"},
      {R"({"name":"a","unit_name":"a.service","source_type":"existing"})", "target_kind must be script or binary"},
      {R"({"name":"a","unit_name":"a.service","source_type":"existing","target_kind":"script","working_directory":"rel"})",
       "working directory must be an absolute path without control characters"},
      {R"({"name":"a","unit_name":"a.service","source_type":" UPLOAD ","target_kind":"script","executable_path":")" +
           ok + R"("})",
       "daemon executable is not ready: uploaded executable path is outside the Manager upload directory"},
      {R"({"name":"a","unit_name":"a.service","source_type":"existing","target_kind":"binary","executable_path":")" +
           ok + R"("})",
       "daemon executable is not ready: \"" + ok + "\" does not look like an ELF, Mach-O, or PE executable binary"},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/api/daemons", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // Wraps the expected text in quotes and decodes it as JSON, so \" becomes a quote. The last
    // row holds bare quotes around the path; that does not parse, the value falls back to null,
    // asString() is empty and the raw text is compared instead.
    EXPECT_EQ(r.text("error"), json::parse("\"" + c.error + "\"").value_or(json::Value()).asString().value_or(c.error))
        << c.body;
  }

  // Only a name and a unit: a unit daemon, managed, without executable fields.
  auto unit = call("POST", "/api/daemons", R"({"name":" web ","unit_name":"  web@1.service "})");
  ASSERT_EQ(unit.status, 201) << unit.raw;
  // The blanks around the unit name were trimmed before it was stored, which is why the later
  // request with the bare name collides with it.
  EXPECT_EQ(str(unit.data().find("unit_name")), "web@1.service");
  EXPECT_TRUE(flag(unit.data().find("managed")));
  // The executable fields are left out of the reply altogether, not sent empty.
  EXPECT_EQ(unit.data().find("executable_path"), nullptr);
  EXPECT_EQ(unit.data().find("arguments"), nullptr);
  // The names differ, so the conflict comes from the unit name alone.
  auto dup = call("POST", "/api/daemons", R"({"name":"other","unit_name":"web@1.service"})");
  EXPECT_EQ(dup.status, 409) << dup.raw;
  EXPECT_EQ(countAudit("action = 'daemon.register' AND detail = 'web (web@1.service)'"), 1);

  // A source type in capitals is stored in lower case.
  auto exe = call("POST", "/api/daemons",
                  json::encode(json::Value::object()
                                   .set("name", "runner")
                                   .set("unit_name", "runner.service")
                                   .set("source_type", "EXISTING")
                                   .set("target_kind", "Script")
                                   .set("executable_path", ok)
                                   .set("arguments", json::Value::array().push("--once"))));
  ASSERT_EQ(exe.status, 201) << exe.raw;
  // This daemon did not go through registerDaemon, so its id is added by hand.
  created.push_back(num(exe.data().find("id")));
  EXPECT_EQ(str(exe.data().find("source_type")), "existing");
  EXPECT_EQ(str(exe.data().find("target_kind")), "script");

  auto list = call("GET", "/api/daemons");
  ASSERT_EQ(list.status, 200);
  // The unit daemon and the runner: neither the refused rows nor the duplicate left a record.
  ASSERT_EQ(list.data().size(), 2u);
  // 0 is refused as an id, while 999 is a valid id that no daemon has.
  EXPECT_EQ(call("GET", "/api/daemons/0").text("error"), "Invalid daemon id");
  EXPECT_EQ(call("GET", "/api/daemons/999").status, 404);
}

// Takes one daemon through its life: start, a refused edit, a stop with a competing restart, the
// same edit accepted, a reload that fails, and removal. The order matters, since each step relies
// on the state the one before left.
TEST_P(DaemonAPITest, ControlStatusEditAndDelete) {
  const std::string termFile = file("got-term");
  // The trap writes its file first and then sleeps a second, which keeps the stop pending long
  // enough to be observed. "ready" is written after the trap is set, because an earlier TERM would
  // simply end bash. The loop sleeps in short steps, as bash runs a trap only after its foreground
  // command returns.
  const int64_t id = registerDaemon(
      "ticker", script("tick.sh", "trap 'echo term > " + termFile + "; sleep 1; exit 0' TERM\necho ok > " +
                                      file("ready") + "\nwhile true; do sleep 0.05; done"));
  const std::string base = "/api/daemons/" + std::to_string(id);

  auto started = call("POST", base + "/start");
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.text("message"), "ticker is running under the Manager service account.");
  const int pid = static_cast<int>(num(started.data().find("pid")));
  EXPECT_TRUE(alive(pid));
  ASSERT_TRUE(waitFor([&] { return !read(file("ready")).empty(); }, "the trap to be set"));
  // The event's detail carries the pid after the message, while the audit detail checked next has
  // the unit name and no pid.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM operations_events WHERE resource_id = {} AND event_type = "
                              "'daemon.start' AND status = 'active' AND trigger_type = 'manual' AND actor = 'root' "
                              "AND detail = 'ticker is running under the Manager service account. (pid {})'",
                              id, pid)),
            1);
  EXPECT_EQ(countAudit(fmt::format("action = 'daemon.start' AND resource_id = '{}' AND detail = 'ticker "
                                   "(ticker.service) -> ticker is running under the Manager service account.'",
                                   id)),
            1);

  auto status = call("GET", base + "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(str(status.data().find("state")), "active");
  EXPECT_EQ(num(status.data().find("restart_count")), 0);

  // Editing waits for a stop, whatever changes.
  const std::string edit = R"({"name":"ticker","description":"changed","unit_name":"ticker.service",
      "source_type":"existing","target_kind":"script","executable_path":")" + file("tick.sh") + R"("})";
  // The body changes nothing but the description; it is sent again unchanged after the stop, where
  // it must be accepted.
  auto refused = call("PUT", base, edit);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.text("error"), "stop this Manager-supervised daemon before editing its executable settings");

  // A second action while the stop waits out its grace.
  std::thread stopper([&] {
    // The thread has a client of its own, because the fixture's client sends the restart at the
    // same time.
    testing::HttpTestClient own(server->address());
    auto stopped = own.request("POST", base + "/stop", {{"Cookie", rootCookie}});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status, 200) << stopped->body;
    EXPECT_NE(stopped->body.find(R"("message":"ticker is stopped.")"), std::string::npos) << stopped->body;
  });
  // Once the trap has written its file the stop has sent its signal and is waiting for the script
  // to finish its one-second sleep.
  ASSERT_TRUE(waitFor([&] { return !read(termFile).empty(); }, "the stop's SIGTERM"));
  auto busy = call("POST", base + "/restart");
  // The restart's reply is already in hand before the join, so it was answered while the stop was
  // still running.
  stopper.join();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.text("error"), "a control action is already running for this daemon");
  // A refusal because of a running action is audited but leaves no operations event, as the next
  // count shows.
  EXPECT_EQ(countAudit(fmt::format("action = 'daemon.restart' AND resource_id = '{}'", id)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM operations_events WHERE resource_id = {} AND "
                              "event_type = 'daemon.restart'",
                              id)),
            0);
  // Fails only when both hold: a pid that still answers is no proof by itself, as the number may
  // belong to a process not yet reaped or to a new one.
  EXPECT_FALSE(alive(pid) && managedDaemonRunning(id));

  auto edited = call("PUT", base, edit);
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(str(edited.data().find("description")), "changed");

  auto reload = call("POST", base + "/reload");
  // Unlike the busy refusal, a reload that was attempted and failed is recorded in both places:
  // audited as failed and stored as a failed event.
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.text("error"), "ticker is not running");
  EXPECT_EQ(countAudit(fmt::format("action = 'daemon.reload' AND detail = 'ticker (ticker.service) -> failed: "
                                   "ticker is not running'")),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM operations_events WHERE resource_id = {} AND "
                              "event_type = 'daemon.reload' AND status = 'failed'",
                              id)),
            1);

  auto removed = call("DELETE", base);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.text("message"), "Daemon unregistered");
  EXPECT_EQ(call("GET", base).status, 404);
  EXPECT_EQ(countAudit(fmt::format("action = 'daemon.unregister' AND resource_id = '{}'", id)), 1);
}

// The script ignores TERM, so a deletion can succeed only if the supervisor goes on to kill it
// once the grace is over.
TEST_P(DaemonAPITest, DeleteStopsADaemonThatIgnoresTerm) {
  DaemonSupervisorTimings t = daemonSupervisorTimings();
  // Changes the grace alone and keeps the fixture's other timings, so the test waits 300 ms rather
  // than 2 seconds for the kill.
  t.stopGrace = 300ms;
  setDaemonSupervisorTimings(t);
  const int64_t id = registerDaemon("stubborn", script("s.sh", "trap '' TERM\nwhile true; do sleep 0.05; done"));
  auto started = call("POST", "/api/daemons/" + std::to_string(id) + "/start");
  ASSERT_EQ(started.status, 200) << started.raw;
  const int pid = static_cast<int>(num(started.data().find("pid")));
  auto removed = call("DELETE", "/api/daemons/" + std::to_string(id));
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_FALSE(managedDaemonRunning(id));
  // The supervisor may drop the daemon before the kernel has let go of its pid, so the process is
  // polled for instead of checked once.
  EXPECT_TRUE(waitFor([&] { return !alive(pid); }, "the killed daemon to be reaped"));
}

// Registering and deleting a unit daemon need no systemd; starting it and asking its status do,
// and both answer with the same text.
TEST_P(DaemonAPITest, UnitDaemonsAreUnsupportedHere) {
  auto unit = call("POST", "/api/daemons", R"({"name":"web","unit_name":"web.service"})");
  ASSERT_EQ(unit.status, 201);
  const std::string base = "/api/daemons/" + std::to_string(num(unit.data().find("id")));
  const std::string unsupported(kSystemdUnsupportedDetail);
  auto start = call("POST", base + "/start");
  // A failed action gives 500, whereas a status that cannot be obtained gives 503.
  EXPECT_EQ(start.status, 500);
  EXPECT_EQ(start.text("error"), unsupported);
  auto status = call("GET", base + "/status");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.text("error"), unsupported);
  // The failed start is still recorded, and its command column holds the literal word <action>
  // rather than "start".
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_events WHERE event_type = 'daemon.start' AND status = 'failed' "
                  "AND command = 'systemctl <action> web.service'"),
            1);
  EXPECT_EQ(call("DELETE", base).status, 200);
}

// ---- Uploads -----------------------------------------------------------------

class ExecutableUploadTest : public AdminAPITest {
 protected:
  // One section of a multipart form, kept as raw text so that tests can send names a regular
  // client would escape.
  struct Part {
    std::string name;
    std::string filename;  // empty: a text field
    std::string content;
  };
  // Joins the parts by hand: a delimiter line, the header, an empty line, the content. The line
  // break after the content belongs to the next delimiter and does not count towards the file's
  // size. Names are not escaped, and content holding the delimiter would be split.
  static std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
      body += "--XBOUNDARYX\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
      body += "\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--XBOUNDARYX--\r\n";
  }
  // Sends the form as the administrator. The default content type must name the same boundary that
  // multipart() writes. A transport failure records a test failure and returns an empty Reply; a
  // body that is not JSON stays readable in raw.
  Reply upload(std::string_view route, const std::vector<Part>& parts,
               std::string contentType = "multipart/form-data; boundary=XBOUNDARYX") {
    auto r = client->request("POST", route, {{"Cookie", rootCookie}, {"Content-Type", contentType}}, multipart(parts));
    EXPECT_TRUE(r.has_value());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    if (auto parsed = json::parse(r->body)) out.body = std::move(*parsed);
    return out;
  }
  // Lists the stored files of one upload scope. A directory that does not exist gives an empty
  // list, so the check for nothing left behind holds whether or not it was created.
  std::vector<std::string> stored(std::string_view scope) const {
    std::vector<std::string> names;
    const fs::path dir = fs::path(managedRoot.path()) / ".tolvane" / scope;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  static constexpr std::string_view kScript = "#!/bin/bash\necho hi\n";
};

TEST_P(ExecutableUploadTest, StoresAScriptForDaemons) {
  // The kind is trimmed and put in lower case, and the client's directory part is dropped:
  // "../x/run.sh" is stored as "run.sh".
  auto r = upload("/api/daemons/uploads", {{"kind", "", " SCRIPT "}, {"file", "../x/run.sh", std::string(kScript)}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.text("message"), "Daemon file uploaded and validated");
  const json::Value& d = r.data();
  const std::string path = str(d.find("path"));
  // The reply gives a resolved path, so the temporary root must be resolved too before the
  // prefixes are compared.
  const std::string dir = fs::canonical(managedRoot.path()).string() + "/.tolvane/daemon-uploads/";
  ASSERT_TRUE(path.starts_with(dir)) << path;
  const std::string name = path.substr(dir.size());
  // 16 hexadecimal digits and the 7 characters of "-run.sh" make 23. The first character outside
  // the hexadecimal set is then the hyphen at index 16.
  ASSERT_EQ(name.size(), 16u + 7u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(name.substr(16), "-run.sh");
  EXPECT_EQ(str(d.find("filename")), "run.sh");
  EXPECT_EQ(str(d.find("kind")), "script");
  EXPECT_EQ(num(d.find("size")), static_cast<int64_t>(kScript.size()));
  EXPECT_TRUE(flag(d.find("ready")));
  // An upload under this identity ends with mode 0750 and counts as not repaired; the group policy
  // test shows the other outcome.
  EXPECT_EQ(str(d.find("mode")), "0750");
  EXPECT_FALSE(flag(d.find("repaired")));
  EXPECT_EQ(str(d.find("message")), "File exists, is regular, and is ready for the runtime user.");
  flushAuditEvents(base::Context::background());
  // The audit row is keyed by the stored name with its prefix, while the detail keeps the name the
  // user sent.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE action = 'daemon.upload' AND resource_type = "
                              "'daemon_upload' AND resource_id = '{}' AND detail = 'script: run.sh' AND actor = 'root'",
                              name)),
            1);

  // The stored file can be registered as an uploaded daemon.
  auto reg = call("POST", "/api/daemons",
                  json::encode(json::Value::object()
                                   .set("name", "up")
                                   .set("unit_name", "up.service")
                                   .set("source_type", "upload")
                                   .set("target_kind", "script")
                                   .set("executable_path", path)));
  EXPECT_EQ(reg.status, 201) << reg.raw;
}

TEST_P(ExecutableUploadTest, RefusesWithTheTextsAndLeavesNothing) {
  struct Case {
    std::vector<Part> parts;
    std::string error;
  };
  // A missing kind is refused like a wrong one. The explicit length 7 keeps the NUL inside
  // "run\0.sh", which would otherwise end the string after "run". The last text is only a
  // beginning, because the message goes on with details of the file.
  const std::vector<Case> cases = {
      {{{"kind", "", "elf"}, {"file", "run.sh", std::string(kScript)}}, "kind must be script or binary"},
      {{{"file", "run.sh", std::string(kScript)}}, "kind must be script or binary"},
      {{{"kind", "", "script"}}, "file is required"},
      {{{"kind", "", "script"}, {"file", "   ", std::string(kScript)}}, "invalid filename"},
      {{{"kind", "", "script"}, {"file", "..", std::string(kScript)}}, "invalid filename"},
      {{{"kind", "", "script"}, {"file", "a\\\\b.sh", std::string(kScript)}}, "invalid filename"},  // a\b.sh once unquoted
      {{{"kind", "", "script"}, {"file", std::string("run\0.sh", 7), std::string(kScript)}}, "invalid filename"},
      {{{"kind", "", "script"}, {"file", "empty.sh", ""}}, "unable to store upload: uploaded file is empty"},
      {{{"kind", "", "binary"}, {"file", "run.sh", std::string(kScript)}}, "uploaded file is not runnable: "},
  };
  for (const Case& c : cases) {
    auto r = upload("/api/daemons/uploads", c.parts);
    EXPECT_EQ(r.status, 400) << c.error << ": " << r.raw;
    EXPECT_TRUE(r.text("error").starts_with(c.error)) << r.text("error");
  }
  // Sends the script declared as a binary again to check the end of its message, which the table
  // compares only by its start.
  auto binary = upload("/api/daemons/uploads", {{"kind", "", "binary"}, {"file", "run.sh", std::string(kScript)}});
  EXPECT_TRUE(binary.text("error").ends_with("does not look like an ELF, Mach-O, or PE executable binary"))
      << binary.raw;
  // Covers the rows refused after their content was examined too, the empty file and the script
  // declared as a binary: their data must be gone.
  EXPECT_TRUE(stored("daemon-uploads").empty());

  auto plain = client->request("POST", "/api/scheduler/uploads",
                               {{"Cookie", rootCookie}, {"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 400);
  EXPECT_NE(plain->body.find("upload too large or malformed: "), std::string::npos) << plain->body;
}

TEST_P(ExecutableUploadTest, TheLimitCountsTheFileAlone) {
  ScopedEnv env{{"TOLVANE_MAX_UPLOAD_MB", "1"}};
  // The limit is read from the environment when the tuning is loaded, so setting the variable
  // alone would not change it.
  loadTuneConfig();
  std::string exact(1048576, 'e');
  // Puts the 12-byte shebang line over the first 12 letters, so the file stays at exactly 1048576
  // bytes and still passes as a script.
  exact.replace(0, 12, "#!/bin/bash\n");
  // The whole request is larger than the limit because of the form's delimiters and the kind
  // field, and it must still be accepted.
  auto ok = upload("/api/scheduler/uploads", {{"kind", "", "script"}, {"file", "big.sh", exact}});
  EXPECT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(ok.text("message"), "Scheduler file uploaded and validated");
  EXPECT_EQ(num(ok.data().find("size")), 1048576);
  auto over = upload("/api/scheduler/uploads", {{"kind", "", "script"}, {"file", "big.sh", exact + "x"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.text("error"), "unable to store upload: uploaded file exceeds the 1048576-byte limit");
  // The file one byte over the limit left nothing beside the accepted one.
  EXPECT_EQ(stored("scheduler-uploads").size(), 1u);
  flushAuditEvents(base::Context::background());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'task.upload' AND resource_type = "
                  "'scheduler_upload'"),
            1);
  // Removes the variable and loads again, since restoring the environment later would not by
  // itself reset the loaded limit.
  env.set("TOLVANE_MAX_UPLOAD_MB", std::nullopt);
  loadTuneConfig();
}

TEST_P(ExecutableUploadTest, GroupPolicyProvisionsGroupExecution) {
  auto identity = resolveRuntimeIdentity();
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  runtimeIdentity group = *identity;
  group.ModePolicy = "group";
  // The identity is shared by the whole process, so it is put back right after the upload and
  // before the first assertion, which could leave the test early.
  setRuntimeIdentity(group);
  auto r = upload("/api/daemons/uploads", {{"kind", "", "script"}, {"file", "run.sh", std::string(kScript)}});
  runtimeIdentity restored = *identity;
  restored.ModePolicy = "private";
  setRuntimeIdentity(restored);
  ASSERT_EQ(r.status, 201) << r.raw;
  // Under the group policy the group also gets write access, 0770 instead of 0750, and the change
  // is reported as a repair.
  EXPECT_EQ(str(r.data().find("mode")), "0770");
  EXPECT_TRUE(flag(r.data().find("repaired")));
  EXPECT_EQ(str(r.data().find("message")), "Executable permissions were provisioned on upload.");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(DaemonAPITest);
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(ExecutableUploadTest);

}  // namespace
}  // namespace tolvane::test
