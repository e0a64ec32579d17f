/*
 * Works out which files a deployment changes and runs the build that the project root's marker
 * files call for. Git's path listing is cut into a sorted list, and that list is reduced to
 * dependency group names. The build plan looks for those names in result.DependencyChanges to
 * decide whether Composer, Node.js and Python packages are installed again, so that field has to
 * be filled before the plan runs. Each command's outcome is added to result.Steps, and the first
 * failure ends the plan.
 */
#include "autopull/build_plans.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "autopull/autodeploy_run.h"
#include "autopull/autodeploy_stack.h"
#include "autopull/git_autopull_engine.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_exec.h"

namespace tolvane {

namespace text = base::text;

namespace {

constexpr std::string_view kComposerGroup = "Composer dependencies";
constexpr std::string_view kNodeGroup = "Node.js dependencies";
constexpr std::string_view kPythonGroup = "Python dependencies";
constexpr std::string_view kGoGroup = "Go modules";
constexpr std::string_view kRustGroup = "Rust crates";
constexpr std::string_view kContainerGroup = "Container definition";

base::Error compareError(std::string_view detail) {
  return base::Error("compare deployment commits: " + std::string(detail));
}

// The group of one changed path, or empty.
std::string_view dependencyGroup(std::string_view rawPath) {
  // Matching ignores case and accepts either slash: Web\Package.JSON becomes web/package.json,
  // whose last part, package.json, selects the Node.js group. A manifest at any depth therefore
  // counts, not just one in the root.
  std::string path = text::toLower(rawPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1);
  const auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (is({"composer.json", "composer.lock"})) return kComposerGroup;
  if (is({"package.json", "package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml", "yarn.lock"}) ||
      name.starts_with("bun.lock")) {
    return kNodeGroup;
  }
  // The prefix also takes in variants such as requirements-dev.txt.
  if (is({"pyproject.toml", "poetry.lock", "pipfile", "pipfile.lock"}) || name.starts_with("requirements")) {
    return kPythonGroup;
  }
  if (is({"go.mod", "go.sum"})) return kGoGroup;
  if (is({"cargo.toml", "cargo.lock"})) return kRustGroup;
  // The compose test searches the whole path, not just the file name, so compose/app.yml counts as
  // a container definition too.
  if (name == "dockerfile" || name.starts_with("dockerfile.") ||
      (path.find("compose") != std::string::npos && (path.ends_with(".yml") || path.ends_with(".yaml")))) {
    return kContainerGroup;
  }
  return {};
}

// The members of package.json a plan reads.
struct PackageJSON {
  std::optional<std::map<std::string, std::string>> scripts;
};

}  // namespace

}  // namespace tolvane

// Has to stand before packageJSONHasBuild, because a specialization must be declared before a use
// that would instantiate the general template.
template <>
struct tolvane::base::json::Fields<tolvane::PackageJSON> {
  using T = tolvane::PackageJSON;
  static constexpr auto list = std::make_tuple(field("scripts", &T::scripts));
};

namespace tolvane {

// With a blank previous commit every file in the commit's tree is listed; otherwise only the paths
// that differ between the two commits. The result holds no duplicates or blank lines and at most
// kAutoDeployMaxChangedFiles paths.
base::Result<std::vector<std::string>> collectAutoDeployChanges(const base::Context& ctx, std::string_view root,
                                                                std::string_view previous, std::string_view commit) {
  // Both values come from the store and the attempt, and git would read one
  // that starts with "-" as an option (--output=<file> writes a file).
  const bool first = text::trimSpace(previous).empty();
  if (!first) {
    if (auto refused = rejectFlagArg("previous commit", previous); !refused) {
      return base::fail(compareError(refused.error().message()));
    }
  }
  if (auto refused = rejectFlagArg("commit", commit); !refused) {
    return base::fail(compareError(refused.error().message()));
  }
  std::vector<std::string> args;
  if (first) {
    args = {"ls-tree", "-r", "--name-only", std::string(commit)};
  } else {
    // The closing "--" makes git read both values as revisions, never as path names. The filter
    // includes D, so a deleted lockfile is reported as a change as well.
    args = {"diff", "--name-only", "--diff-filter=ACDMRT", std::string(previous), std::string(commit), "--"};
  }
  GitRunResult listing = runGitCommand(ctx, root, args);
  if (!listing.ok()) {
    const std::string_view out = text::trimSpace(listing.output);
    // Only the first line of git's output goes into the error; without a newline, find gives npos
    // and substr keeps the whole text.
    if (!out.empty()) return base::fail(compareError(out.substr(0, out.find('\n'))));
    return base::fail(compareError(listing.runError ? listing.runError->message() : listing.error->message()));
  }
  std::vector<std::string> paths;
  // The set holds views into listing.output, which must stay unchanged while the loop runs; paths
  // gets its own copies.
  std::set<std::string_view> seen;
  std::string_view rest = listing.output;
  // The limit counts distinct paths in the order git prints them. Sorting comes afterwards, so it
  // orders the kept paths but does not choose them.
  while (!rest.empty() && paths.size() < kAutoDeployMaxChangedFiles) {
    const auto nl = rest.find('\n');
    const std::string_view line = text::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || !seen.insert(line).second) continue;
    paths.emplace_back(line);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> dependencyChanges(const std::vector<std::string>& paths) {
  // The set merges repeats and sorts: composer.json and composer.lock together give a single
  // "Composer dependencies".
  std::set<std::string> groups;
  for (const std::string& path : paths) {
    if (std::string_view group = dependencyGroup(path); !group.empty()) groups.emplace(group);
  }
  return {groups.begin(), groups.end()};
}

// A missing or unparsable package.json, absent scripts and a blank build entry all give false, so
// the caller skips the build step instead of failing.
bool packageJSONHasBuild(std::string_view root) {
  auto data = base::fsx::readFile(std::string(root) + "/package.json");
  if (!data) return false;
  PackageJSON pkg;
  if (!base::json::decode(*data, pkg)) return false;
  if (!pkg.scripts) return false;
  const auto build = pkg.scripts->find("build");
  return build != pkg.scripts->end() && !text::trimSpace(build->second).empty();
}

// Handles the toolchains one after another, so a root with several markers gets several builds. On
// success Status and Message stay as they were; only a stop sets them.
bool gitAutoPullEngine::runDetectedBuild(const base::Context& ctx, autoDeployResult& result,
                                         const ProjectRecord& project) {
  const std::string root = project.ProjectRootPath;
  const auto marker = [&](std::string_view name) { return regularFile(root + "/" + std::string(name)); };
  // Without a last deployed commit there is nothing to compare with, so every group counts as
  // refreshed whatever DependencyChanges holds.
  const bool firstDeployment = text::trimSpace(project.AutoDeployLastCommit).empty();
  const auto refreshed = [&](std::string_view group) {
    return firstDeployment || std::find(result.DependencyChanges.begin(), result.DependencyChanges.end(), group) !=
                                  result.DependencyChanges.end();
  };
  const auto stop = [&](std::string message) {
    result.Status = "FAILED";
    result.Message = std::move(message);
    return false;
  };
  // Runs one command; false once it failed (the plan then stops).
  const auto step = [&](const std::string& name, const std::vector<std::string>& words) {
    // Stored before its status is tested, so the failing step is also in result.Steps.
    result.Steps.push_back(runAutoDeploySandboxCommand(ctx, name, words, project));
    if (result.Steps.back().Status == "SUCCESS") return true;
    return stop(name + " failed");
  };

  const bool composer = marker("composer.json");
  if (composer) {
    if (refreshed(kComposerGroup)) {
      // The lockfile is demanded only when an install is due; a later deployment with no Composer
      // change passes without this check.
      if (!marker("composer.lock")) {
        return stop(
            "composer.lock is required for a repeatable automatic deployment; add a lockfile or use custom commands");
      }
      if (!step("Composer dependency install",
                {"composer", "install", "--no-interaction", "--prefer-dist", "--optimize-autoloader"})) {
        return false;
      }
    }
    // Outside the refresh test, so the caches are rebuilt on each deployment, even when the
    // install was skipped.
    if (marker("artisan") && !step("Laravel cache rebuild", {"php", "artisan", "optimize"})) return false;
  }

  const bool node = marker("package.json");
  if (node) {
    // The first lockfile found wins: with both pnpm-lock.yaml and yarn.lock present, pnpm does the
    // install and also runs the build script.
    std::string manager = "npm";
    if (marker("pnpm-lock.yaml")) {
      manager = "pnpm";
    } else if (marker("yarn.lock")) {
      manager = "yarn";
    } else if (marker("bun.lock") || marker("bun.lockb")) {
      manager = "bun";
    }
    if (refreshed(kNodeGroup)) {
      bool ok = true;
      if (manager == "pnpm") {
        ok = step("pnpm dependency install", {"pnpm", "install", "--frozen-lockfile"});
      } else if (manager == "yarn") {
        ok = step("Yarn dependency install", {"yarn", "install", "--frozen-lockfile"});
      } else if (manager == "bun") {
        ok = step("Bun dependency install", {"bun", "install", "--frozen-lockfile"});
      } else {
        // npm is the fallback, so this is the one branch where no lockfile has been seen yet, and
        // npm ci cannot work without one.
        if (!marker("package-lock.json") && !marker("npm-shrinkwrap.json")) {
          return stop(
              "a Node.js lockfile is required for a repeatable automatic deployment; add one or use custom commands");
        }
        ok = step("npm dependency install", {"npm", "ci"});
      }
      if (!ok) return false;
    }
    if (packageJSONHasBuild(root) && !step("Node.js production build", {manager, "run", "build"})) return false;
  }

  const bool go = marker("go.mod");
  if (go && !step("Go build", {"go", "build", "./..."})) return false;

  const bool rust = marker("Cargo.toml");
  if (rust) {
    // Checked on each deployment, not just after a change, because the build always runs and
    // --locked makes cargo fail rather than write or update the lockfile.
    if (!marker("Cargo.lock")) {
      return stop("Cargo.lock is required for a repeatable automatic deployment; add it or use custom commands");
    }
    if (!step("Rust release build", {"cargo", "build", "--release", "--locked"})) return false;
  }

  if (marker("requirements.txt")) {
    if (!regularFile(root + "/.venv/bin/python") &&
        !step("Python virtual environment", {"python3", "-m", "venv", ".venv"})) {
      return false;
    }
    // Running pip through the environment's own interpreter puts the packages into .venv, not into
    // the system's Python.
    if (refreshed(kPythonGroup) && !step("Python dependency install",
                                         {".venv/bin/python", "-m", "pip", "install", "-r", "requirements.txt"})) {
      return false;
    }
    return true;
  }
  // A recognized marker is enough, even if no step ran: a root with only composer.json and no
  // Composer change succeeds with nothing added to Steps.
  if (composer || node || go || rust) return true;
  return stop("no safe build plan was detected; configure Docker mode or custom commands");
}

}  // namespace tolvane
