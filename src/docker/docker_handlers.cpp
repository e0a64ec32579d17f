/*
 * Turns HTTP requests into docker command lines and their output into API replies. Listings run
 * through executeCommand, are read one JSON object per line into row structs, and are converted to
 * the public info structs before being encoded again. The other operations build an argument
 * vector and go through runRegistered and writeRunReply, which put the command's raw output into
 * the reply. Each handler checks the caller's Docker access before it starts a command, and
 * nothing is remembered between requests here.
 */
#include "docker/docker_handlers.h"

#include <fmt/core.h>

#include "access/project_access.h"
#include "access/request_auth.h"
#include "base/fsx/fsx.h"
#include "base/text/strings.h"
#include "docker/compose_lock.h"
#include "git/git_common.h"
#include "server/api_response.h"
#include "server/tune_config.h"
#include "terminal/active_processes.h"
#include "terminal/buffered_command.h"

namespace tolvane {

namespace {
// One line of Docker's JSON listings, as read.
struct dockerContainerRow {
  std::string ID, Names, Image, Status, Ports, State;
};
// Kept apart from ImageInfo because the JSON keys differ: "CreatedSince" is read here,
// "created_since" is written there.
struct dockerImageRow {
  std::string ID, Repository, Tag, Digest, CreatedSince, Size;
};
}  // namespace
}  // namespace tolvane

// Has to stand before parseDockerList is used with this row type, since a specialisation must be
// declared before anything would instantiate the template for it.
template <>
struct tolvane::base::json::Fields<tolvane::dockerContainerRow> {
  using T = tolvane::dockerContainerRow;
  static constexpr auto list =
      std::make_tuple(field("ID", &T::ID), field("Names", &T::Names), field("Image", &T::Image),
                      field("Status", &T::Status), field("Ports", &T::Ports), field("State", &T::State));
};

template <>
struct tolvane::base::json::Fields<tolvane::dockerImageRow> {
  using T = tolvane::dockerImageRow;
  static constexpr auto list = std::make_tuple(field("ID", &T::ID), field("Repository", &T::Repository),
                                               field("Tag", &T::Tag), field("Digest", &T::Digest),
                                               field("CreatedSince", &T::CreatedSince), field("Size", &T::Size));
};

namespace tolvane {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::text::trimSpace(s)); }

// Decodes every non-blank line as a JSON document of its own into Row and lets `convert` make the
// Info from it. Callers name Row and Info; Convert is deduced. The first bad line ends the run and
// drops the rows read before it.
template <class Row, class Info, class Convert>
base::Result<std::vector<Info>> parseDockerList(std::string_view output, std::string_view what, Convert convert) {
  std::vector<Info> out;
  size_t start = 0;
  // The bound is inclusive, so a position just past a final newline is still legal: "a\n" (size 2)
  // gives "a" at 0, then an empty piece at 2, skipped as blank. Empty output gives one empty piece
  // and so an empty list.
  while (start <= output.size()) {
    const size_t nl = output.find('\n', start);
    const std::string_view piece =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Advanced before the blank check, so that `continue` cannot meet the same line again. With no
    // newline left it goes one past the size, which ends the loop.
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (base::text::trimSpace(piece).empty()) continue;
    // A fresh row for each line, so a key absent from one line cannot keep the value of the line
    // before.
    Row row;
    auto parsed = base::json::parse(piece);
    if (!parsed) return base::fail(base::Error::wrapPrefix(fmt::format("decode Docker {} list", what), parsed.error()));
    if (auto decoded = base::json::decodeValue(*parsed, row); !decoded) {
      return base::fail(base::Error::wrapPrefix(fmt::format("decode Docker {} list", what), decoded.error()));
    }
    out.push_back(convert(row));
  }
  return out;
}

// The output is sent even when the run failed, so whatever docker printed up to then reaches the
// client beside the error text.
void writeRunReply(base::http::ResponseWriter& w, std::string message, const BufferedCommandResult& run) {
  APIResponse reply;
  reply.success = !run.error.has_value();
  reply.message = std::move(message);
  reply.data = base::json::encode(run.output);
  if (run.error) reply.error = run.error->message();
  writeAPIResponse(w, 200, reply);
}

// The kind and operation form the prefix handed to operationID: "image" and "pull" give
// "image_pull_". The plain listings do not come through here.
BufferedCommandResult runRegistered(std::string_view kind, std::string_view operation,
                                    const std::vector<std::string>& args) {
  return runBufferedCommandResultWithProcessID("", "docker", args, tuneConfig().commandTimeout,
                                               operationID(fmt::format("{}_{}_", kind, operation)));
}

std::string username(const base::http::Request& r) { return std::string(r.headers().get("X-Username")); }

}  // namespace

base::Result<std::vector<ContainerInfo>> parseDockerContainerList(std::string_view output) {
  return parseDockerList<dockerContainerRow, ContainerInfo>(output, "container", [](const dockerContainerRow& row) {
    // The braces fill ContainerInfo by position, with the row's Names going to Name. All members
    // are strings, so reordering the struct would still compile and put text under the wrong key.
    ContainerInfo c{trimmed(row.ID),     trimmed(row.Names), trimmed(row.Image),
                    trimmed(row.Status), trimmed(row.Ports), base::text::toLower(trimmed(row.State))};
    // Compared after trimming and lower-casing, so "Exited" matches too. Other states, such as
    // "running" or "paused", pass through.
    if (c.State == "exited" || c.State == "created" || c.State == "dead") c.State = "stopped";
    return c;
  });
}

base::Result<std::vector<ImageInfo>> parseDockerImageList(std::string_view output) {
  return parseDockerList<dockerImageRow, ImageInfo>(output, "image", [](const dockerImageRow& row) {
    return ImageInfo{trimmed(row.ID),     trimmed(row.Repository),   trimmed(row.Tag),
                     trimmed(row.Digest), trimmed(row.CreatedSince), trimmed(row.Size)};
  });
}

// Each accepted word maps to a fixed vector, so no text from the request itself gets into the
// command.
base::Result<std::vector<std::string>> dockerSystemArgs(std::string_view operation) {
  if (operation == "df") return std::vector<std::string>{"system", "df"};
  if (operation == "info") return std::vector<std::string>{"info"};
  if (operation == "version") return std::vector<std::string>{"version"};
  // -f skips docker's confirmation question, which nobody could answer here. -a widens the image
  // part from dangling images to all unused ones.
  if (operation == "prune") return std::vector<std::string>{"system", "prune", "-a", "-f"};
  // Without -a only dangling images go, fewer than under "prune".
  if (operation == "prune-images") return std::vector<std::string>{"image", "prune", "-f"};
  if (operation == "prune-volumes") return std::vector<std::string>{"volume", "prune", "-f"};
  if (operation == "prune-networks") return std::vector<std::string>{"network", "prune", "-f"};
  if (operation == "prune-containers") return std::vector<std::string>{"container", "prune", "-f"};
  return base::fail("invalid system operation");
}

// The lookup among the user's projects comes first; from then on project->root, not the caller's
// text, is authorised, inspected and returned.
base::Result<std::string> resolveDockerBuildContext(std::string_view username, std::string_view path) {
  const std::string wanted = trimmed(path);
  auto project = getAllowedProject(username, wanted);
  if (!project) return base::fail("build context must be an assigned project root");
  if (auto allowed = authorizeDockerProjectOperation(base::Context::background(), username, project->root, "build", "");
      !allowed) {
    return base::fail(std::move(allowed.error()));
  }
  // Inspected only after authorisation, so a refused user learns nothing about the state of the
  // directory.
  auto info = base::fsx::stat(project->root);
  if (!info) return base::fail(base::Error::wrapPrefix("inspect build context", info.error()));
  if (!info->isDir()) return base::fail("build context must be a directory");
  return project->root;
}

void getContainers(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!userHasAnyProjectFeatureAccess(username(r), "docker", "read")) {
    writeAPIError(w, 403, "Docker access is not enabled for any assigned project");
    return;
  }
  // --all adds containers that are not running, the ones whose state is later folded to "stopped".
  // The json format prints one object per line, as parseDockerList expects.
  CommandOutput listed = executeCommand("docker", {"container", "ls", "--all", "--format", "json"});
  if (!listed.ok()) {
    writeAPIError(w, 200, listed.error->message());
    return;
  }
  auto containers = parseDockerContainerList(listed.output);
  if (!containers) {
    writeAPIError(w, 200, containers.error().message());
    return;
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(*containers)});
}

