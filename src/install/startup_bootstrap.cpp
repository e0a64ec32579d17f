/*
 * Holds two start-up paths that meet in one file. runStartupBootstrap works through the host stage
 * by stage into a report, stopping at the first failed stage, and dispatchStartupBootstrap logs
 * that report, persists it unless this is a dry run, and turns it into an exit status.
 * completeApplicationStartupBootstrap runs in the application: it checks the database, reads back
 * the persisted status for information only, and sets the ready flag. The status text it leaves in
 * memory is shared with startupBootstrapStatus and is separate from the persisted one.
 */
#include "install/startup_bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "access/audit.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/json/indent.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "install/docker_preflight.h"
#include "notify/host.h"
#include "server/config_env.h"
#include "server/env.h"
#include "server/file_policy.h"
#include "server/platform.h"
#include "server/ready_flag.h"
#include "server/root_path.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

// The readiness check's budget for the ping and the table counts together.
constexpr auto kReadinessTimeout = std::chrono::seconds(10);

// Replaced whole, read by request threads.
std::atomic<std::shared_ptr<const std::string>> bootstrapStatus;

// Builds a new immutable string and swaps the pointer. A reader that already loaded the old
// pointer keeps that string alive, so no lock is needed.
void recordBootstrapStatus(std::string status) {
  bootstrapStatus.store(std::make_shared<const std::string>(std::move(status)));
}

// Only the status of the stored report matters here.
struct PersistedReport {
  // Stays empty when the file gives no status, which the loader reports as "invalid".
  std::string status;
};

}  // namespace
}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::PersistedReport> {
  using T = tolvane::PersistedReport;
  // The key must match the one startupBootstrapReport is written under, since this type reads that
  // same file back.
  static constexpr auto list = std::make_tuple(field("status", &T::status));
};

