// Checking and normalising the options of an Nginx site: domain, upstream
// servers, certificate e-mail and upload limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane {

// One upstream server with the parameters the user typed (texts kept as
// typed: a weight of 007 stays 007).
struct nginxUpstreamServer {
  std::string URL;
  std::string Weight;
  std::string MaxFails;
  std::string FailTimeout;
  std::string MaxConns;
  bool Backup = false;
  bool Down = false;
  bool Resolve = false;

  // True when any value or flag is set.
  bool hasParams() const;
  // The URL followed by the set parameters in a fixed order, space-separated.
  std::string canonical() const;
};

// Fills the server's parameters from its tokens (weight=, max_fails=,
// fail_timeout=, max_conns=, backup, down, resolve).
base::Result<> parseNginxUpstreamParams(nginxUpstreamServer& server, const std::vector<std::string_view>& tokens);

struct NginxServiceOptions {
  std::string domain;
  std::vector<std::string> upstreams;  // canonical texts, input order, no repeats
  std::string email;
  std::string upload;
};

// Checks the four raw option texts; the first failure is returned. Messages
// about a whole option begin with its flag name ("-upstream is required").
base::Result<NginxServiceOptions> resolveNginxServiceOptions(std::string_view domain, std::string_view upstream,
                                                            std::string_view email, std::string_view upload);

// True when `text` is exactly one plain address (local@domain, no display
// name, angle brackets or comments).
bool isPlainEmailAddress(std::string_view text);

}  // namespace tolvane
