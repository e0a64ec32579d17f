/*
 * Has docker render a Compose file to JSON and builds a checked model from what it prints.
 * validateComposeProject gets the render through resolveComposeProject, which runs docker directly
 * or, when a root is given, through confinedRender, and passes the printed bytes to
 * validateResolvedComposeModel. The root string carries the mode along that whole path:
 * composeProjectRootForValidation picks it, and an empty one turns off both the sandbox and the
 * policy checks. A failed root lookup must therefore stop the caller and never become an empty
 * root.
 */
#include "sandbox/compose_validation.h"

#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_exec.h"
#include "sandbox/compose_command.h"
#include "sandbox/compose_policy.h"
#include "sandbox/terminal_project_sandbox.h"

namespace tolvane {
namespace {

using base::json::Value;

// The key under which the docker client files credentials for the public
// registry.
constexpr std::string_view kPublicRegistryIndex = "https://index.docker.io/v1/";

// An empty TMPDIR counts as unset, so both cases give /tmp.
std::string tempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != 0 ? std::string(tmp) : std::string("/tmp");
}

// Puts a setup failure into the result type of a run, so callers test one error field whether or
// not docker was started.
BufferedCommandResult failedRun(base::Error err) {
  BufferedCommandResult out;
  out.error = std::move(err);
  return out;
}

// The isolated Docker client configuration: no credentials, no contexts,
// only the plug-in folders that exist.
std::string isolatedDockerConfig() {
  Value dirs = Value::array();
  for (const char* d : {"/usr/libexec/docker/cli-plugins", "/usr/local/lib/docker/cli-plugins",
                        "/usr/lib/docker/cli-plugins"}) {
    // A folder that cannot be examined is left out like a missing one, so the list may be empty
    // and building the configuration cannot fail here.
    auto info = base::fsx::stat(d);
    if (info && info->isDir()) dirs.push(d);
  }
  Value config = Value::object();
  config.set("auths", Value::object().set(std::string(kPublicRegistryIndex), Value::object()));
  config.set("cliPluginsExtraDirs", std::move(dirs));
  return base::json::encode(config);
}

BufferedCommandResult confinedRender(std::string_view dir, const std::vector<std::string>& args,
                                     std::string_view root) {
  // The sandbox takes one shell line, so each argument is quoted: compose, -f, /p/a b.yml becomes
  // docker 'compose' '-f' '/p/a b.yml', and the blank does not split the path.
  std::string line = "docker";
  for (const auto& a : args) line += " " + shellQuote(a);

  std::string tmpl = base::path::join({tempDirectory(), "tolv-compose-config-XXXXXX"});
  // mkdtemp replaces the X characters in place, so from here on tmpl holds the real directory
  // name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return failedRun(base::Error::wrapPrefix("create isolated Compose configuration",
                                             base::Error::lastErrno("mkdtemp", tmpl)));
  }
  // Symbolic links are resolved first, so the sandbox and the environment are both given the
  // directory's real path.
  auto resolved = base::fsx::evalSymlinks(tmpl);
  if (!resolved) {
    (void)base::fsx::removeAll(tmpl);  // best effort: nothing was written there yet
    return failedRun(base::Error::wrapPrefix("resolve isolated Compose configuration", resolved.error()));
  }
  const std::string tools = *resolved;
  // Set up only once the path is resolved, which is why the branch above removes the directory
  // itself. It fires after the return value is computed, so the configuration exists for the whole
  // run.
  base::Defer cleanup([&] { (void)base::fsx::removeAll(tools); });  // best effort on every way out

  if (auto written = base::fsx::writeFile(base::path::join({tools, "config.json"}), isolatedDockerConfig(), 0600);
      !written) {
    return failedRun(base::Error::wrapPrefix("write isolated Compose configuration", written.error()));
  }
  projectTerminalRuntime runtime;
  runtime.tools = tools;
  auto invocation = projectSandboxInvocation(root, dir, line, false, &runtime);
  if (!invocation) return failedRun(std::move(invocation.error()));
  // The same runtime goes to the invocation and to the environment, so both refer to one tools
  // directory.
  return runBufferedCommandResultWithStdinAndEnvDisplay(dir, invocation->program, invocation->args,
                                                        kComposeRenderTimeout, "", std::nullopt,
                                                        projectTerminalEnv(root, &runtime), "docker", args);
}

}  // namespace

// The "-" makes Compose read the model from standard input, so a run with these arguments must
// also be fed Stdin(). The project directory is spelled out because input from a stream has no
// folder of its own to resolve relative paths against.
std::vector<std::string> validatedComposeModel::Args(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"compose", "-f", "-", "--project-directory", Dir};
  if (!Name.empty()) {
    args.emplace_back("-p");
    args.push_back(Name);
  }
  // The verb and its flags come last, since Compose expects its global options before the verb.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string shellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // Within single quotes the shell takes every character literally except the quote itself. It
    // is written by closing the word, adding an escaped quote and opening again: a'b becomes
    // 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // An empty out marks the first word reliably, because even an empty word is quoted to two
    // characters.
    if (!out.empty()) out.push_back(' ');
    out += shellQuote(w);
  }
  return out;
}

