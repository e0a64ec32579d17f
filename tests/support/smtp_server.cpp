#include "support/smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tolvane::testsupport {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path makeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Starts argv[0] with stdout sent to `stdoutFd` (or the log) and stderr to
// `logPath`; returns the pid.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, const fs::path& logPath, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

void run(const std::vector<std::string>& argv, const fs::path& cwd) {
  fs::path log = cwd / "openssl.log";
  pid_t pid = spawn(argv, -1, log, cwd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + argv[1] + " " + argv[2] + "\n" + readFile(log));
  }
}

struct PKI {
  fs::path dir;
  std::string caFile;
  fs::path cert, key, otherCert, otherKey;
};

constexpr const char* kOpenSSLConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// A CA and a server certificate it issued, as prefix-ca.pem,
// prefix-server.pem and prefix-server.key.
void makeChain(const fs::path& dir, const std::string& prefix, const std::string& caName) {
  const std::string ossl = "/usr/bin/openssl";
  const std::string cnf = (dir / "openssl.cnf").string();
  run({ossl, "req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", prefix + "-ca.key", "-out", prefix + "-ca.pem", "-days",
       "2", "-subj", "/CN=" + caName},
      dir);
  run({ossl, "req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", prefix + "-server.key", "-out", prefix + "-server.csr", "-subj", "/CN=localhost"},
      dir);
  run({ossl, "x509", "-req", "-in", prefix + "-server.csr", "-CA", prefix + "-ca.pem", "-CAkey", prefix + "-ca.key",
       "-set_serial", "2", "-days", "2", "-extfile", cnf, "-extensions", "server_ext", "-out",
       prefix + "-server.pem"},
      dir);
}

const PKI& pki() {
  static const PKI p = [] {
    PKI r;
    r.dir = makeTempDir("tolvane-test-pki-");
    std::ofstream(r.dir / "openssl.cnf") << kOpenSSLConfig;
    makeChain(r.dir, "trusted", "Tolvane Test CA");
    makeChain(r.dir, "other", "Untrusted Test CA");
    r.caFile = (r.dir / "trusted-ca.pem").string();
    r.cert = r.dir / "trusted-server.pem";
    r.key = r.dir / "trusted-server.key";
    r.otherCert = r.dir / "other-server.pem";
    r.otherKey = r.dir / "other-server.key";
    ::setenv("SSL_CERT_FILE", r.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    static const fs::path cleanup = r.dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(cleanup, ec);
    });
    return r;
  }();
  return p;
}

}  // namespace

const std::string& testCAFile() { return pki().caFile; }

SMTPServer::SMTPServer(SMTPServerOptions options) : options_(std::move(options)) {
  dir_ = makeTempDir("tolvane-test-smtp-");
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(TOLVANE_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                   "--host", options_.host, "--dir", dir_.string()};
  switch (options_.security) {
    case SMTPSecurity::Plain: argv.insert(argv.end(), {"--mode", "plain"}); break;
    case SMTPSecurity::StartTLS: argv.insert(argv.end(), {"--mode", "starttls"}); break;
    case SMTPSecurity::StartTLSRequired: argv.insert(argv.end(), {"--mode", "starttls-required"}); break;
    case SMTPSecurity::ImplicitTLS: argv.insert(argv.end(), {"--mode", "tls"}); break;
  }
  if (options_.security != SMTPSecurity::Plain) {
    const PKI& p = pki();
    argv.insert(argv.end(), {"--cert", (options_.untrustedCertificate ? p.otherCert : p.cert).string(), "--key",
                             (options_.untrustedCertificate ? p.otherKey : p.key).string()});
  }
  if (!options_.authUser.empty()) {
    argv.insert(argv.end(), {"--auth-user", options_.authUser, "--auth-password", options_.authPassword});
  }
  if (options_.authOverCleartext) argv.push_back("--auth-cleartext");
  for (const auto& r : options_.refuseRecipients) argv.insert(argv.end(), {"--refuse", r});

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  fs::path log = dir_ / "server.log";
  try {
    pid_ = spawn(argv, fds[1], log, {});
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);

  // The server prints "READY <port>" once it listens.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!out.starts_with("READY ")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("test SMTP server did not start:\n" + out + readFile(log));
  }
  port_ = static_cast<uint16_t>(std::stoi(out.substr(6)));
}

SMTPServer::~SMTPServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<ReceivedMessage> SMTPServer::messages() const {
  std::vector<fs::path> metas;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".json") metas.push_back(entry.path());
  }
  std::sort(metas.begin(), metas.end());
  std::vector<ReceivedMessage> out;
  for (const auto& meta : metas) {
    auto j = nlohmann::json::parse(readFile(meta));
    ReceivedMessage m;
    m.mailFrom = j.value("mail_from", "");
    m.mailOptions = j.value("mail_options", std::vector<std::string>{});
    m.rcptTo = j.value("rcpt_tos", std::vector<std::string>{});
    m.authUser = j.value("auth_user", "");
    fs::path eml = meta;
    m.data = readFile(eml.replace_extension(".eml"));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SMTPCommand> SMTPServer::transcript() const {
  std::vector<SMTPCommand> out;
  std::istringstream in(readFile(dir_ / "transcript.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out.push_back({j.value("conn", 0), j.value("cmd", ""), j.value("tls", false)});
  }
  return out;
}

}  // namespace tolvane::testsupport
