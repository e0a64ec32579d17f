/*
 * Answers four auto-pull requests: read the runtime, read the settings, change them, or run a pull
 * now. Each handler turns a root path into a user and a stored project through
 * autoPullProjectForRequest, which has already written the refusal when it returns nothing, so the
 * handler just returns. A settings change is written to the store, read back, and only then given
 * to the engine and the event log, so both see stored values and not the request's. The engine
 * pointer may be null: reads and settings changes then show an absent runtime, and a run is
 * refused.
 */
#include "autopull/git_autopull_handlers.h"

#include <fmt/core.h>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "autopull/autodeploy_incident.h"
#include "autopull/autodeploy_policy.h"
#include "autopull/autodeploy_stack.h"
#include "autopull/git_autopull_engine.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_operations.h"
#include "git/git_state.h"
#include "notify/operations_events.h"
#include "server/api_response.h"
#include "store/user_store.h"

namespace tolvane {

namespace http = base::http;
namespace text = base::text;

namespace {

// The body of PUT and POST.
struct gitAutoPullRequest {
  std::string ProjectRootPath;
  // Optional so that a missing key differs from false: PUT refuses a body without it, while the
  // run handler does not look at it.
  std::optional<bool> Enabled;
  // Read only while enabling. Missing leaves mode and commands out of the update, false resets
  // them to "auto" with no commands, true stores the ones given.
  std::optional<bool> AutoDeploy;
  std::string AutoDeployMode;
  std::vector<std::string> AutoDeployCommands;
  // Goes into this request's command check only; it is not written to the project.
  bool ConfirmDisruptiveRun = false;
};

// The data of the configuration route.
struct gitAutoPullConfiguration {
  bool Enabled = false;
  bool AutoDeploy = false;
  std::string AutoDeployMode;
  std::vector<std::string> AutoDeployCommands;
  std::string DetectedStack;
  std::string NotificationTo;
  std::vector<std::string> NotificationCC;
};

// Falls back to a runtime built from the record alone, so the status route has something to encode
// when no engine exists.
GitAutoPullRuntime runtimeOf(const ProjectRecord& project) {
  gitAutoPullEngine* engine = currentGitAutoPullEngine();
  return engine != nullptr ? engine->Runtime(project) : absentAutoPullRuntime(project);
}

void writeInvalid(http::ResponseWriter& w, std::string message) {
  writeGitFailure(w, makeGitFlowError("GIT_INVALID_REQUEST", std::move(message)));
}

// The separator depends on the text so far, not on the position, so leading empty entries vanish:
// {"", "a"} gives "a", while {"a", "", "b"} keeps its blank line between a and b.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

}  // namespace
}  // namespace tolvane

// These strings are the names clients send; renaming a member is harmless, renaming a key changes
// the API.
template <>
struct tolvane::base::json::Fields<tolvane::gitAutoPullRequest> {
  using T = tolvane::gitAutoPullRequest;
  static constexpr auto list = std::make_tuple(
      field("project_root_path", &T::ProjectRootPath), field("enabled", &T::Enabled),
      field("auto_deploy", &T::AutoDeploy), field("auto_deploy_mode", &T::AutoDeployMode),
      field("auto_deploy_commands", &T::AutoDeployCommands),
      field("confirm_disruptive_run", &T::ConfirmDisruptiveRun));
};

template <>
struct tolvane::base::json::Fields<tolvane::gitAutoPullConfiguration> {
  using T = tolvane::gitAutoPullConfiguration;
  static constexpr auto list = std::make_tuple(
      field("enabled", &T::Enabled), field("auto_deploy", &T::AutoDeploy),
      field("auto_deploy_mode", &T::AutoDeployMode), field("auto_deploy_commands", &T::AutoDeployCommands),
      field("detected_stack", &T::DetectedStack), field("notification_to", &T::NotificationTo, omitEmpty),
      field("notification_cc", &T::NotificationCC));
};

