// Remote URLs as the git engine reads them: the scheme, user information,
// host and path of "scheme://..." remotes, with the same leniency and the
// same refusals everywhere a remote is judged (the URL guard, the
// credential's host match, the comparison of a clone's origin).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// One "scheme://authority/path" URL taken apart.
struct ParsedRemoteURL {
  std::string scheme;    // lower case
  bool hasUser = false;  // an "@" in the authority, even with nothing before it
  std::string host;      // as written, with the port and IPv6 brackets
  std::string hostname;  // without port and brackets, as written
  std::string port;      // digits after the last ":", or empty
  std::string path;      // percent-escapes decoded
};

// Parses an absolute URL with an authority ("https://user@host:443/a/b").
// Refuses (empty result) control characters, a malformed scheme, user
// information or port, a host with characters a host cannot hold, and bad
// percent-escapes. A URL without "//" after its scheme parses with an empty
// host. Query and fragment are dropped.
std::optional<ParsedRemoteURL> parseRemoteURL(std::string_view raw);

}  // namespace tolvane
