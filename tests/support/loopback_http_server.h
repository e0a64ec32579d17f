// A small HTTP/1.1 server for tests of outbound clients: plain or TLS on a
// loopback TCP port, or plain on a Unix socket. Each connection runs on its
// own thread and calls the test's handler once per request.
//
// Also a throwaway PKI (a CA and the certificates it signs, made with
// OpenSSL at test time) so TLS tests trust a test CA the way production
// trusts the system roots.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tolvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;
  std::string body;
  // The first value of a header (case-insensitive name), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct LoopbackResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// Fills the response. `stopping` ends when the server is being destroyed, so
// a handler that stalls on purpose (to test time-outs) can wait on it.
using LoopbackHandler =
    std::function<void(const LoopbackRequest& request, LoopbackResponse& response, const base::Context& stopping)>;

// A certificate and its private key, both PEM.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority that exists for one test run.
class TestCa {
 public:
  TestCa();
  const std::string& certPem() const { return ca_.certPem; }
  // A server certificate for 127.0.0.1, ::1 and "localhost", signed by this CA.
  TestCertificate issueLoopback() const;
  // A server certificate for the given host names (the first is also its
  // common name), signed by this CA: a stand-in for a public service behind
  // a test proxy.
  TestCertificate issueFor(const std::vector<std::string>& dnsNames) const;
  // A self-signed certificate for the same names, trusted by nobody.
  static TestCertificate selfSignedLoopback();

 private:
  TestCertificate ca_;
};

class LoopbackHttpServer {
 public:
  // Listens on `host` (an IP address) at `port` (0: a free one); TLS when
  // `tls` is given. Throws when the port cannot be bound.
  static std::unique_ptr<LoopbackHttpServer> startTcp(LoopbackHandler handler, const std::string& host = "127.0.0.1",
                                                      std::optional<TestCertificate> tls = std::nullopt, int port = 0);
  // Listens on a Unix socket at `path` (created; removed on destruction).
  static std::unique_ptr<LoopbackHttpServer> startUnix(LoopbackHandler handler, const std::string& path);

  // Stops accepting, ends `stopping`, closes open connections and joins
  // their threads.
  ~LoopbackHttpServer();

  int port() const;
  // "http://127.0.0.1:port" + path (https for TLS). `host` replaces the
  // address in the URL (for example "localhost").
  std::string url(std::string_view path = "/", std::string_view host = {}) const;
  // Requests served so far.
  int requestCount() const;

  struct Impl;

 private:
  explicit LoopbackHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing
