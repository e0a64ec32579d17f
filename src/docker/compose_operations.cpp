/*
 * Runs one docker compose operation for a user, either answered over HTTP when it has ended or
 * streamed over a WebSocket while it runs. Both entry points resolve the file, authorise the user,
 * build the verb, validate the model and take the project's key before they start docker.
 * Arguments and standard input for docker come from the validated model, not from the request.
 * Both use the resolved path as the key, so a streamed "up" and an HTTP "down" on one file exclude
 * each other.
 */
#include "docker/compose_operations.h"

#include <fmt/core.h>

#include "access/audit.h"
#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/json/json.h"
#include "docker/compose_lock.h"
#include "git/git_exec.h"
#include "sandbox/compose_validation.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "server/tune_config.h"
#include "server/ws_message.h"
#include "store/permissions.h"
#include "terminal/active_processes.h"
#include "terminal/buffered_command.h"
#include "terminal/command_stream.h"
#include "terminal/exec_timeout.h"

namespace tolvane {
namespace {

constexpr std::string_view kBusy =
    "A compose operation is already running for this project; please wait for it to finish.";
constexpr std::string_view kVolumeCapability = "Removing Docker volume data requires the Volume Removal capability";

// Only these operations take the project's key; others run beside them and are never answered as
// busy.
bool mutates(std::string_view operation) { return operation == "up" || operation == "down"; }

// Asked in addition to the Docker authorisation, so Docker write access alone does not let a user
// delete volumes. An unknown user gets false.
bool mayRemoveVolumes(std::string_view username) {
  auto user = getUser(username);
  return user != nullptr && userVolumeAccess(*user) == "remove";
}

// An unknown user is still recorded, with an empty role. The background context keeps the event
// independent of the request's cancellation.
void auditVolumeRemoval(std::string_view username, std::string_view path, std::string_view detail) {
  auto user = getUser(username);
  auditEvent event;
  event.Actor = std::string(username);
  event.ActorRole = user ? user->Role : std::string();
  event.Action = "docker.volume.remove";
  event.ResourceType = "compose";
  event.ResourceID = std::string(path);
  event.Detail = std::string(detail);
  recordAuditEvent(base::Context::background(), event);
}

// Every Compose run sees the console's environment less its secrets: the
// model an administrator runs may come from a project user's file, and
// Compose fills `environment: {X: null}` from the run's environment.
std::vector<std::string> composeRunEnvironment() { return stripSensitiveGitEnv(processEnvironment()); }

// The validated model of `file` for `username`, or the refusal text.
base::Result<validatedComposeModel> validatedModelFor(std::string_view username, std::string_view file) {
  // The root found for this user and file is what the file is validated against. An error from
  // either step goes back as text that both entry points send as the refusal.
  auto root = composeProjectRootForValidation(username, file);
  if (!root) return base::fail(std::move(root.error()));
  return validateComposeProject(file, *root);
}

void writeComposeError(base::http::ResponseWriter& w, int status, const std::string& text) {
  writeAPIError(w, status, text);
}

}  // namespace

// Clients must read the body as well as the status: an unreadable body, a bad path, an unknown
// verb and a failed docker run all answer 200 with an error. Missing rights and a refused model
// answer 403, and a busy project answers 409.
void composeOperationHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string username(r.headers().get("X-Username"));
  const std::string operation(r.pathVar("operation"));

  // Whatever is not listed here needs the write permission, so "ps" and unknown operations ask for
  // index:write.
  const bool reads = operation == "status" || operation == "logs" || operation == "validate";
  const std::string permission = reads ? "index:read" : "index:write";
  if (!hasPermission(username, permission)) {
    writeComposeError(w, 403, "Required permission: " + permission);
    return;
  }

  ComposeRequest request;
  auto body = readAdminJSONValue(r);
  if (!body || !base::json::decodeValue(*body, request)) {
    writeComposeError(w, 200, "Invalid request body");
    return;
  }

  if (operation == "down" && request.RemoveVolumes) {
    if (!mayRemoveVolumes(username)) {
      writeComposeError(w, 403, std::string(kVolumeCapability));
      return;
    }
    // Records the path as the user sent it, since it is not resolved yet. The event means that the
    // capability was granted, not that volumes are gone: the steps below can still refuse.
    auditVolumeRemoval(username, request.Path, "authorised compose down -v");
  }

  auto file = resolveComposeFile(username, request.Path);
  if (!file) {
    writeComposeError(w, 200, file.error().message());
    return;
  }
  // The resolved file serves both as the path that selects the project and as the Compose file
  // that a read-only "up" probes.
  if (auto allowed = authorizeDockerProjectOperation(r.context(), username, *file, operation, *file); !allowed) {
    writeComposeError(w, 403, allowed.error().message());
    return;
  }
  auto verb = composeOperationVerb(operation, request);
  if (!verb) {
    writeComposeError(w, 200, "Invalid operation");
    return;
  }
  // Validation comes before the key is taken, so a refused model never makes the project look busy
  // to others.
  auto model = validatedModelFor(username, *file);
  if (!model) {
    writeComposeError(w, 403, model.error().message());
    return;
  }

  const bool locks = mutates(operation);
  // The resolved path is the key, so "down/../compose.yml" and "compose.yml" in one directory meet
  // on the same one. The call does not wait; the second caller gets 409 at once.
  if (locks && !tryAcquireComposeLock(*file)) {
    writeComposeError(w, 409, std::string(kBusy));
    return;
  }
  // Released once the answer is written, on every way out.
  base::Defer unlock([&] {
    // A run that took no key must not release one, because release would free the key of another
    // run on the same file.
    if (locks) releaseComposeLock(*file);
  });

  const std::vector<std::string> args = model->Args(*verb);
  const std::string processID = operationID("compose_" + operation + "_");
  BufferedCommandResult run = runBufferedCommandResultWithStdinAndEnvDisplay(
      "", "docker", args, tuneConfig().commandTimeout, processID, model->Stdin(), composeRunEnvironment(), "docker",
      args);

  APIResponse reply;
  reply.success = !run.error.has_value();
  reply.message = fmt::format("Compose {} completed", operation);
  // The output is sent for failed runs too, so docker's own text reaches the client beside the
  // error.
  reply.data = base::json::encode(run.output);
  if (run.error) reply.error = run.error->message();
  writeAPIResponse(w, 200, reply);
}

// The start message goes out before any check, so every refusal follows a start with the same
// process ID. The work is done on the calling thread, and the key stays held until the streamed
// run returns.
void composeOperationStream(const std::shared_ptr<wsConn>& conn, const std::string& username,
                            const ComposeOperationMessage& op) {
  const std::string processID = operationID("compose_" + op.operation + "_");
  auto refuse = [&](std::string text) {
    (void)conn->WriteJSON(WSMessage{
        .Type = "error", .Message = std::move(text), .Time = wsTimeOfDay(), .ProcessID = processID, .IsError = true});
  };
  (void)conn->WriteJSON(WSMessage{.Type = "start",
                                  .Command = fmt::format("docker compose {}", op.operation),
                                  .Time = wsTimeOfDay(),
                                  .ProcessID = processID});

  auto file = resolveComposeFile(username, op.path);
  if (!file) return refuse(file.error().message());
  if (auto allowed =
          authorizeDockerProjectOperation(base::Context::background(), username, *file, op.operation, *file);
      !allowed) {
    return refuse(allowed.error().message());
  }
  // Follows the Docker authorisation here, so a user refused there leaves no volume event.
  if (op.operation == "down" && op.removeVolumes) {
    if (!mayRemoveVolumes(username)) return refuse(std::string(kVolumeCapability));
    auditVolumeRemoval(username, op.path, "authorised compose down -v (stream)");
  }
  // The values are positional and must keep the field order of ComposeRequest: path, volume
  // removal, rebuild.
  auto verb = composeOperationVerb(op.operation, ComposeRequest{op.path, op.removeVolumes, op.rebuild});
  if (!verb) return refuse("Invalid compose operation");
  auto model = validatedModelFor(username, *file);
  if (!model) return refuse(model.error().message());

  const bool locks = mutates(op.operation);
  if (locks && !tryAcquireComposeLock(*file)) return refuse(std::string(kBusy));
  // Deferred steps run in reverse order: the process is untracked first, then the deadline ends,
  // and the key is freed last.
  base::Defer unlock([&] {
    if (locks) releaseComposeLock(*file);
  });

  // The deadline starts after the checks, so time spent on the probe and validation does not
  // shorten the run.
  auto [ctx, cancel] = commandDeadline();
  base::Defer endDeadline(cancel);
  StreamCommand command;
  command.ctx = ctx;
  command.command.path = "docker";
  command.command.args = model->Args(*verb);
  command.command.env = composeRunEnvironment();
  command.command.stdinData = model->Stdin();
  // Registered once path, arguments, environment and input are set, and before the run starts,
  // under the ID that the client already has from the start message.
  command.tracked = trackActiveProcess(processID, command.command);
  base::Defer untrack([&] { untrackActiveProcess(processID); });

  executeWithPipes(*conn, command, processID);
  (void)reportIfTimedOut(ctx, *conn, processID, "docker compose " + op.operation);
}

}  // namespace tolvane
