// A git host for tests: an HTTPS server on 127.0.0.1 with a certificate of
// a test CA, serving the bare repositories below one directory through the
// real `git http-backend` (fetches and pushes), behind Basic authentication
// with one user name and password. Git and the console's client trust it
// through SSL_CERT_FILE, which `caFile` names.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/executable.h"
#include "support/loopback_http_server.h"

namespace tolvane::testing {

class GitHttpsHost {
 public:
  // Serves the repositories below `basePath` ("org/repo.git" is
  // https://127.0.0.1:<port>/org/repo.git) to requests whose Authorization
  // is Basic `username`:`password`; any other request gets 401 with a Basic
  // challenge. Throws when the port cannot be bound.
  GitHttpsHost(std::string basePath, std::string username, std::string password);
  ~GitHttpsHost();
  GitHttpsHost(const GitHttpsHost&) = delete;
  GitHttpsHost& operator=(const GitHttpsHost&) = delete;

  // "127.0.0.1:<port>", as TOLVANE_GIT_HOST names it.
  std::string hostPort() const;
  // "https://127.0.0.1:<port>/" + repoPath.
  std::string url(std::string_view repoPath) const;
  // The PEM file of the CA that signed the server's certificate, for
  // SSL_CERT_FILE.
  const std::string& caFile() const { return caFile_; }

  // Changes the password accepted from now on (to make the deployment's
  // credential stale).
  void setPassword(std::string password);

  // What reached the host: one entry per request.
  struct Seen {
    std::string method;
    std::string target;
    HeaderList headers;
    int status = 0;
  };
  std::vector<Seen> requests() const;
  void clearRequests();

 private:
  LoopbackHandler handler();

  std::string basePath_;
  std::string username_;
  TempDir dir_;
  std::string caFile_;
  mutable std::mutex mu_;
  std::string password_;
  std::vector<Seen> seen_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace tolvane::testing