namespace tolvane {

// The checks run from path access, through pull access, to the database record, and the first
// failure writes the response. A caller must therefore write nothing more after an empty result.
// The pair owns its strings and record, so handlers can bind references into it for as long as
// they hold the optional.
std::optional<std::pair<std::string, ProjectRecord>> autoPullProjectForRequest(http::ResponseWriter& w,
                                                                               http::Request& r,
                                                                               std::string_view projectRootPath,
                                                                               bool pullRequired) {
  const std::string user(r.headers().get("X-Username"));
  const std::string root(text::trimSpace(projectRootPath));
  auto allowed = getAllowedProject(user, root);
  if (!allowed) {
    writeAPIError(w, 403, "Project path is not allowed for this user");
    return std::nullopt;
  }
  if (pullRequired) {
    // Tests the root that the access lookup resolved, not the text the client sent.
    if (auto ok = authorizeGitProjectOperation(user, allowed->root, "pull"); !ok) {
      writeAPIError(w, 403, "Auto-Pull needs the same access as running git pull yourself: " + ok.error().message());
      return std::nullopt;
    }
  }
  const SQLUserStore* store = userStore();
  const int64_t id = allowed->repository.Permissions.ProjectID;
  // A path may be allowed and yet carry no database id. Refusing a null store here is also what
  // lets gitAutoPullSetHandler dereference userStore() without its own test.
  if (id <= 0 || store == nullptr) {
    writeAPIError(w, 422, "Project is not backed by the project database");
    return std::nullopt;
  }
  auto project = store->GetProject(r.context(), id);
  if (!project) {
    writeAPIError(w, 404, "Project record not found");
    return std::nullopt;
  }
  return std::pair{user, std::move(*project)};
}

void gitAutoPullStatusHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  // Passes false: viewing the runtime needs path access only, while the other three handlers also
  // demand pull access.
  auto resolved = autoPullProjectForRequest(w, r, r.query("project_root_path"), false);
  if (!resolved) return;
  writeAPIData(w, 200, "", base::json::encode(runtimeOf(resolved->second)));
}

void gitAutoPullConfigHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  auto resolved = autoPullProjectForRequest(w, r, r.query("project_root_path"), true);
  if (!resolved) return;
  const auto& [user, project] = *resolved;
  const AutoDeployPolicy policy = autoDeployPolicy(project);
  auto targets = autoDeployNotificationTargetsForUsername(user);
  // Filled by position, so this order must match the struct's. The first two values are both bool,
  // and swapping them would still compile.
  gitAutoPullConfiguration config{project.AutoPull,
                                  policy.enabled,
                                  policy.mode,
                                  policy.commands,
                                  detectAutoDeployStack(project.ProjectRootPath),
                                  std::move(targets.To),
                                  std::move(targets.CC)};
  writeAPIData(w, 200, "", base::json::encode(config));
}