base::Result<std::string> composeProjectRootForValidation(std::string_view username, std::string_view composeFile) {
  auto user = getUser(username);
  if (!user) return base::fail("user not found");
  if (base::text::equalFold(user->Role, "admin")) return std::string();
  auto project = projectForContainedPath(username, composeFile);
  // A project with an empty root is refused too: returning that root would switch the user to the
  // unconfined mode.
  if (!project || project->root.empty()) return base::fail("Compose file is outside an assigned project");
  return project->root;
}

// A flag that does not belong to the operation is ignored: up with RemoveVolumes is still up -d.
base::Result<std::vector<std::string>> composeOperationVerb(std::string_view operation, const ComposeRequest& request) {
  if (operation == "up") {
    std::vector<std::string> args = {"up", "-d"};
    if (request.Rebuild) args.emplace_back("--build");
    return args;
  }
  if (operation == "down") {
    std::vector<std::string> args = {"down"};
    if (request.RemoveVolumes) args.emplace_back("-v");
    return args;
  }
  if (operation == "logs") return std::vector<std::string>{"logs"};
  if (operation == "status") return std::vector<std::string>{"ps"};
  if (operation == "validate") return std::vector<std::string>{"config"};
  return base::fail("Invalid operation");
}

BufferedCommandResult resolveComposeArguments(std::string_view dir, const std::vector<std::string>& args,
                                              std::string_view root) {
  if (!root.empty()) return confinedRender(dir, args, root);
  // Project users' files are rendered here too (for administrators), and a
  // render interpolates the environment: keep the console's secrets out.
  return runBufferedCommandResultWithStdinAndEnvDisplay(dir, "docker", args, kComposeRenderTimeout, "",
                                                        std::nullopt, stripSensitiveGitEnv(processEnvironment()),
                                                        "docker", args);
}

// The JSON format is asked for because Compose otherwise prints YAML, which the later parse would
// refuse.
BufferedCommandResult resolveComposeProject(std::string_view composeFile, std::string_view root) {
  return resolveComposeArguments(base::path::dir(composeFile),
                                 {"compose", "-f", std::string(composeFile), "config", "--format", "json"}, root);
}

base::Result<validatedComposeModel> validateComposeProject(std::string_view composeFile, std::string_view root) {
  const std::string dir = base::path::dir(composeFile);
  BufferedCommandResult rendered = resolveComposeProject(composeFile, root);
  if (rendered.error) {
    // The redacted text becomes the message, while the run's own error stays attached as the
    // cause.
    return base::fail(base::Error::wrap(
        "Compose file could not be read: " + redactComposeOutput(rendered.error->message()), *rendered.error));
  }
  return validateResolvedComposeModel(rendered.output, dir, root);
}

base::Result<validatedComposeModel> validateResolvedComposeModel(std::string_view output, std::string_view dir,
                                                                 std::string_view root) {
  auto parsed = base::json::parse(output);
  if (!parsed || !parsed->isObject()) return base::fail("Compose file could not be parsed");
  validatedComposeModel model;
  model.Model = std::string(output);
  model.Dir = std::string(dir);
  model.Confined = !root.empty();
  // A name that is not a string is treated as absent, so Args then leaves out -p.
  if (const Value* name = parsed->find("name"); name != nullptr && name->isString()) {
    model.Name = std::string(*name->asString());
  }
  // Unconfined models stop here, so even one without services is accepted.
  if (!model.Confined) return model;

  // Declared volumes and networks are checked first, so their refusal wins over that of any
  // service.
  if (auto resources = validateProjectComposeResources(*parsed); !resources) {
    return base::fail(std::move(resources.error()));
  }
  const Value* services = parsed->find("services");
  if (services == nullptr || !services->isObject() || services->size() == 0) {
    return base::fail("Compose file declares no services");
  }
  // The pointers refer into parsed, which must stay unchanged while they are in use. Sorting makes
  // the reported refusal independent of file order: with b before a and both refused, a is named.
  std::vector<const Value::Member*> ordered;
  for (const auto& m : services->members()) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* service : ordered) {
    if (!service->second.isObject()) {
      return base::fail(fmt::format("service {} could not be read", base::text::quote(service->first)));
    }
    auto profile = composeServiceSecurityProfile(service->first, service->second, *parsed);
    if (!profile) return base::fail(std::move(profile.error()));
    if (auto allowed = evaluateContainerSecurity(root, *profile); !allowed) return base::fail(std::move(allowed.error()));
  }
  return model;
}

}  // namespace tolvane
