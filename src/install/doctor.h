// The diagnostics modes: -doctor (every check with details and remedies),
// -check (only what is not fine) and -output json (either as one JSON
// document). They read the host and change nothing; the database is never
// opened.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/runtime_identity.h"

namespace tolvane {

// One result: "PASS", "WARNING", "FAIL", "FIXED" or "SKIPPED", what was
// found and what the operator should do (may hold line feeds).
struct doctorCheck {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Remedy;
};

// The five status texts and how many checks have each (all five present).
using doctorSummary = std::map<std::string, int>;

// What the doctor needs of the project terminal sandbox's probe. The
// sandbox sits above this layer, so the entry point hands its probe in
// with setDoctorSandboxProbe before any mode runs.
struct DoctorSandboxFinding {
  bool platformUnsupported = false;
  bool available = false;
  std::string summary;
  std::string remedy;
};
using DoctorSandboxProbe = std::function<DoctorSandboxFinding(const base::Context&, const runtimeIdentity&)>;
// Sets the probe of check 6; without one the check is SKIPPED ("sandbox
// probe unavailable").
void setDoctorSandboxProbe(DoctorSandboxProbe probe);

// The twelve checks in their order, their summary, and whether none failed.
struct doctorRun {
  std::vector<doctorCheck> checks;
  doctorSummary summary;
  bool ok = true;
};

// Runs every check once under `ctx` (no deadline of its own: the probes
// bound themselves). The runtime identity is resolved once and not
// published.
doctorRun runDoctor(const base::Context& ctx, bool fix, bool dryRun);

// The checks; each returns one result and never fails.
doctorCheck checkConfiguration();
doctorCheck checkRuntimeIdentity(const base::Result<runtimeIdentity>& resolved);
doctorCheck checkRootPath(bool fix, bool dryRun, const runtimeIdentity& identity);
doctorCheck checkRequiredPackages();
doctorCheck checkDockerAccess(const base::Context& ctx, const runtimeIdentity& identity);
doctorCheck checkProjectSandbox(const base::Context& ctx, const runtimeIdentity& identity);
doctorCheck checkGitIdentity();
// Check 9 ("Git remote credentials") is checkGitRemoteCredentials of
// install/git_remote_check.h, shared with the start-up line.
doctorCheck checkDiskSpace();
doctorCheck checkDatabase();

// The disk check's verdict on a measurement of the managed root: SKIPPED
// for a total of 0, else FAIL under 256 MiB free, WARNING under 1 GiB,
// PASS from 1 GiB, with "<free> free of <total> (<n>% used)".
doctorCheck judgeDiskSpace(uint64_t totalBytes, uint64_t freeBytes, std::string_view freeText,
                           std::string_view totalText, double usagePercent);

// The full text: a title, one block per check, the summary line.
void printDoctorText(std::ostream& out, const doctorRun& run);
// One line per check that is neither PASS nor SKIPPED, then "preflight:
// OK" or "preflight: FAILED".
void printDoctorSummary(std::ostream& out, const doctorRun& run);
// {"checks": [...], "summary": {...}, "ok": ...} indented by two blanks, a
// line feed after it.
void printDoctorJSON(std::ostream& out, const doctorRun& run);

// The mode: runs the checks, writes the output chosen by `output` ("json"
// in any letter case, else text; `concise` picks the short text) to
// standard output and returns 1 when a check failed, else 0.
int dispatchDoctor(bool concise, bool fix, bool dryRun, std::string_view output);

}  // namespace tolvane