// Validation comes before the single store update, so a refused request changes nothing. Three
// updates are possible: switch off, switch on alone, or switch on together with the auto-deploy
// settings.
void gitAutoPullSetHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  gitAutoPullRequest request;
  if (!decodeGitRequest(w, r, request)) return;
  if (!request.Enabled) return writeInvalid(w, "enabled is required");
  auto resolved = autoPullProjectForRequest(w, r, request.ProjectRootPath, true);
  if (!resolved) return;
  const auto& [user, project] = *resolved;
  const SQLUserStore& store = *userStore();

  base::Result<void> updated;
  // Switching off skips the mail address and command checks, so a user who has since lost a valid
  // address can still do it. Any auto-deploy fields in the body are ignored.
  if (!*request.Enabled) {
    updated = store.UpdateProjectAutoPull(r.context(), project.ID, false, user);
  } else {
    // Only enabling demands a notification address.
    if (autoDeployNotificationTargetsForUsername(user).To.empty()) {
      return writeInvalid(w, "configure a valid email address on your account before enabling Auto-Pull");
    }
    if (!request.AutoDeploy) {
      updated = store.UpdateProjectAutoPull(r.context(), project.ID, true, user);
    } else {
      std::string mode = normalizeAutoDeployMode(request.AutoDeployMode);
      std::vector<std::string> commands = request.AutoDeployCommands;
      // Commands sent along with auto_deploy false are dropped before validation, so they can
      // neither fail the request nor be stored.
      if (!*request.AutoDeploy) {
        commands.clear();
        mode = "auto";
      }
      if (mode != "auto" && mode != "compose" && mode != "custom") {
        return writeInvalid(w, "auto-deploy mode must be auto, compose, or custom");
      }
      // The validator takes one newline-separated script, and what it returns is joined the same
      // way for storage.
      const std::string script = joinLines(commands);
      auto account = getUser(user);
      if (account == nullptr) return writeInvalid(w, "the enabling account is unavailable");
      auto check = validateAutoDeployCommands(script, request.ConfirmDisruptiveRun, *account);
      if (check.error) return writeInvalid(w, check.error->message());
      // Counts the validated commands, not the submitted ones, because those are what the store
      // receives. The modes auto and compose may have none.
      if (*request.AutoDeploy && mode == "custom" && check.commands.empty()) {
        return writeInvalid(w, "custom mode requires at least one command");
      }
      updated = store.UpdateProjectAutoPullSetup(r.context(), project.ID, user, *request.AutoDeploy, mode,
                                                 joinLines(check.commands));
    }
  }
  if (!updated) {
    return writeAPIResponse(w, 200, APIResponse{.error = "Unable to update Auto-Pull: " + updated.error().message()});
  }
  // Reads the record again because `project` still holds the values from before the update.
  auto reloaded = store.GetProject(r.context(), project.ID);
  if (!reloaded) {
    return writeAPIResponse(w, 200,
                            APIResponse{.error = "Unable to reload the project: " + reloaded.error().message()});
  }
  gitAutoPullEngine* engine = currentGitAutoPullEngine();
  GitAutoPullRuntime view = engine != nullptr ? engine->SetPolicy(*reloaded) : absentAutoPullRuntime(*reloaded);

  const std::string word = reloaded->AutoPull ? "enabled" : "disabled";
  std::string detail = fmt::format("Auto-Pull {} by {}", word, user);
  // Adds the rebuild mode only when both switches are on. With mode custom and three commands the
  // detail ends in "auto-rebuild custom (3 steps)"; with auto or compose no count follows.
  if (reloaded->AutoPull && reloaded->AutoDeploy) {
    const AutoDeployPolicy policy = autoDeployPolicy(*reloaded);
    detail += " \u00b7 auto-rebuild " + policy.mode;
    if (policy.mode == "custom") detail += fmt::format(" ({} steps)", policy.commands.size());
  }
  OperationsEvent event;
  event.ResourceType = "project";
  event.ResourceID = reloaded->ID;
  event.ResourceName = reloaded->ProjectName;
  event.EventType = "git.autopull";
  event.Status = word;
  event.TriggerType = "api";
  event.Actor = user;
  event.Detail = std::move(detail);
  (void)recordOperationsEvent(r.context(), event);

  writeAPIData(w, 200, fmt::format("Auto-Pull {} for {}", word, reloaded->ProjectName), base::json::encode(view));
}

// Runs the pull within the request and answers with its outcome, the runtime after it and, when it
// can be read, the repository state.
void gitAutoPullRunHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  gitAutoPullRequest request;
  if (!decodeGitRequest(w, r, request)) return;
  auto resolved = autoPullProjectForRequest(w, r, request.ProjectRootPath, true);
  if (!resolved) return;
  const auto& [user, project] = *resolved;
  gitAutoPullEngine* engine = currentGitAutoPullEngine();
  // Unlike the status route there is no substitute here: without an engine nothing can run, so the
  // reply carries an error and no data.
  if (engine == nullptr) {
    return writeAPIResponse(w, 200, APIResponse{.error = "Auto-Pull is not running on this Manager"});
  }
  // The run goes on when the client goes away.
  const autoPullRun run = engine->runProject(base::Context::background(), "manual", user, project);

  // The object is assembled by hand from parts that are already encoded JSON. Runtime is asked for
  // after runProject has returned, so it is not the view from before the run.
  std::string data = "{\"run\":" + base::json::encode(run) +
                     ",\"runtime\":" + base::json::encode(engine->Runtime(project));
  // A failed inspection merely leaves "state" out; the run's own result is still reported. This
  // uses the request's context, unlike the run itself.
  if (auto state = inspectGitRepositoryState(r.context(), project.ProjectRootPath, user)) {
    if (auto runtime = engine->RuntimeByPath(project.ProjectRootPath)) {
      state->AutoPull = base::json::Raw{base::json::encode(*runtime)};
    }
    data += ",\"state\":" + base::json::encode(*state);
  }
  data += "}";

  APIResponse reply{.success = run.Status != "FAILED", .message = run.Message, .data = std::move(data),
                    .code = run.Code};
  int status = 200;
  // The message appears in both fields on failure, and the HTTP status follows from the run's
  // code. Any status other than FAILED counts as success with 200.
  if (run.Status == "FAILED") {
    reply.error = run.Message;
    status = gitFailureStatus(run.Code);
  }
  writeAPIResponse(w, status, reply);
}

}  // namespace tolvane
