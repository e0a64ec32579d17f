// The lock files of a repository: found, aged, cleared when stale, and the
// refusal every changing operation gives while any remain.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_credentials.h"
#include "git/git_state.h"
#include "server/platform.h"
#include "server/tune_config.h"

namespace tolvane {
namespace {

namespace fsx = base::fsx;
namespace text = base::text;

// Names tried directly under the git directory. They need not exist, since locksIn drops what
// lstat cannot find; locks deeper down are looked for only below refs and logs.
constexpr std::string_view kFixedLockNames[] = {
    "index.lock",   "HEAD.lock",       "config.lock",    "packed-refs.lock",
    "shallow.lock", "FETCH_HEAD.lock", "ORIG_HEAD.lock", "MERGE_HEAD.lock",
};

constexpr auto kDefaultStaleAfter = std::chrono::minutes(10);

// Every "*.lock" that is not a directory below `root`; links are reported by
// the walk but never followed, and walk errors are ignored.
void collectLockFiles(const std::string& root, std::vector<std::string>& out) {
  (void)fsx::walk(root,
                  [&out](const std::string& path, const fsx::DirEntry* entry,
                         const base::Error* err) -> base::Result<fsx::WalkAction> {
                    if (err != nullptr || entry == nullptr) return fsx::WalkAction::proceed;
                    if (!entry->isDir() && std::string_view(entry->name).ends_with(".lock")) out.push_back(path);
                    return fsx::WalkAction::proceed;
                  });
}

// The lock files of the git directory `gitDir`; see inspectGitLocks.
std::vector<gitLockInfo> locksIn(const std::string& gitDir) {
  std::vector<std::string> candidates;
  for (std::string_view name : kFixedLockNames) candidates.push_back(base::path::join({gitDir, name}));
  collectLockFiles(base::path::join({gitDir, "refs"}), candidates);
  collectLockFiles(base::path::join({gitDir, "logs"}), candidates);

  const auto staleAfter = envDuration("TOLVANE_GIT_LOCK_STALE_AFTER", kDefaultStaleAfter);
  const auto now = std::chrono::system_clock::now();
  std::vector<gitLockInfo> locks;
  for (const std::string& candidate : candidates) {
    // lstat looks at a link itself, so a symbolic link named like a lock is not regular and is
    // skipped, as is a lock that vanished after the candidates were gathered.
    auto info = fsx::lstat(candidate);
    if (!info || !info->isRegular()) continue;
    gitLockInfo lock;
    auto rel = base::path::rel(gitDir, candidate);
    lock.Path = rel ? std::move(*rel) : candidate;
    const auto age = now - info->modTime;
    // This value is cut to whole seconds, while staleness compares the full age. At the default of
    // ten minutes, a lock aged 600.5 seconds shows 600 and is stale; one aged exactly 600 seconds
    // is not.
    lock.AgeSeconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    // No holder can be named on this platform, so age alone decides.
    lock.Stale = age > staleAfter;
    locks.push_back(std::move(lock));
  }
  std::sort(locks.begin(), locks.end(), [](const gitLockInfo& a, const gitLockInfo& b) { return a.Path < b.Path; });
  return locks;
}

}  // namespace

// Fails only when the git directory cannot be resolved; an empty list means no lock file was
// found.
base::Result<std::vector<gitLockInfo>> inspectGitLocks(const base::Context& ctx, std::string_view dir) {
  auto gitDir = gitDirPath(ctx, dir);
  if (!gitDir) return base::fail(std::move(gitDir.error()));
  return locksIn(*gitDir);
}

// Stops at the first lock it cannot remove. `removed` then still names those deleted before it, so
// a caller can receive both an error and a partial list.
ClearedGitLocks clearStaleGitLocks(const base::Context& ctx, std::string_view dir) {
  ClearedGitLocks out;
  auto gitDir = gitDirPath(ctx, dir);
  if (!gitDir) {
    out.error = std::move(gitDir.error());
    return out;
  }
  for (const gitLockInfo& lock : locksIn(*gitDir)) {
    if (!lock.Stale) continue;
    const std::string full = base::path::join({*gitDir, lock.Path});
    // Path is relative to the git directory, or the candidate as it was when no relative form
    // could be made, so the joined result is checked before anything is deleted.
    if (!pathWithinBase(*gitDir, full)) continue;
    // ENOENT means the lock went away between listing and removal; the aim is reached, and it is
    // listed as removed.
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      base::Error cause = base::Error::lastErrno("remove", full);
      out.error = base::Error::wrap(fmt::format("remove stale lock {}: {}", lock.Path, cause.message()), cause);
      return out;
    }
    out.removed.push_back(lock.Path);
  }
  return out;
}

// A null `locks` makes this function inspect the repository itself, and an inspection that fails
// leaves the list empty. Callers that already hold a list pass it to avoid a second look.
base::Error gitLockedError(const base::Context& ctx, std::string_view dir, const std::vector<gitLockInfo>* locks,
                           std::string_view output) {
  std::vector<gitLockInfo> inspected;
  if (locks == nullptr) {
    if (auto found = inspectGitLocks(ctx, dir)) inspected = std::move(*found);
    locks = &inspected;
  }
  // all_of is true for an empty range, hence the separate test; without it, no locks at all would
  // be reported as stale ones.
  const bool allStale =
      !locks->empty() && std::all_of(locks->begin(), locks->end(), [](const gitLockInfo& l) { return l.Stale; });
  const std::string_view trimmed = text::trimSpace(output);
  std::string message;
  // One live lock among stale ones is enough to lose the "stale" wording: ages of 20 minutes and 5
  // seconds give the "another Git process" message. Git's own output is quoted only when no lock
  // was found.
  if (allStale) {
    message = "a stale Git lock file is blocking the repository (no git process holds it); clear stale locks and retry";
  } else if (locks->empty() && !trimmed.empty()) {
    message = "Git reported a lock collision: " + std::string(trimmed);
  } else {
    message = "another Git process is using this repository; wait for it to finish";
  }
  std::map<std::string, base::json::Value> details;
  details.emplace("locks", locks->empty() ? base::json::Value() : gitDetailValue(*locks));
  details.emplace("stale", allStale);
  if (!trimmed.empty()) details.emplace("original_error", redactGitSecrets(trimmed));
  return makeGitFlowError("GIT_INDEX_LOCKED", std::move(message), std::move(details));
}

// Stale and live locks both refuse the operation; the error's details tell them apart. An
// inspection that fails lets the operation go on, just as an empty list does.
base::Result<> gitLockPreflight(const base::Context& ctx, std::string_view dir) {
  auto locks = inspectGitLocks(ctx, dir);
  if (!locks || locks->empty()) return {};
  return base::fail(gitLockedError(ctx, dir, &*locks, {}));
}

}  // namespace tolvane
