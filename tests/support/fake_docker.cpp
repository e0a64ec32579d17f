#include "support/fake_docker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder of this test binary's programs, made once.
class FakeDockerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { (void)dir(); }
  void TearDown() override {
    std::error_code ec;
    // dir_ ends in /bin, so its parent is the folder mkdtemp made; the error_code overload keeps
    // teardown from throwing.
    if (!dir_.empty()) fs::remove_all(fs::path(dir_).parent_path(), ec);
  }

  const std::string& dir() {
    if (!dir_.empty()) return dir_;
    std::string tmpl = (fs::temp_directory_path() / "tolvane-fake-docker-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs the string's own buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("fake docker: mkdtemp failed");
    const std::string bin = tmpl + "/bin";
    fs::create_directory(bin);
    for (const char* name : {"docker", "docker-compose"}) {
      const std::string target = bin + "/" + name;
      // A hard link when the build and the temporary folder share a file
      // system, else a copy: either way /proc/self/exe names this folder.
      if (::link(TOLVANE_FAKE_DOCKER, target.c_str()) != 0) {
        fs::copy_file(TOLVANE_FAKE_DOCKER, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
      }
    }
    std::ofstream(bin + "/scenario.json") << "{\"rules\":[]}";
    const char* old = std::getenv("PATH");
    // Without an old PATH no colon is added, since an empty PATH entry would mean the current
    // directory.
    const std::string path = bin + (old != nullptr && *old != 0 ? ":" + std::string(old) : "");
    ::setenv("PATH", path.c_str(), 1);
    // Set last, so a throw above leaves it empty and the next call starts over.
    dir_ = bin;
    return dir_;
  }

 private:
  std::string dir_;
};

FakeDockerEnvironment* environment() {
  static FakeDockerEnvironment* env = [] {
    auto* e = new FakeDockerEnvironment;
    ::testing::AddGlobalTestEnvironment(e);  // owned by GoogleTest
    return e;
  }();
  return env;
}

// Registered with GoogleTest before main runs, in every test binary that
// uses the fixture (this file is linked in exactly then).
[[maybe_unused]] const bool registered = (environment(), true);

json ruleJSON(const FakeDockerRule& r) {
  json j = json::object();
  if (!r.program.empty()) j["program"] = r.program;
  // exact and prefix are optionals, so an empty list is still written: exact [] asks for a call
  // without arguments, while leaving it unset asks nothing.
  if (r.exact) j["exact"] = *r.exact;
  if (r.prefix) j["prefix"] = *r.prefix;
  if (!r.pattern.empty()) j["pattern"] = r.pattern;
  if (!r.stdoutText.empty()) j["stdout"] = r.stdoutText;
  if (!r.stdoutFile.empty()) j["stdoutFile"] = r.stdoutFile;
  if (!r.stderrText.empty()) j["stderr"] = r.stderrText;
  j["exit"] = r.exitCode;
  if (r.delay > 0) j["delay"] = r.delay;
  if (r.echoStdin) j["echoStdin"] = true;
  if (r.holdPipe > 0) j["holdPipe"] = r.holdPipe;
  if (r.signal > 0) j["signal"] = r.signal;
  return j;
}

// A missing file reads as an empty string, which calls() turns into no calls and holderPid() into
// -1.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Arguments are not quoted, so {"a b"} and {"a", "b"} both give "a b"; use argv where the split
// matters.
std::string FakeDockerCall::line() const {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

bool FakeDockerCall::hasEnv(std::string_view name) const {
  for (const auto& n : envNames) {
    if (n == name) return true;
  }
  return false;
}

FakeDocker::FakeDocker() {
  writeScenario();
  clearCalls();
}

FakeDocker::~FakeDocker() {
  // Without rules, a program started between tests gets no answer meant for this one.
  rules_.clear();
  writeScenario();
  clearCalls();
}

std::string FakeDocker::binDir() { return environment()->dir(); }

std::string FakeDocker::path() {
  (void)binDir();
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

FakeDocker& FakeDocker::on(FakeDockerRule rule) {
  rules_.push_back(std::move(rule));
  writeScenario();
  return *this;
}

FakeDocker& FakeDocker::answer(std::string pattern, std::string out, int code) {
  return on(FakeDockerRule{.pattern = std::move(pattern), .stdoutText = std::move(out), .exitCode = code});
}

void FakeDocker::clearRules() {
  rules_.clear();
  writeScenario();
}

void FakeDocker::writeScenario() const {
  json rules = json::array();
  for (const auto& r : rules_) rules.push_back(ruleJSON(r));
  const std::string target = binDir() + "/scenario.json";
  // Renamed into place: a call running meanwhile reads the old or the new.
  std::ofstream(target + ".tmp") << json{{"rules", rules}}.dump();
  // The temporary stream above closes at the end of its statement, so the file is complete before
  // the rename.
  fs::rename(target + ".tmp", target);
}

std::vector<FakeDockerCall> FakeDocker::calls() const {
  std::vector<FakeDockerCall> out;
  std::istringstream in(slurp(binDir() + "/calls.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off a broken line, such as one still being written, parses to a discarded
    // value and is skipped below.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    FakeDockerCall c;
    c.program = j.value("program", "");
    c.argv = j.value("argv", std::vector<std::string>{});
    c.dir = j.value("dir", "");
    c.stdinData = j.value("stdin", "");
    c.envNames = j.value("env_names", std::vector<std::string>{});
    c.env = j.value("env", std::map<std::string, std::string>{});
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<FakeDockerCall> FakeDocker::calls(std::string_view pattern) const {
  const RE2 re{std::string(pattern)};
  std::vector<FakeDockerCall> out;
  // The loop owns the list calls() returned, so matching entries can be moved out of it.
  for (auto& c : calls()) {
    if (RE2::PartialMatch(c.line(), re)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<FakeDockerCall> FakeDocker::lastCall(std::string_view pattern) const {
  auto list = calls(pattern);
  if (list.empty()) return std::nullopt;
  return std::move(list.back());
}

int FakeDocker::countCalls(std::string_view pattern) const { return static_cast<int>(calls(pattern).size()); }

void FakeDocker::clearCalls() {
  std::error_code ec;
  // With error_code a file that is not there is no failure.
  fs::remove(binDir() + "/calls.jsonl", ec);
  fs::remove(binDir() + "/holder.pid", ec);
}

int FakeDocker::holderPid() const {
  const std::string text = slurp(binDir() + "/holder.pid");
  return text.empty() ? -1 : std::atoi(text.c_str());
}

}  // namespace tolvane::testing
