/*
 * Runs a Python SMTP server as a child process for each SMTPServer object and reads back what it
 * received. The constructor turns the options into command-line flags, waits for the port the
 * child prints, and gives up with the child's output as the error. After that the two sides share
 * only the temporary directory dir_, which messages() and transcript() read afresh on each call.
 * TLS modes also draw on one set of certificates that pki() builds once per process. The
 * destructor stops the child before deleting the directory.
 */
#include "support/smtp_server.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
namespace exec = base::exec;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so transcript() returns an
// empty list while its file does not exist.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path makeTempDir(const char* prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and tmpl then holds
  // the real name.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Runs in dir, so the bare file names makeChain() passes resolve there. args must not be empty: a
// failed command is reported by its first argument, the subcommand.
void runOpenSSL(const fs::path& dir, std::vector<std::string> args) {
  exec::Command cmd{.path = "/usr/bin/openssl", .args = std::move(args), .dir = dir.string()};
  auto r = exec::run(base::Context::background(), cmd, {.combinedOutput = true});
  if (!r) throw std::runtime_error("openssl: " + r.error().message());
  if (!r->ok()) throw std::runtime_error("openssl " + cmd.args[0] + ": " + r->error->message() + "\n" + r->output);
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

// A CA and a server certificate it issued: prefix-ca.pem,
// prefix-server.pem and prefix-server.key.
void makeChain(const fs::path& dir, const std::string& prefix, const std::string& caName) {
  // The config must already be in dir; pki() writes it first.
  const std::string cnf = (dir / "openssl.cnf").string();
  runOpenSSL(dir, {"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", prefix + "-ca.key", "-out", prefix + "-ca.pem",
                   "-days", "2", "-subj", "/CN=" + caName});
  runOpenSSL(dir, {"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", prefix + "-server.key", "-out", prefix + "-server.csr", "-subj",
                   "/CN=localhost"});
  // x509 -req does not copy extensions from the request by default, so server_ext is given here.
  // Without it the certificate would lack the subjectAltName entries that clients match against
  // localhost or 127.0.0.1.
  runOpenSSL(dir, {"x509", "-req", "-in", prefix + "-server.csr", "-CA", prefix + "-ca.pem", "-CAkey",
                   prefix + "-ca.key", "-set_serial", "2", "-days", "2", "-extfile", cnf, "-extensions",
                   "server_ext", "-out", prefix + "-server.pem"});
}

// The static initializer runs on the first call only, and later calls return the same object. If
// it throws, the next call starts again with a new directory.
const PKI& pki() {
  static const PKI p = [] {
    PKI r;
    r.dir = makeTempDir("tolvane-test-pki-");
    // The temporary stream closes at the end of this statement, so the config is fully written
    // before openssl reads it.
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
    // atexit takes a plain function pointer, so the lambda cannot capture and the path has to be
    // static. It is built before the handler is registered, hence still alive when the handler
    // runs.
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
  std::vector<std::string> args = {std::string(TOLVANE_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                   "--host", options_.host, "--dir", dir_.string(), "--log",
                                   (dir_ / "server.log").string()};
  switch (options_.security) {
    case SMTPSecurity::Plain: args.insert(args.end(), {"--mode", "plain"}); break;
    case SMTPSecurity::StartTLS: args.insert(args.end(), {"--mode", "starttls"}); break;
    case SMTPSecurity::StartTLSRequired: args.insert(args.end(), {"--mode", "starttls-required"}); break;
    case SMTPSecurity::ImplicitTLS: args.insert(args.end(), {"--mode", "tls"}); break;
  }
  // Plain servers skip pki(), so they neither run openssl nor change SSL_CERT_FILE.
  if (options_.security != SMTPSecurity::Plain) {
    const PKI& p = pki();
    args.insert(args.end(), {"--cert", (options_.untrustedCertificate ? p.otherCert : p.cert).string(), "--key",
                             (options_.untrustedCertificate ? p.otherKey : p.key).string()});
  }
  if (!options_.authUser.empty()) {
    args.insert(args.end(), {"--auth-user", options_.authUser, "--auth-password", options_.authPassword});
  }
  if (options_.authOverCleartext) args.push_back("--auth-cleartext");
  for (const auto& r : options_.refuseRecipients) args.insert(args.end(), {"--refuse", r});

  // Debian's python3, which sees the aiosmtpd package; another python3 may
  // come first on PATH.
  exec::Command cmd{.path = "/usr/bin/python3", .args = std::move(args)};
  // Sending stderr into the same pipe puts a Python startup error into out, and so into the
  // exception text.
  auto started = exec::Process::start(cmd, {.stdoutSink = exec::Sink::pipe, .stderrSink = exec::Sink::stdoutPipe});
  if (!started) throw std::runtime_error("cannot start the test SMTP server: " + started.error().message());
  process_.emplace(std::move(*started));

  // "READY <port>" once it listens; anything before is an error report.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (out.find('\n') == std::string::npos) {
    // Recomputed on each pass, so output arriving in small pieces cannot stretch the 30 seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{process_->stdoutFd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    auto n = process_->readStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  process_->closeStdout();
  if (!out.starts_with("READY ")) {
    process_.reset();  // kills and reaps
    // The destructor does not run when a constructor throws, so the directory is removed here.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("test SMTP server did not start:\n" + out);
  }
  // For "READY 40123\n", substr(6) is "40123\n" and stoi stops at the newline, giving 40123.
  port_ = static_cast<uint16_t>(std::stoi(out.substr(6)));
}

SMTPServer::~SMTPServer() {
  if (process_) {
    (void)process_->signalGroup(SIGTERM);
    // The child gets five seconds to exit after SIGTERM; then it is killed and waited for without
    // a limit.
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 5s);
    if (!process_->wait(ctx)) {
      (void)process_->kill();
      (void)process_->wait();
    }
    cancel();
  }
  // Comes after the wait so the child is no longer writing here. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<ReceivedMessage> SMTPServer::messages() const {
  std::vector<fs::path> metas;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".json") metas.push_back(entry.path());
  }
  // Directory iteration has no defined order. Oldest first therefore rests on file names that sort
  // as text in order of arrival: "10.json" would come before "2.json", but "0002.json" before
  // "0010.json".
  std::sort(metas.begin(), metas.end());
  std::vector<ReceivedMessage> out;
  for (const auto& meta : metas) {
    auto j = nlohmann::json::parse(readFile(meta));
    ReceivedMessage m;
    m.mailFrom = j.value("mail_from", "");
    m.mailOptions = j.value("mail_options", std::vector<std::string>{});
    m.rcptTo = j.value("rcpt_tos", std::vector<std::string>{});
    m.authUser = j.value("auth_user", "");
    // replace_extension changes the path in place, so it works on a copy: 0001.json leads to
    // 0001.eml.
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
    // An absent key takes the default given here, while a value of the wrong type throws.
    out.push_back({j.value("conn", 0), j.value("cmd", ""), j.value("tls", false)});
  }
  return out;
}

}  // namespace tolvane::testing
