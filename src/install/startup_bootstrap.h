// The start-up bootstrap: the -startup-bootstrap mode (a pass over what the
// service needs on its host, with a report and an audit trail), and the
// readiness check that the server's start-up runs once the store is ready.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fsx/fsx.h"
#include "server/runtime_identity.h"

namespace tolvane {

class SQLUserStore;

// The directory of the bootstrap report, its audit trail and the runtime
// directories: "/var/lib/tolvane". Replaceable (tests point it at a
// temporary directory); set before any thread reads it.
extern std::function<std::string()> stateDirectory;

// Where an update is staged before it is applied:
// "/var/lib/tolvane/update-staging". Fixed, not derived from
// `stateDirectory`; replaceable like it.
extern std::function<std::string()> updateStagingDir;

// One host command the console uses. `Fatal`: missing it fails the
// bootstrap and the doctor. `LinuxOnly`: the doctor does not look for it.
struct requiredHostCommand {
  std::string Package;
  std::string Binary;
  std::string Purpose;
  bool Fatal = false;
  bool LinuxOnly = false;
};

// The twelve commands, in the order they are reported.
const std::vector<requiredHostCommand>& requiredHostCommands();

// One stage of a run: "pass", "repaired", "warning" or "failed".
struct startupBootstrapStage {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::vector<std::string> Repairs;  // changes made, or in a dry run changes that would be made
};

struct startupBootstrapReport {
  std::string Version;
  std::string StartedAt;    // UTC, RFC 3339 with trimmed fraction
  std::string CompletedAt;  // set by the mode
  std::string Status;       // "ok", "warning" or "failed"
  bool DryRun = false;
  std::string RootPath;
  std::string RuntimeUser;
  std::string RuntimeGroup;
  std::vector<startupBootstrapStage> Stages;
};

// Runs the mode: the stages, their log lines ("bootstrap: [PASS] ..."),
// the report unless in a dry run, and "bootstrap: complete (ok|warning)" or
// "bootstrap: FAILED: ...". Returns 0, or 1 when a stage failed (or the
// report of a good run could not be kept).
int dispatchStartupBootstrap(bool dryRun);

// The stages. Without a dry run this platform refuses the repairs: one
// failed stage "platform". With one, the eight checks run in order and the
// first failed stage ends the run; its error is returned with the report.
std::pair<startupBootstrapReport, std::optional<base::Error>> runStartupBootstrap(bool dryRun);

// The changes a step made (or would make in a dry run), and its error.
struct BootstrapChanges {
  std::vector<std::string> changes;
  std::optional<base::Error> error;
};

// The state, update-staging, ".tolvane", ".tolvane/scheduler-uploads" and
// ".tolvane/daemon-uploads" directories (the last three under `root`, with
// the policy's directory mode). Stops at the first error.
BootstrapChanges prepareStartupRuntimeDirectories(const std::string& root, bool dryRun,
                                                  const runtimeIdentity& identity);

// One runtime directory with `mode` (permission, set-id and sticky bits):
// created when missing ("would create directory ..." in a dry run), its
// mode set when it differs ("<path> mode <old> -> <new>"). A link or a
// non-directory fails. Ownership is not touched.
BootstrapChanges ensureStartupDirectory(const std::string& path, mode_t mode, bool dryRun,
                                        const runtimeIdentity& identity);

// The service environment file (required, 0640), the legacy file and
// "/var/lib/tolvane/.env" (optional, group and other write removed): each
// must be a regular file. A missing required file is a warning.
struct EnvironmentFileChanges {
  std::vector<std::string> changes;
  std::vector<std::string> warnings;
  std::optional<base::Error> error;
};
EnvironmentFileChanges prepareStartupEnvironmentFiles(bool dryRun, const runtimeIdentity& identity);

// The SQLite database and its "-wal" and "-shm" files get the policy's file
// mode; their directory is prepared when it lies in the state directory and
// only checked when outside it. Other drivers: nothing to do. `detail` is
// the stage's one-line result.
struct DatabaseAssetChanges {
  std::vector<std::string> changes;
  std::string detail;
  std::optional<base::Error> error;
};
DatabaseAssetChanges prepareStartupDatabaseAssets(bool dryRun, const runtimeIdentity& identity);

// The file of a SQLite connection text (empty means the default), cleaned
// and made absolute against "/var/lib/tolvane"; `onDisk` is false for an
// in-memory database. Fails for a "file:" text naming another host or one
// that does not parse.
struct SQLiteFileLocation {
  std::string path;
  bool onDisk = false;
};
base::Result<SQLiteFileLocation> sqliteDatabaseFilesystemPath(std::string_view dsn);

// One database file with the permission bits `mode`; a missing file is no
// change. A link or a non-regular file fails.
BootstrapChanges ensureStartupRegularFile(const std::string& path, mode_t mode, bool dryRun,
                                          const runtimeIdentity& identity);

// True when every bit of `wanted` is among the owner/group/other bits of
// `info` (the identity is not consulted).
bool bootstrapIdentityHasAccess(const base::fsx::FileInfo& info, mode_t wanted, const runtimeIdentity& identity);

// The Docker socket stage's detail and whether it is a warning.
std::pair<std::string, bool> bootstrapDockerSocketStatus(const runtimeIdentity& identity);

// Writes the report to "startup-bootstrap.json" in the state directory
// (indented, 0640, replaced whole) and appends it as one line to
// "startup-bootstrap-audit.jsonl" (0640), which moves to ".1" once it holds
// 5 MiB.
base::Result<void> persistStartupBootstrapReport(const startupBootstrapReport& report);

// The status of the last stored bootstrap report: its "status" ("ok",
// "warning", "failed"), "not-recorded" without a report, "unreadable" when
// it cannot be read, "invalid" when it is no report or has no status.
std::string loadPersistedStartupBootstrapStatus();

// The readiness check of the server's start-up, within 10 s: the database
// answers and the core tables can be counted. On success it records the
// bootstrap status "ready; host-preflight=<status>", writes one audit row,
// logs the outcome and sets the ready flag. On failure the status says
// which check failed ("database-unreachable", "migration-incomplete") and
// the flag stays clear.
base::Result<void> completeApplicationStartupBootstrap(const SQLUserStore& store);

// The bootstrap status of this process; empty until the readiness check has
// recorded one (the status endpoints show "pending" then).
std::string startupBootstrapStatus();

}  // namespace tolvane
