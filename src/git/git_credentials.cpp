#include "git/git_credentials.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "base/text/dotenv.h"
#include "base/text/strings.h"
#include "git/remote_url.h"
#include "server/env.h"

namespace tolvane {
namespace {

namespace text = base::text;
using ValueMap = std::map<std::string, std::string, std::less<>>;

constexpr std::array<std::string_view, 6> kCredentialNames = {
    "TOLVANE_GIT_USERNAME",   "TOLVANE_GIT_PASSWORD",   "TOLVANE_GIT_HOST",
    "QUENDRILL_GIT_USERNAME", "QUENDRILL_GIT_PASSWORD", "QUENDRILL_GIT_HOST",
};

// One cached reading of a credential file; `exists` is false for a missing,
// unreadable or non-regular file, whose values are then empty.
struct envFileState {
  bool exists = false;
  int64_t size = 0;
  struct timespec modTime {};
  ValueMap values;
};

struct CredentialState {
  std::mutex mu;
  bool haveSnapshot = false;
  std::map<std::string, ValueMap, std::less<>> snapshot;
  std::map<std::string, envFileState, std::less<>> files;
};

CredentialState& state() {
  static CredentialState s;
  return s;
}

// Resolved before the credential lock is taken: the path setting is read
// through the environment lookup, which has a lock of its own.
std::array<std::string, 2> credentialFiles() { return {systemdEnvPath(), std::string(kLegacyEnvFilePath)}; }

ValueMap credentialValues(const std::map<std::string, std::string>& all) {
  ValueMap values;
  for (std::string_view name : kCredentialNames) {
    if (auto it = all.find(std::string(name)); it != all.end()) values.emplace(it->first, it->second);
  }
  return values;
}

// The current name first, then its legacy twin.
std::optional<std::string> lookupEnvFileValue(const ValueMap& values, std::string_view name) {
  if (auto it = values.find(name); it != values.end()) return it->second;
  if (name.starts_with(kAppEnvPrefix)) {
    std::string legacy = std::string(kLegacyEnvPrefix) + std::string(name.substr(kAppEnvPrefix.size()));
    if (auto it = values.find(legacy); it != values.end()) return it->second;
  }
  return std::nullopt;
}

// A file is re-read only when its size or modification time changed, so a
// credential lookup normally costs one stat per file.
const envFileState& readEnvFileLocked(CredentialState& s, const std::string& path) {
  envFileState& cached = s.files[path];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    cached = envFileState{};
    return cached;
  }
  if (cached.exists && cached.size == static_cast<int64_t>(st.st_size) && cached.modTime.tv_sec == st.st_mtim.tv_sec &&
      cached.modTime.tv_nsec == st.st_mtim.tv_nsec) {
    return cached;
  }
  auto content = base::fsx::readFile(path);
  if (!content) {
    cached = envFileState{};
    return cached;
  }
  cached.exists = true;
  cached.size = static_cast<int64_t>(st.st_size);
  cached.modTime = st.st_mtim;
  cached.values = credentialValues(base::text::parseDotEnv(*content));
  return cached;
}

void takeSnapshotLocked(CredentialState& s, const std::array<std::string, 2>& files) {
  s.snapshot.clear();
  for (const std::string& path : files) s.snapshot[path] = readEnvFileLocked(s, path).values;
  s.haveSnapshot = true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

void snapshotGitCredentialFiles() {
  const auto files = credentialFiles();
  auto& s = state();
  std::lock_guard lock(s.mu);
  takeSnapshotLocked(s, files);
}

std::optional<std::string> gitCredentialSetting(std::string_view name) {
  const std::optional<std::string> process = lookupAppEnv(name);
  const auto files = credentialFiles();
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.haveSnapshot) takeSnapshotLocked(s, files);
  static const ValueMap kNone;
  for (const std::string& path : files) {
    auto snap = s.snapshot.find(path);
    const std::optional<std::string> baseline =
        lookupEnvFileValue(snap != s.snapshot.end() ? snap->second : kNone, name);
    std::optional<std::string> current = lookupEnvFileValue(readEnvFileLocked(s, path).values, name);
    if (baseline == current) continue;
    // The file changed since start-up. Its new value wins unless the process
    // holds a value of its own that did not come from this file.
    if (!process || (baseline && *process == *baseline)) return current;
  }
  return process;
}

std::string gitConfiguredHost() {
  const auto host = gitCredentialSetting("TOLVANE_GIT_HOST");
  std::string h = host ? text::toLower(text::trimSpace(*host)) : std::string();
  return h.empty() ? std::string(kDefaultGitHost) : h;
}

base::Result<GitCredentialPair> gitHTTPCloneCredentials() {
  GitCredentialPair pair;
  if (auto user = gitCredentialSetting("TOLVANE_GIT_USERNAME")) pair.username = std::string(text::trimSpace(*user));
  if (auto password = gitCredentialSetting("TOLVANE_GIT_PASSWORD")) pair.password = std::move(*password);
  if (pair.username.empty() && pair.password.empty()) return pair;
  if (pair.username.empty() || pair.password.empty()) {
    return base::fail("TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together");
  }
  pair.configured = true;
  return pair;
}

std::vector<gitConfigEntry> gitCredential::configEntries() const {
  return {gitConfigEntry{fmt::format("http.https://{}/.extraHeader", host),
                         "Authorization: Basic " + base::crypto::base64Encode(username + ":" + password)}};
}

base::Result<std::optional<gitCredential>> resolveGitCredential(std::string_view host) {
  auto pair = gitHTTPCloneCredentials();
  if (!pair) return base::fail(std::move(pair.error()));
  if (!pair->configured) return std::optional<gitCredential>();
  std::string configured = gitConfiguredHost();
  if (!text::equalFold(text::trimSpace(host), configured)) return std::optional<gitCredential>();
  gitCredential c;
  c.host = std::move(configured);
  c.username = std::move(pair->username);
  c.password = std::move(pair->password);
  return std::optional<gitCredential>(std::move(c));
}

base::Result<std::vector<gitConfigEntry>> gitHTTPAuthEntries() {
  auto credential = resolveGitCredential(gitConfiguredHost());
  if (!credential) return base::fail(std::move(credential.error()));
  if (!*credential) return std::vector<gitConfigEntry>();
  return (*credential)->configEntries();
}

bool isGitCredentialPromptFailure(std::string_view output) {
  const std::string lower = text::toLower(output);
  const bool asked = lower.find("could not read username for") != std::string::npos ||
                     lower.find("could not read password for") != std::string::npos;
  const bool refused = lower.find("terminal prompts disabled") != std::string::npos ||
                       lower.find("no such device or address") != std::string::npos;
  return asked && refused;
}

std::string redactGitSecrets(std::string_view input) {
  std::string out(input);
  auto pair = gitHTTPCloneCredentials();
  if (!pair || !pair->configured || pair->password.empty()) return out;
  replaceAll(out, pair->password, "***");
  replaceAll(out, base::crypto::base64Encode(pair->username + ":" + pair->password), "***");
  return out;
}

std::pair<std::string, std::string> classifyGitRemoteURL(std::string_view raw) {
  const std::string_view url = text::trimSpace(raw);
  if (url.empty()) return {};
  const std::string lower = text::toLower(url);
  if (lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("ssh://") ||
      lower.starts_with("git://")) {
    auto parsed = parseRemoteURL(url);
    if (!parsed) return {};
    return {parsed->scheme, text::toLower(parsed->hostname)};
  }
  const size_t colon = url.find(':');
  const size_t at = url.find('@');
  if (!lower.starts_with("file://") && at != std::string_view::npos && colon != std::string_view::npos &&
      url.substr(0, colon).find('/') == std::string_view::npos) {
    const std::string_view afterAt = url.substr(at + 1);
    return {"ssh", text::toLower(afterAt.substr(0, afterAt.find(':')))};
  }
  return {"local", ""};
}

}  // namespace tolvane