void containerOperation(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!userHasAnyProjectFeatureAccess(username(r), "docker", "write")) {
    writeAPIError(w, 403, "Docker write access is required");
    return;
  }
  const std::string name(r.pathVar("name"));
  const std::string operation(r.pathVar("operation"));
  // The name stands bare among docker's arguments, where a leading dash would be read as an
  // option, so it is checked before any vector is built.
  if (auto ok = rejectFlagArg("container name", name); !ok) {
    writeAPIError(w, 200, ok.error().message());
    return;
  }
  std::vector<std::string> args;
  if (operation == "logs") {
    // The tail bounds what is buffered into the reply, and without a follow option the command
    // ends by itself.
    args = {"logs", "--tail", "100", name};
  } else if (operation == "start" || operation == "stop" || operation == "restart" || operation == "inspect") {
    // These words are docker subcommands as they stand; "remove" has its own branch because docker
    // calls it "rm".
    args = {operation, name};
  } else if (operation == "remove") {
    // Without -f docker refuses to remove a running container, and that refusal comes back as the
    // run's error.
    args = {"rm", name};
  } else {
    writeAPIError(w, 200, "Invalid operation");
    return;
  }
  writeRunReply(w, fmt::format("Container {} {}", name, operation), runRegistered("container", operation, args));
}

void imageOperation(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string operation(r.pathVar("operation"));
  // Changes to the host's images only by POST, so that no link or embedded
  // resource on a page can pull, build or remove one.
  if (r.method() == "GET" && (operation == "pull" || operation == "build" || operation == "remove")) {
    // Set before writeAPIError writes the reply, so that the header goes out with it.
    w.header().set("Allow", "POST");
    writeAPIError(w, 405, "Use POST to pull, build or remove images");
    return;
  }
  if (!userHasAnyProjectFeatureAccess(username(r), "docker", "write")) {
    writeAPIError(w, 403, "Docker write access is required");
    return;
  }
  if (operation == "list") {
    CommandOutput listed = executeCommand("docker", {"image", "ls", "--format", "json"});
    if (!listed.ok()) {
      writeAPIError(w, 200, listed.error->message());
      return;
    }
    auto images = parseDockerImageList(listed.output);
    if (!images) {
      writeAPIError(w, 200, images.error().message());
      return;
    }
    writeAPIResponse(w, 200,
                     APIResponse{.success = true, .message = "Images listed", .data = base::json::encode(*images)});
    return;
  }
  // Settles the operation early, so that the last `else` below can only mean "build".
  if (operation != "pull" && operation != "remove" && operation != "build") {
    writeAPIError(w, 200, "Invalid image operation");
    return;
  }
  std::string name(r.query("name"));
  // Only a build has a default tag; for pull and remove an empty name goes on to the check as it
  // is.
  if (operation == "build" && name.empty()) name = "myapp:latest";
  if (auto ok = rejectFlagArg("image name", name); !ok) {
    writeAPIError(w, 200, ok.error().message());
    return;
  }
  std::vector<std::string> args;
  std::string message;
  if (operation == "pull") {
    args = {"pull", name};
    message = fmt::format("Image {} pulled", name);
  } else if (operation == "remove") {
    args = {"rmi", name};
    message = fmt::format("Image {} removed", name);
  } else {
    // `path` matters only for builds. A refusal ends the request before docker starts, and the
    // resolved root becomes the last argument.
    auto context = resolveDockerBuildContext(username(r), r.query("path"));
    if (!context) {
      writeAPIError(w, 200, context.error().message());
      return;
    }
    args = {"build", "-t", name, *context};
    message = fmt::format("Image {} built", name);
  }
  writeRunReply(w, std::move(message), runRegistered("image", operation, args));
}

void systemOperation(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string user = username(r);
  if (!userHasAnyProjectFeatureAccess(user, "docker", "write")) {
    writeAPIError(w, 403, "Docker write access is required");
    return;
  }
  const std::string operation(r.pathVar("operation"));
  // An unknown word counts as a write: with only "system:read" the caller gets 403 for it, with
  // "system:write" the 400 below. A new read-only operation must be added here as well as in
  // dockerSystemArgs.
  const bool reads = operation == "df" || operation == "info" || operation == "version";
  const std::string permission = reads ? "system:read" : "system:write";
  if (!hasPermission(user, permission)) {
    writeAPIError(w, 403, "Required permission: " + permission);
    return;
  }
  auto args = dockerSystemArgs(operation);
  if (!args) {
    writeAPIError(w, 400, "Invalid system operation");
    return;
  }
  writeRunReply(w, fmt::format("System {} completed", operation), runRegistered("system", operation, *args));
}

}  // namespace tolvane
