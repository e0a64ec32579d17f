// A forward proxy for HTTPS tests: answers CONNECT host:port on a loopback
// port and tunnels the connection to the loopback server the test named for
// that host, so a client set up with HTTPS_PROXY reaches "api.example.com"
// without leaving the machine. The TLS stays end to end: the loopback server
// presents a certificate for that host from the test CA.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::testing {

class ConnectProxy {
 public:
  // `routes`: "host:port" as the client asks for it -> a loopback port.
  // Anything else is answered 502. Throws when it cannot listen.
  explicit ConnectProxy(std::map<std::string, int> routes);
  // Closes the listener and every tunnel and joins their threads.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for HTTPS_PROXY.
  std::string url() const;
  // The CONNECT targets asked for so far, in order.
  std::vector<std::string> targets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing
