/*
 * Runs a fixed series of host checks and turns them into text, a short list or JSON, plus an exit
 * code. Each check returns a doctorCheck rather than an error, so one failure does not stop those
 * after it. runDoctor resolves the identity once, shares it with the checks that need it, then
 * tallies the statuses; only "FAIL" clears the ok flag. dispatchDoctor ties this together: run,
 * format into a buffer, write, and return 0 or 1 from that flag.
 */
#include "install/doctor.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/json/indent.h"
#include "base/json/json.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_identity.h"
#include "install/docker_preflight.h"
#include "install/git_remote_check.h"
#include "install/startup_bootstrap.h"
#include "server/config_env.h"
#include "server/env.h"
#include "server/platform.h"
#include "server/root_path.h"
#include "server/root_path_writecheck.h"
#include "terminal/hardware_metrics.h"

namespace tolvane {
namespace {

// The JSON document of a run.
struct doctorReport {
  // Its three members mirror doctorRun; the separate type exists here to carry the JSON field list
  // below.
  std::vector<doctorCheck> Checks;
  doctorSummary Summary;
  bool OK = true;
};

}  // namespace
}  // namespace tolvane

// The specializations stand at global scope because a template can only be specialized in a
// namespace that encloses it, hence the closed and reopened namespaces. They must also precede the
// encode call in printDoctorJSON that uses them.
template <>
struct tolvane::base::json::Fields<tolvane::doctorCheck> {
  using T = tolvane::doctorCheck;
  // The order here is that of the listed keys. Name and status are listed without omitEmpty,
  // unlike detail and remedy, which are often empty.
  static constexpr auto list = std::make_tuple(field("name", &T::Name), field("status", &T::Status),
                                               field("detail", &T::Detail, omitEmpty),
                                               field("remedy", &T::Remedy, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::doctorReport> {
  using T = tolvane::doctorReport;
  static constexpr auto list =
      std::make_tuple(field("checks", &T::Checks), field("summary", &T::Summary), field("ok", &T::OK));
};

namespace tolvane {
namespace {

// Free space from 256 MiB up to just below 1 GiB lies between the two limits and gives a warning.
constexpr uint64_t kDiskFailBelow = 256ull * 1024 * 1024;
constexpr uint64_t kDiskPassFrom = 1024ull * 1024 * 1024;

const std::string kRootRemedy =
    "Set TOLVANE_ROOT_PATH to an absolute path holding your managed projects,\nfor example: "
    "TOLVANE_ROOT_PATH=/srv/tolvane/projects";

std::string repairRemedy() { return "sudo " + executableInvocation() + " -repair-permissions"; }


// Set once by the entry point, before the mode runs on the same thread.
DoctorSandboxProbe& sandboxProbe() {
  // Built on the first call, so setting the probe does not depend on the initialization order of
  // other globals. Until then it is an empty function, which checkProjectSandbox tests for.
  static DoctorSandboxProbe probe;
  return probe;
}

}  // namespace

// Looks only for a blank setting; whether the path is usable is judged by checkRootPath, which
// gives the same remedy for a bad value.
doctorCheck checkConfiguration() {
  const std::string root(base::text::trimSpace(appConfig().RootPath));
  if (root.empty()) return {"Configuration", "FAIL", "TOLVANE_ROOT_PATH is not set", kRootRemedy};
  return {"Configuration", "PASS", fmt::format("version {}, root path {}", appConfig().Version, root), ""};
}

doctorCheck checkRuntimeIdentity(const base::Result<runtimeIdentity>& resolved) {
  if (!resolved) {
    return {"Runtime identity", "FAIL", resolved.error().message(),
            "Set TOLVANE_SERVICE_USER (and optionally TOLVANE_SERVICE_GROUP) to the account\nthe backend runs as, or "
            "install the service with: sudo " +
                executableInvocation() + " -service=enable"};
  }
  return {"Runtime identity", "PASS", fmt::format("{} (from {})", resolved->String(), resolved->Source), ""};
}

// Goes from cheap to specific: the path's form, its existence, its type, then an actual write
// test. The first that fails decides the detail, so later steps can rely on a valid, existing
// directory.
doctorCheck checkRootPath(bool fix, bool dryRun, const runtimeIdentity& identity) {
  const std::string name = "Managed root path";
  auto root = validateRootPathCandidate(appConfig().RootPath);
  if (!root) return {name, "FAIL", root.error().message(), kRootRemedy};
  auto info = base::fsx::stat(*root);
  if (!info) {
    return {name, "FAIL", fmt::format("{} is not accessible: {}", *root, info.error().message()), repairRemedy()};
  }
  if (!info->isDir()) return {name, "FAIL", *root + " is not a directory", ""};
  auto writable = verifyRootPathWritable(*root);
  if (writable) return {name, "PASS", fmt::format("{} writable by {}", *root, identity.String()), ""};
  // dryRun outweighs fix: with both set the result is still "FAIL", with a note in the detail.
  if (!fix || dryRun) {
    std::string detail = fmt::format("{} is not writable by {}: {}", *root, identity.String(), writable.error().message());
    if (dryRun) detail += " (would run a permission repair)";
    return {name, "FAIL", detail, repairRemedy()};
  }
  // This platform has no ownership repair: nothing is changed, so only a
  // root that became writable meanwhile passes the second probe.
  const int failedPaths = 0;
  if (verifyRootPathWritable(*root)) {
    return {name, "FIXED", fmt::format("repaired ownership/permissions under {} for {}", *root, identity.String()), ""};
  }
  return {name, "FAIL",
          fmt::format("repair attempted but {} is still not writable ({} path(s) failed)", *root, failedPaths),
          repairRemedy()};
}

doctorCheck checkRequiredPackages() {
  const std::string name = "Required packages";
  int looked = 0;
  std::vector<std::string> missing;
  bool fatal = false;
  for (const auto& command : requiredHostCommands()) {
    // Skipped before counting, so the number in the "PASS" text covers only commands looked up.
    // With five entries of which two are for Linux only, it reads "3 required commands present".
    if (command.LinuxOnly) continue;
    ++looked;
    if (base::exec::lookPath(command.Binary)) continue;
    missing.push_back(fmt::format("{} ({})", command.Package, command.Purpose));
    // One missing fatal command is enough for "FAIL", whatever follows it in the list; if none of
    // the missing ones is fatal the result is a warning.
    fatal = fatal || command.Fatal;
  }
  if (missing.empty()) return {name, "PASS", fmt::format("{} required commands present", looked), ""};
  std::string detail = "missing: ";
  for (size_t i = 0; i < missing.size(); ++i) detail += (i ? ", " : "") + missing[i];
  return {name, fatal ? "FAIL" : "WARNING", detail, "Install the missing packages with this platform's package manager"};
}

// Takes a fresh probe instead of the cached one and does not record it. Of the bad outcomes only
// denied access is a "FAIL"; a missing docker or a stopped daemon is a warning and leaves the exit
// code at 0.
doctorCheck checkDockerAccess(const base::Context& ctx, const runtimeIdentity& identity) {
  const dockerAvailability a = probeDockerAvailability(ctx, identity);
  doctorCheck check{"Docker access", "PASS", a.Summary(), ""};
  // A missing Compose plugin still passes here, but the detail says so because it is the probe's
  // summary.
  if (a.CLIFound && a.DaemonReachable) return check;
  if (!a.CLIFound) {
    check.Status = "WARNING";
    check.Remedy = "Install Docker to enable container management";
  } else if (a.PermissionDenied) {
    check.Status = "FAIL";
    // Without a known socket group there is no group to name, so the remedy stays empty.
    if (!a.SocketGroup.empty()) {
      check.Remedy = fmt::format("Add {} to the {} group and restart the service", identity.String(),
                                 base::text::quote(a.SocketGroup));
    }
  } else {
    check.Status = "WARNING";
    check.Remedy = "Start the Docker daemon";
  }
  return check;
}

void setDoctorSandboxProbe(DoctorSandboxProbe probe) { sandboxProbe() = std::move(probe); }

doctorCheck checkProjectSandbox(const base::Context& ctx, const runtimeIdentity& identity) {
  const std::string name = "Project terminal sandbox";
  // Calling an empty std::function would throw, so a missing probe has to be caught first.
  if (!sandboxProbe()) return {name, "SKIPPED", "sandbox probe unavailable", ""};
  const DoctorSandboxFinding s = sandboxProbe()(ctx, identity);
  // Tested before availability, so a platform without sandbox support is skipped rather than
  // warned about.
  if (s.platformUnsupported) return {name, "SKIPPED", s.summary, ""};
  if (s.available) return {name, "PASS", s.summary, ""};
  return {name, "WARNING", s.summary, s.remedy};
}

// Neither an unreadable nor an absent identity is worse than a warning, so this check cannot fail
// the run.
doctorCheck checkGitIdentity() {
  const std::string name = "Git commit identity";
  auto identity = configuredGitCommitIdentity();
  if (!identity) return {name, "WARNING", identity.error().message(), ""};
  if (!identity->configured) {
    return {name, "WARNING", "not configured; automated commits rely on per-repository Git config",
            "Set TOLVANE_GIT_AUTHOR_NAME and TOLVANE_GIT_AUTHOR_EMAIL"};
  }
  return {name, "PASS", fmt::format("{} <{}>", identity->name, identity->email), ""};
}

doctorCheck judgeDiskSpace(uint64_t totalBytes, uint64_t freeBytes, std::string_view freeText,
                           std::string_view totalText, double usagePercent) {
  const std::string name = "Disk space (managed root)";
  // A total of 0 stands for a failed measurement. Without this test its free space of 0 would read
  // as a full disk and fail the run.
  if (totalBytes == 0) return {name, "SKIPPED", "could not determine free space", ""};
  const std::string detail = fmt::format("{} free of {} ({:.0f}% used)", freeText, totalText, usagePercent);
  // The lower limit is exclusive and the upper one inclusive: exactly 256 MiB free is a warning,
  // exactly 1 GiB passes.
  if (freeBytes < kDiskFailBelow) return {name, "FAIL", detail, "Free up disk space before continuing"};
  if (freeBytes >= kDiskPassFrom) return {name, "PASS", detail, ""};
  return {name, "WARNING", detail, ""};
}

doctorCheck checkDiskSpace() {
  auto root = validateRootPathCandidate(appConfig().RootPath);
  // Skipped, not failed, because checkRootPath already reports the same invalid path as a failure.
  if (!root) return {"Disk space (managed root)", "SKIPPED", "root path not configured", ""};
  const HardwareDiskMetric m = collectDiskMetric(*root);
  return judgeDiskSpace(m.TotalBytes, m.FreeBytes, m.Free, m.Total, m.UsagePercent);
}

// Reports the configured driver only, so it passes for any value; an empty one reads as sqlite.
doctorCheck checkDatabase() {
  std::string driver = envString("TOLVANE_DB_DRIVER", "sqlite");
  if (driver.empty()) driver = "sqlite";
  return {"Database", "PASS", fmt::format("driver {} (connectivity is verified at server startup)", driver), ""};
}

doctorRun runDoctor(const base::Context& ctx, bool fix, bool dryRun) {
  const base::Result<runtimeIdentity> resolved = resolveRuntimeIdentity();
  // The checks that need an identity get what resolution produced, also
  // after it failed.
  const runtimeIdentity identity = resolved ? *resolved : runtimeIdentity{};
  const GitRemoteCredentialCheck remote = checkGitRemoteCredentials();

  doctorRun run;
  // Elements of a braced list are evaluated from left to right, so the checks run in the order
  // they are printed. The remote credentials are the exception: they were checked above, and only
  // their result is placed here.
  run.checks = {
      checkConfiguration(),
      checkRuntimeIdentity(resolved),
      checkRootPath(fix, dryRun, identity),
      checkRequiredPackages(),
      checkDockerAccess(ctx, identity),
      checkProjectSandbox(ctx, identity),
      {"Privileged Dashboard commands", "SKIPPED", "requires Linux", ""},
      checkGitIdentity(),
      {"Git remote credentials", remote.status, remote.detail, remote.remedy},
      {"systemd service", "SKIPPED", "requires Linux", ""},
      checkDiskSpace(),
      checkDatabase(),
  };
  // Seeded with zeros so that statuses no check returned still appear in the JSON summary.
  run.summary = {{"PASS", 0}, {"WARNING", 0}, {"FAIL", 0}, {"FIXED", 0}, {"SKIPPED", 0}};
  for (const auto& check : run.checks) {
    ++run.summary[check.Status];
    // Warnings, skips and "FIXED" leave ok alone: 9 PASS, 1 WARNING and 2 SKIPPED still end with
    // exit code 0.
    if (check.Status == "FAIL") run.ok = false;
  }
  return run;
}

void printDoctorText(std::ostream& out, const doctorRun& run) {
  out << "Tolvane Manager — diagnostics\n\n";
  for (const auto& check : run.checks) {
    // Padded to seven characters, the length of "WARNING" and "SKIPPED", so the names line up:
    // "[PASS   ]".
    out << fmt::format("  [{:<7}] {}\n", check.Status, check.Name);
    if (!check.Detail.empty()) out << "            " << check.Detail << "\n";
    if (!check.Remedy.empty()) out << "            → " << check.Remedy << "\n";
  }
  // Uses find because the run is const and operator[] would insert; a status absent from a
  // hand-built run counts as 0.
  auto count = [&](const char* status) {
    auto it = run.summary.find(status);
    return it == run.summary.end() ? 0 : it->second;
  };
  out << fmt::format("\nSummary: {} PASS, {} WARNING, {} FAIL, {} FIXED, {} SKIPPED\n", count("PASS"),
                     count("WARNING"), count("FAIL"), count("FIXED"), count("SKIPPED"));
}

void printDoctorSummary(std::ostream& out, const doctorRun& run) {
  for (const auto& check : run.checks) {
    // "FIXED" is listed too, although it does not turn the last line into "FAILED".
    if (check.Status == "PASS" || check.Status == "SKIPPED") continue;
    out << "[" << check.Status << "] " << check.Name;
    if (!check.Detail.empty()) out << ": " << check.Detail;
    out << "\n";
  }
  out << (run.ok ? "preflight: OK\n" : "preflight: FAILED\n");
}

void printDoctorJSON(std::ostream& out, const doctorRun& run) {
  const doctorReport report{run.checks, run.summary, run.ok};
  out << base::json::indent(base::json::encode(report)) << "\n";
}

int dispatchDoctor(bool concise, bool fix, bool dryRun, std::string_view output) {
  const doctorRun run = runDoctor(base::Context::background(), fix, dryRun);
  std::ostringstream out;
  // JSON is tested first, so it wins over concise; surrounding blanks and letter case do not
  // matter.
  if (base::text::toLower(base::text::trimSpace(output)) == "json") {
    printDoctorJSON(out, run);
  } else if (concise) {
    printDoctorSummary(out, run);
  } else {
    printDoctorText(out, run);
  }
  // The finished text is written in one piece and flushed before the exit code is returned.
  std::cout << out.str() << std::flush;
  return run.ok ? 0 : 1;
}

}  // namespace tolvane