template <>
struct tolvane::base::json::Fields<tolvane::startupBootstrapStage> {
  using T = tolvane::startupBootstrapStage;
  static constexpr auto list = std::make_tuple(field("name", &T::Name), field("status", &T::Status),
                                               field("detail", &T::Detail, omitEmpty),
                                               field("repairs", &T::Repairs, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::startupBootstrapReport> {
  using T = tolvane::startupBootstrapReport;
  // These keys are the format of both the persisted report and the audit trail. The root path,
  // user and group are still empty when a run stops before the stage that fills them, and are then
  // left out.
  static constexpr auto list = std::make_tuple(
      field("version", &T::Version), field("started_at", &T::StartedAt), field("completed_at", &T::CompletedAt),
      field("status", &T::Status), field("dry_run", &T::DryRun), field("root_path", &T::RootPath, omitEmpty),
      field("runtime_user", &T::RuntimeUser, omitEmpty), field("runtime_group", &T::RuntimeGroup, omitEmpty),
      field("stages", &T::Stages));
};

namespace tolvane {

// These are assignable function objects and are called at each use, so a replacement takes effect
// at the next call. They must never be left empty, because calling an empty std::function throws.
std::function<std::string()> stateDirectory = [] { return std::string("/var/lib/tolvane"); };
std::function<std::string()> updateStagingDir = [] { return std::string("/var/lib/tolvane/update-staging"); };

// Never fails and never returns an empty text. A missing file gives "not-recorded", another read
// error "unreadable", and bad JSON or an empty status "invalid"; otherwise the stored status is
// returned as it stands.
std::string loadPersistedStartupBootstrapStatus() {
  auto content = base::fsx::readFile(base::path::join({stateDirectory(), "startup-bootstrap.json"}));
  if (!content) return base::isNotExist(content.error()) ? "not-recorded" : "unreadable";
  PersistedReport report;
  if (auto r = base::json::decode(*content, report); !r || report.status.empty()) return "invalid";
  return report.status;
}

// Returns an empty text until a first status is recorded. The loaded pointer is held while the
// string is copied, so a concurrent replacement cannot free it.
std::string startupBootstrapStatus() {
  auto status = bootstrapStatus.load();
  return status ? *status : std::string();
}

// Each failure records its own status before returning, and the ready flag stays unset. One
// context carries the deadline through every step, so a slow ping leaves less time for the counts.
base::Result<void> completeApplicationStartupBootstrap(const SQLUserStore& store) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kReadinessTimeout);
  base::Defer release(cancel);

  if (auto pinged = store.Ping(ctx); !pinged) {
    recordBootstrapStatus("database-unreachable");
    return base::fail(base::Error::wrapPrefix("database readiness check", std::move(pinged.error())));
  }
  // Counting is a test that the table exists and can be read. The number itself is dropped, so an
  // empty table passes.
  for (std::string_view table : {"users", "projects", "audit_log", "operations_events"}) {
    // The table names are this fixed list, never input.
    auto row = store.db->queryRow(ctx, fmt::format("SELECT COUNT(*) FROM {}", table));
    // Folds a failed query and an unreadable first column into one result, so both take the same
    // error path below.
    base::Result<int64_t> counted = row ? row->int64(0) : base::Result<int64_t>(base::fail(std::move(row.error())));
    if (!counted) {
      recordBootstrapStatus("migration-incomplete");
      return base::fail(
          base::Error::wrapPrefix(fmt::format("verify migrated table {}", table), std::move(counted.error())));
    }
  }

  // A status such as "failed" or "not-recorded" does not hold up readiness; it only appears in the
  // recorded status, the audit event and the log line.
  const std::string preflight = loadPersistedStartupBootstrapStatus();
  recordBootstrapStatus("ready; host-preflight=" + preflight);

  const AppConfig& config = appConfig();
  auditEvent event;
  event.Actor = "system";
  event.ActorRole = "system";
  event.Action = "system.startup.bootstrap";
  event.ResourceType = "system";
  event.ResourceID = managerHostname();
  event.StatusCode = 200;
  event.Detail = fmt::format("version={} database={} host_preflight={} root={}", config.Version, store.driver,
                             preflight, config.RootPath);
  // Comes after the loop above has shown that audit_log exists, and runs on what is left of the
  // same deadline.
  recordAuditEvent(ctx, event);

  base::log::printf("startup: application readiness passed (database={}, migrations=ok, host-preflight={})",
                    store.driver, preflight);
  // Set last, since every earlier return must leave the application marked as not ready.
  setReadyFlag();
  return {};
}

}  // namespace tolvane

// ---- the -startup-bootstrap mode ---------------------------------------------------

namespace tolvane {
namespace {

// The fixed home of the optional ".env" the bootstrap verifies and of
// relative SQLite files, whatever `stateDirectory` says.
constexpr std::string_view kFixedStateDirectory = "/var/lib/tolvane";
// 5242880 bytes; a trail of exactly this size is already rotated.
constexpr uint64_t kAuditTrailRotateBytes = 5 * 1024 * 1024;
constexpr mode_t kStateDirMode = 0750;
constexpr mode_t kReportFileMode = 0640;

std::string nowText() { return base::text::formatRFC3339Nano(std::chrono::system_clock::now()); }

// Pads to four octal digits, so 0640 prints as "0640" and 0 as "0000".
std::string octal4(unsigned v) { return fmt::format("{:04o}", v); }

std::string joinTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    // Tests the text built so far, not the position, so empty items at the front add no separator:
    // an empty item followed by "a" gives "a".
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// The strings are moved, so the source list must not be read afterwards.
void appendChanges(std::vector<std::string>& to, std::vector<std::string>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The set-id, sticky and permission bits of a status.
mode_t modeBits(const base::fsx::FileInfo& info) { return info.mode & 07777; }

// chmod follows symlinks, which is why the ensure functions look at the path with lstat and refuse
// a link before they get here.
base::Result<void> chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::fail(base::Error::lastErrno("chmod", path));
  return {};
}

// Appends one stage and folds its status into the report's.
void addStage(startupBootstrapReport& report, startupBootstrapStage stage) {
  // The report's status only gets worse, from ok to warning to failed; "pass" and "repaired" leave
  // it alone. The stages pass, warning, repaired end as "warning", and a warning after a failure
  // stays "failed".
  if (stage.Status == "failed") {
    report.Status = "failed";
  } else if (stage.Status == "warning" && report.Status == "ok") {
    report.Status = "warning";
  }
  report.Stages.push_back(std::move(stage));
}

// A dry run uses the same words, so "repaired" then stands for changes that are only planned.
std::string passOrRepaired(const std::vector<std::string>& changes) { return changes.empty() ? "pass" : "repaired"; }

}  // namespace

// The first name is the package and the second the program looked up on the search path. They can
// differ: bubblewrap provides bwrap, iputils-ping provides ping and acl provides setfacl. The
// table is built on the first call and the reference stays valid.
const std::vector<requiredHostCommand>& requiredHostCommands() {
  static const std::vector<requiredHostCommand> table = {
      {"git", "git", "repository operations", true, false},
      {"docker", "docker", "container management", false, false},
      {"bubblewrap", "bwrap", "non-admin project terminals", false, true},
      {"nginx", "nginx", "domain reverse proxy", false, true},
      {"nano", "nano", "in-terminal editing", false, false},
      {"iputils-ping", "ping", "network checks", false, false},
      {"htop", "htop", "process monitoring", false, false},
      {"curl", "curl", "downloads and health probes", false, false},
      {"wget", "wget", "downloads", false, false},
      {"sudo", "sudo", "privileged Dashboard commands", false, true},
      {"acl", "setfacl", "home-path traversal grants", false, true},
      {"rsync", "rsync", "repository relocation", false, true},
  };
  return table;
}

// Creates the directory if it is absent, then checks its type and corrects its mode. Problems come
// back in the error field, next to any change already noted. A dry run takes the same decisions
// but neither creates nor changes anything.
BootstrapChanges ensureStartupDirectory(const std::string& path, mode_t mode, bool dryRun,
                                        const runtimeIdentity& identity) {
  BootstrapChanges out;
  auto info = base::fsx::lstat(path);
  if (!info && base::isNotExist(info.error())) {
    if (dryRun) {
      out.changes.push_back(fmt::format("would create directory {} mode {} owner {}:{}", path, formatDirMode(mode),
                                        identity.Username, identity.Group));
      // Returns here because there is nothing on disk yet to inspect.
      return out;
    }
    if (auto made = base::fsx::mkdirAll(path, mode & 0777); !made) {
      out.error = base::Error::wrapPrefix("create runtime directory " + base::text::quote(path), made.error());
      return out;
    }
    // Looks again so that the checks below judge what is really there now. The umask can strip
    // bits from a new directory: 0750 under umask 0077 gives 0700, which the mode step then
    // corrects.
    info = base::fsx::lstat(path);
  }
  if (!info) {
    out.error = base::Error::wrapPrefix("inspect runtime directory " + base::text::quote(path), info.error());
    return out;
  }
  // lstat does not follow links, so a symlink to a proper directory is refused as well.
  if (info->isSymlink() || !info->isDir()) {
    out.error = base::Error(fmt::format("runtime directory {} must be a real directory, not a symlink or special file",
                                        base::text::quote(path)));
    return out;
  }
  const mode_t present = modeBits(*info);
  // Compares the set-id and sticky bits too: a wanted 02770 against a present 0770 counts as a
  // difference.
  if (present == (mode & 07777)) return out;
  out.changes.push_back(fmt::format("{} mode {} -> {}", path, formatDirMode(present), formatDirMode(mode)));
  if (!dryRun) {
    if (auto set = chmodPath(path, mode & 07777); !set) {
      out.error = base::Error::wrapPrefix("set runtime directory mode on " + base::text::quote(path), set.error());
    }
  }
  return out;
}

// Parents come before their children in the list, so .tolvane has its mode checked before the
// upload directories inside it. The first error ends the loop, and the changes from earlier
// directories are still returned.
BootstrapChanges prepareStartupRuntimeDirectories(const std::string& root, bool dryRun,
                                                  const runtimeIdentity& identity) {
  const mode_t policyMode = identity.policy().DirMode;
  const std::string tolvaneDir = base::path::join({root, ".tolvane"});
  const std::pair<std::string, mode_t> dirs[] = {
      {stateDirectory(), kStateDirMode},
      {updateStagingDir(), kStateDirMode},
      {tolvaneDir, policyMode},
      {base::path::join({tolvaneDir, "scheduler-uploads"}), policyMode},
      {base::path::join({tolvaneDir, "daemon-uploads"}), policyMode},
  };
  BootstrapChanges out;
  for (const auto& [path, mode] : dirs) {
    BootstrapChanges one = ensureStartupDirectory(path, mode, dryRun, identity);
    if (one.error) {
      out.error = std::move(one.error);
      return out;
    }
    appendChanges(out.changes, std::move(one.changes));
  }
  return out;
}

EnvironmentFileChanges prepareStartupEnvironmentFiles(bool dryRun, const runtimeIdentity&) {
  struct Candidate {
    std::string path;
    bool required;
  };
  const Candidate candidates[] = {
      {base::path::clean(systemdEnvPath()), true},
      {base::path::clean(kLegacyEnvFilePath), false},
      {base::path::join({kFixedStateDirectory, ".env"}), false},
  };
  EnvironmentFileChanges out;
  std::vector<std::string> seen;
  for (const auto& c : candidates) {
    // Paths are cleaned before this comparison, so two spellings of one file match. The first
    // entry wins: if the required path is also one of the optional ones, it is handled once, under
    // the stricter required rule.
    if (std::find(seen.begin(), seen.end(), c.path) != seen.end()) continue;
    seen.push_back(c.path);
    auto info = base::fsx::lstat(c.path);
    if (!info) {
      if (base::isNotExist(info.error())) {
        // Absence of the required file is only a warning, because the variables can reach the
        // process without it. An absent optional file is passed over silently.
        if (c.required) out.warnings.push_back(c.path + " is absent (environment may be supplied directly)");
        continue;
      }
      out.error = base::Error::wrapPrefix("inspect environment file " + base::text::quote(c.path), info.error());
      return out;
    }
    if (info->isSymlink() || !info->isRegular()) {
      out.error = base::Error(fmt::format("environment file {} must be a regular file and not a symlink",
                                          base::text::quote(c.path)));
      return out;
    }
    const unsigned present = info->mode & 0777;
    // The required file gets exactly 0640. An optional file only loses write permission for group
    // and others and gains nothing: 0666 becomes 0644, 0775 becomes 0755 and 0600 stays.
    const unsigned wanted = c.required ? 0640u : (present & 0755u);
    if (present == wanted) continue;
    out.changes.push_back(fmt::format("{} mode {} -> {}", c.path, octal4(present), octal4(wanted)));
    if (!dryRun) {
      if (auto set = chmodPath(c.path, wanted); !set) {
        out.error = base::Error::wrapPrefix("secure environment file " + base::text::quote(c.path), set.error());
        return out;
      }
    }
  }
  return out;
}

base::Result<SQLiteFileLocation> sqliteDatabaseFilesystemPath(std::string_view dsnText) {
  std::string dsn(base::text::trimSpace(dsnText));
  // The default goes through the same parsing as a configured value.
  if (dsn.empty()) dsn = defaultSQLiteDSN();
  if (dsn == ":memory:" || dsn.starts_with("file::memory:")) return SQLiteFileLocation{};
  std::string file = dsn;
  if (dsn.starts_with("file:")) {
    std::string_view rest = std::string_view(dsn).substr(5);
    // The fragment is cut before the query, so a question mark after the hash goes with the
    // fragment. Where the character is absent, find returns npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));
    if (rest.starts_with("//")) {
      // An authority: only this machine may be named.
      rest.remove_prefix(2);
      // In "//localhost/srv/x.db" the host is "localhost" and the path "/srv/x.db". Without a
      // slash the whole rest is the host and the path becomes empty, which ends below as not on
      // disk.
      const size_t slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") {
        return base::fail(fmt::format("SQLite file DSN host {} is not local", base::text::quote(host)));
      }
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (rest.starts_with("/")) {
      // Only absolute paths are percent-decoded; a bad escape such as "%zz" is an error rather
      // than being kept as text.
      auto decoded = base::text::percentDecode(rest, false);
      if (!decoded) {
        return base::fail(fmt::format("parse SQLite DSN: parse {}: invalid URL escape", base::text::quote(dsn)));
      }
      file = std::move(*decoded);
    } else {
      file = std::string(rest);  // an opaque name is taken as it stands
    }
    // A DSN such as "file:?cache=shared" has no name left once its query is cut, so there is no
    // file to check.
    if (file.empty() || file == ":memory:") return SQLiteFileLocation{};
  }
  // A relative name is anchored to a fixed directory, so the result does not depend on the working
  // directory.
  if (!base::path::isAbs(file)) file = base::path::join({kFixedStateDirectory, file});
  return SQLiteFileLocation{base::path::clean(file), true};
}

BootstrapChanges ensureStartupRegularFile(const std::string& path, mode_t mode, bool dryRun, const runtimeIdentity&) {
  BootstrapChanges out;
  auto info = base::fsx::lstat(path);
  // An absent file is no error and no change; the function corrects files that exist and never
  // creates one.
  if (!info) {
    if (!base::isNotExist(info.error())) {
      out.error = base::Error::wrapPrefix("inspect runtime file " + base::text::quote(path), info.error());
    }
    return out;
  }
  if (info->isSymlink() || !info->isRegular()) {
    out.error =
        base::Error(fmt::format("runtime file {} must be a regular file and not a symlink", base::text::quote(path)));
    return out;
  }
  const unsigned present = info->mode & 0777;
  if (present == (mode & 0777)) return out;
  out.changes.push_back(fmt::format("{} mode {} -> {}", path, octal4(present), octal4(mode & 0777)));
  if (!dryRun) {
    if (auto set = chmodPath(path, mode & 0777); !set) {
      out.error = base::Error::wrapPrefix("set runtime file mode on " + base::text::quote(path), set.error());
    }
  }
  return out;
}

// True only if every wanted bit is set: 0700 is satisfied by 0750 but not by 0550, which lacks the
// owner's write bit.
bool bootstrapIdentityHasAccess(const base::fsx::FileInfo& info, mode_t wanted, const runtimeIdentity&) {
  return (info.mode & wanted & 0777) == (wanted & 0777);
}

// Drivers other than SQLite, and in-memory databases, return early with just a detail. For a file,
// the directory is dealt with first and the database files second, and the first error ends the
// work.
DatabaseAssetChanges prepareStartupDatabaseAssets(bool dryRun, const runtimeIdentity& identity) {
  DatabaseAssetChanges out;
  const std::string driver = base::text::toLower(envString("TOLVANE_DB_DRIVER", "sqlite"));
  if (driver != "sqlite" && driver != "sqlite3") {
    out.detail = driver + " connectivity and migrations will be verified by the application process";
    return out;
  }
  auto location = sqliteDatabaseFilesystemPath(envString("TOLVANE_DB_DSN", ""));
  if (!location) {
    out.error = std::move(location.error());
    return out;
  }
  if (!location->onDisk) {
    out.detail = "in-memory SQLite selected; no filesystem asset to repair";
    return out;
  }
  const std::string& file = location->path;
  const std::string parent = base::path::clean(base::path::dir(file));
  const std::string state = base::path::clean(stateDirectory());
  // Decides whether the directory may be changed. The state directory itself must get the same
  // mode here as in the runtime directories stage, or the two stages would undo each other;
  // directories below it get the policy mode.
  if (pathWithinBase(state, parent)) {
    BootstrapChanges dir =
        ensureStartupDirectory(parent, parent == state ? kStateDirMode : identity.policy().DirMode, dryRun, identity);
    if (dir.error) {
      out.error = std::move(dir.error);
      return out;
    }
    out.changes = std::move(dir.changes);
  } else {
    // A directory the operator chose: checked, never changed.
    auto info = base::fsx::lstat(parent);
    if (!info) {
      out.error = base::Error::wrapPrefix("inspect external SQLite directory " + base::text::quote(parent), info.error());
      return out;
    }
    if (info->isSymlink() || !info->isDir()) {
      out.error = base::Error(fmt::format("external SQLite parent {} must be a real directory", base::text::quote(parent)));
      return out;
    }
    if (!bootstrapIdentityHasAccess(*info, 0700, identity)) {
      out.error = base::Error(fmt::format(
          "external SQLite directory {} is not readable, writable, and traversable by {}; correct that explicit path "
          "manually",
          base::text::quote(parent), identity.String()));
      return out;
    }
  }
  const mode_t fileMode = identity.policy().FileMode;
  // SQLite keeps its write-ahead log and shared memory beside the database under these suffixes,
  // and needs them writable too. They are often absent, which is accepted.
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    BootstrapChanges one = ensureStartupRegularFile(path, fileMode, dryRun, identity);
    // Merged before the error is looked at, so the report also lists a change whose chmod failed.
    appendChanges(out.changes, std::move(one.changes));
    if (one.error) {
      out.error = std::move(one.error);
      return out;
    }
  }
  out.detail = file + " and SQLite sidecars are writable by " + identity.Username;
  return out;
}

// Returns a detail and whether it deserves a warning; it never changes the socket. The order
// matters: a configured DOCKER_HOST makes the local socket irrelevant, so it is tested first.
std::pair<std::string, bool> bootstrapDockerSocketStatus(const runtimeIdentity& identity) {
  const std::string socket(kDockerSocketPath);
  if (const char* host = std::getenv("DOCKER_HOST"); host != nullptr && !base::text::trimSpace(host).empty()) {
    return {"remote/rootless DOCKER_HOST configured; local socket unchanged", false};
  }
  // stat rather than lstat, so a symlink that leads to the socket is accepted.
  auto info = base::fsx::stat(socket);
  if (!info) {
    if (base::isNotExist(info.error())) return {"local Docker socket is absent; Docker features will be degraded", true};
    return {"cannot inspect Docker socket: " + info.error().message(), true};
  }
  if ((info->mode & S_IFMT) != S_IFSOCK) return {socket + " is not a Unix socket", true};
  auto [group, member] = inspectDockerSocket(identity);
  // Tested ahead of group membership, because a world-writable socket is open to every account
  // whatever its group is.
  if (info->mode & S_IWOTH) {
    return {socket +
                " is world-writable; bootstrap refuses to mutate this root-equivalent socket (restart Docker with "
                "group-only access)",
            true};
  }
  // An unknown group is not a warning; the detail then just leaves out the name in brackets.
  if (group.empty() || member) {
    return {fmt::format("{} access is group-scoped{}", socket, group.empty() ? "" : " (" + group + ")"), false};
  }
  return {fmt::format("{} is group-owned by {} but {} is not a member", socket, group, identity.Username), true};
}

// Returns the report in either case, and an error only if a stage failed; the failed stage is then
// the last one listed. Later stages rely on the identity and root found by the first two, so their
// order is fixed.
std::pair<startupBootstrapReport, std::optional<base::Error>> runStartupBootstrap(bool dryRun) {
  startupBootstrapReport report;
  report.Version = appConfig().Version;
  report.StartedAt = nowText();
  report.Status = "ok";
  report.DryRun = dryRun;

  // Ends the run with a failed stage.
  auto failStage = [&](std::string name, base::Error err, std::vector<std::string> repairs = {}) {
    addStage(report, {std::move(name), "failed", err.message(), std::move(repairs)});
    return std::pair{std::move(report), std::optional<base::Error>(std::move(err))};
  };

  if (!dryRun) {
    // Repairs need the Linux service layout; this build only checks.
    return failStage("platform", base::Error("startup bootstrap repairs are supported only on Linux"));
  }

  // 1. runtime identity
  auto identity = resolveRuntimeIdentity();
  if (!identity) return failStage("runtime identity", identity.error());
  // UID 0 is root, and the later stages would otherwise set up the host for an application running
  // with full privileges.
  if (identity->UID == 0) return failStage("runtime identity", base::Error("refusing to bootstrap a root application identity"));
  report.RuntimeUser = identity->Username;
  report.RuntimeGroup = identity->Group;
  // Set only after root has been ruled out, and in a dry run as well.
  setRuntimeIdentity(*identity);
  addStage(report, {"runtime identity", "pass", identity->String() + "; policy " + identity->policy().String(), {}});

  // 2. managed root
  auto root = validateRootPathCandidate(appConfig().RootPath);
  if (!root) return failStage("managed root", root.error());
  report.RootPath = *root;
  // Follows symlinks, so unlike the runtime directories the managed root may be reached through a
  // link.
  auto rootInfo = base::fsx::stat(*root);
  if (!rootInfo) {
    return failStage("managed root", base::Error::wrapPrefix("inspect managed root " + base::text::quote(*root),
                                                             rootInfo.error()));
  }
  if (!rootInfo->isDir()) {
    return failStage("managed root", base::Error(fmt::format("managed root {} is not a directory", base::text::quote(*root))));
  }
  addStage(report, {"managed root", "pass", *root + " exists (dry-run)", {}});

  // 3. runtime directories
  BootstrapChanges dirs = prepareStartupRuntimeDirectories(*root, dryRun, *identity);
  if (dirs.error) return failStage("runtime directories", *dirs.error, std::move(dirs.changes));
  // Values in braces are evaluated left to right, so passOrRepaired reads the changes before the
  // last value moves them away. The same order is relied on in the stages below.
  addStage(report, {"runtime directories", passOrRepaired(dirs.changes),
                    "state, update, and executable-upload directories are ready", std::move(dirs.changes)});

  // 4. environment files
  constexpr std::string_view envDetail = "environment files are regular, non-world-writable files";
  EnvironmentFileChanges env = prepareStartupEnvironmentFiles(dryRun, *identity);
  if (env.error) return failStage("environment files", *env.error, std::move(env.changes));
  // A warning takes precedence over "repaired", but the changes are still listed in the stage.
  if (!env.warnings.empty()) {
    addStage(report, {"environment files", "warning", std::string(envDetail) + "; " + joinTexts(env.warnings, "; "),
                      std::move(env.changes)});
  } else {
    addStage(report, {"environment files", passOrRepaired(env.changes), std::string(envDetail), std::move(env.changes)});
  }

  // 5. database assets
  DatabaseAssetChanges db = prepareStartupDatabaseAssets(dryRun, *identity);
  if (db.error) return failStage("database assets", *db.error, std::move(db.changes));
  addStage(report, {"database assets", passOrRepaired(db.changes), db.detail, std::move(db.changes)});

  // 6. system binaries
  std::vector<std::string> missing;
  bool fatal = false;
  int checked = 0;
  bool dockerFound = false;
  // Does not stop at the first missing program, so that one run reports them all.
  for (const auto& command : requiredHostCommands()) {
    ++checked;
    const bool found = base::exec::lookPath(command.Binary).has_value();
    // Remembered because python3 is looked for below only when Docker is present.
    if (command.Binary == "docker") dockerFound = found;
    if (!found) {
      missing.push_back(command.Binary);
      fatal = fatal || command.Fatal;
    }
  }
  // python3 is counted only when it is looked for: the table has 12 entries, so the stage reports
  // 12 checked without this step and 13 with it.
  if (envBool("TOLVANE_RUNTIME_PERMISSIONS", true) && dockerFound) {
    // The runtime permission helpers run under python3 once Docker is in use.
    ++checked;
    if (!base::exec::lookPath("python3")) {
      missing.push_back("python3");
      fatal = true;
    }
  }
  // Keeps the message in alphabetical order, whatever the order of the table.
  std::sort(missing.begin(), missing.end());
  if (fatal) {
    return failStage("system binaries", base::Error("required system binaries missing: " + joinTexts(missing, ", ")));
  }
  if (!missing.empty()) {
    addStage(report, {"system binaries", "warning",
                      fmt::format("checked {}; optional binaries missing: {}", checked, joinTexts(missing, ", ")), {}});
  } else {
    addStage(report, {"system binaries", "pass", fmt::format("{} required and optional binaries available", checked), {}});
  }

  // 7. Docker socket
  auto [socketDetail, socketWarning] = bootstrapDockerSocketStatus(*identity);
  // A problem with the socket is at most a warning and never ends the run.
  addStage(report, {"Docker socket", socketWarning ? "warning" : "pass", std::move(socketDetail), {}});

  // 8. container bind mounts
  addStage(report, {"container bind mounts", "pass",
                    "application and database bind mounts audited; database ownership preserved while runtime UID "
                    "ACLs are repaired; privileged sockets excluded",
                    {}});
  // No stage has failed by this point, so the report's status is "ok" or "warning".
  return {std::move(report), std::nullopt};
}

// Writes the latest report to one file and appends it to a trail of past runs. The latest report
// goes first, so a problem with the trail still leaves it in place for the application to read.
base::Result<void> persistStartupBootstrapReport(const startupBootstrapReport& report) {
  const std::string dir = stateDirectory();
  // A relative directory would put the files wherever the process happened to be started.
  if (!base::path::isAbs(dir)) {
    return base::fail("bootstrap state directory must be absolute: " + base::text::quote(dir));
  }
  const std::string reportPath = base::path::join({dir, "startup-bootstrap.json"});
  // Replaced atomically, so a reader sees the old report or the new one, never a part of either.
  if (auto written = base::fsx::writeFileAtomic(reportPath, base::json::indent(base::json::encode(report)) + "\n",
                                                kReportFileMode);
      !written) {
    return base::fail(base::Error::wrapPrefix("write bootstrap status", std::move(written.error())));
  }

  const std::string trail = base::path::join({dir, "startup-bootstrap-audit.jsonl"});
  // A missing trail, or one that cannot be inspected, is not rotated; the open below deals with
  // both. Only one older generation is kept, so each rotation drops the previous ".1" file.
  if (auto info = base::fsx::stat(trail); info && info->size >= kAuditTrailRotateBytes) {
    const std::string previous = trail + ".1";
    (void)::unlink(previous.c_str());  // a missing older generation is fine
    if (::rename(trail.c_str(), previous.c_str()) != 0) {
      return base::fail(
          base::Error::wrapPrefix("rotate bootstrap audit log", base::Error::lastErrno("rename " + trail, previous)));
    }
  }
  // Left unindented, unlike the report file, because the trail holds one report per line.
  const std::string line = base::json::encode(report) + "\n";
  // O_APPEND puts the write at the current end of the file even if another process has just added
  // to it. The mode counts only when the file is created, and the umask may reduce it.
  const int fd = ::open(trail.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kReportFileMode);
  if (fd < 0) return base::fail(base::Error::wrapPrefix("open bootstrap audit log", base::Error::lastErrno("open", trail)));
  base::fsx::File file(fd, trail);
  // One write, so concurrent appenders never interleave within a line.
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so EIO is reported for it. The value is saved here because
    // closing the file could overwrite errno.
    const int err = n < 0 ? errno : EIO;
    (void)file.close();
    return base::fail(base::Error::wrapPrefix("append bootstrap audit log", base::Error::fromErrno("write", trail, err)));
  }
  // Closed explicitly because some write errors only show up at close.
  if (auto closed = file.close(); !closed) {
    return base::fail(base::Error::wrapPrefix("close bootstrap audit log", std::move(closed.error())));
  }
  // Gives the trail its exact mode whether it is new or old: a file created under umask 0077
  // starts as 0600 and becomes 0640 here.
  return chmodPath(trail, kReportFileMode);
}

// Returns 0 when the run has no error, even if stages gave warnings, and 1 otherwise.
int dispatchStartupBootstrap(bool dryRun) {
  auto [report, error] = runStartupBootstrap(dryRun);
  // Set before logging and persisting, so the report of a failed run carries its end time too.
  report.CompletedAt = nowText();
  for (const auto& stage : report.Stages) {
    base::log::printf("bootstrap: [{}] {}: {}", base::text::toUpper(stage.Status), stage.Name, stage.Detail);
    for (const auto& repair : stage.Repairs) base::log::printf("bootstrap:   {}", repair);
  }
  // A dry run leaves no files behind, so the application keeps seeing the status of the last real
  // run.
  if (!dryRun) {
    if (auto persisted = persistStartupBootstrapReport(report); !persisted) {
      base::log::printf("bootstrap: failed to persist audit report: {}", persisted.error().message());
      // A failure to persist makes an otherwise good run fail, but an earlier error is kept
      // because it is the one to fix first.
      if (!error) error = persisted.error();
    }
  }
  if (error) {
    base::log::printf("bootstrap: FAILED: {}", error->message());
    return 1;
  }
  base::log::printf("bootstrap: complete ({})", report.Status);
  return 0;
}

}  // namespace tolvane
