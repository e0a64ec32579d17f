// A stand-in for the docker and docker-compose programs in tests. It runs
// as a copy (or hard link) named "docker" or "docker-compose" in a folder
// that also holds "scenario.json", which it finds beside its own executable
// (never through the environment, which the console's runners strip or
// rebuild). The scenario's rules are tried in order and the first that
// matches the program name and argument list answers; with none matching it
// exits 0 silently. Every call appends one line of JSON to "calls.jsonl" in
// one O_APPEND write, so concurrent calls never interleave.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

extern char** environ;

namespace {

using nlohmann::json;

std::string selfPath() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> textList(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v) out.push_back(s.is_string() ? s.get<std::string>() : s.dump());
  return out;
}

bool matches(const json& rule, const std::string& program, const std::vector<std::string>& args,
             const std::string& joined) {
  if (rule.contains("program") && rule["program"].is_string() && !rule["program"].get<std::string>().empty() &&
      rule["program"].get<std::string>() != program) {
    return false;
  }
  if (rule.contains("exact") && textList(rule["exact"]) != args) return false;
  if (rule.contains("prefix")) {
    const auto prefix = textList(rule["prefix"]);
    if (prefix.size() > args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (prefix[i] != args[i]) return false;
    }
  }
  if (rule.contains("pattern") && rule["pattern"].is_string()) {
    const RE2 re(rule["pattern"].get<std::string>());
    if (!re.ok() || !RE2::PartialMatch(joined, re)) return false;
  }
  return true;
}

void sleepSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = selfPath();
  const std::string dir = self.substr(0, self.rfind('/'));
  const std::string program = self.substr(self.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }

  json scenario = json::parse(readFile(dir + "/scenario.json"), nullptr, false);
  json answer = json::object();
  if (scenario.is_object() && scenario.contains("rules") && scenario["rules"].is_array()) {
    for (const auto& rule : scenario["rules"]) {
      if (rule.is_object() && matches(rule, program, args, joined)) {
        answer = rule;
        break;
      }
    }
  }

  const std::string input = readAll(STDIN_FILENO);
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  json call = json::object();
  call["program"] = program;
  call["argv"] = args;
  call["dir"] = cwd;
  call["stdin"] = input;
  json names = json::array();
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    names.push_back(name);
    if (name == "DOCKER_HOST" || name == "DOCKER_CONFIG" || name == "BUILDX_CONFIG" || name == "PATH") {
      env[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
  }
  call["env_names"] = names;
  call["env"] = env;
  const std::string line = call.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int log = ::open((dir + "/calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    writeAll(log, line);
    ::close(log);
  }

  sleepSeconds(answer.value("delay", 0.0));
  std::string out = answer.value("stdout", std::string());
  if (answer.contains("stdoutFile")) out += readFile(answer["stdoutFile"].get<std::string>());
  if (answer.value("echoStdin", false)) out += input;
  writeAll(STDOUT_FILENO, out);
  writeAll(STDERR_FILENO, answer.value("stderr", std::string()));

  const double hold = answer.value("holdPipe", 0.0);
  if (hold > 0) {
    // A grandchild in a session of its own keeps standard output open after
    // this process has gone, out of reach of a kill of the process group.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      sleepSeconds(hold);
      ::_exit(0);
    }
    // Written by this process, so it is there once the call has returned.
    const std::string pidLine = std::to_string(pid) + "\n";
    const int f = ::open((dir + "/holder.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f >= 0) {
      writeAll(f, pidLine);
      ::close(f);
    }
  }
  const int sig = answer.value("signal", 0);
  if (sig > 0) {
    std::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return answer.value("exit", 0);
}
