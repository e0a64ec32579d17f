// No Compose command of the console runs from a Compose file directly: the
// file is rendered by Compose itself into one normalised JSON model, the
// model is checked, and every later Compose command reads that model on
// standard input. Administrators' models are only rendered and parsed;
// every other validation is confined to a project root: rendered inside the
// project sandbox with a Docker client configuration of its own, then held
// to the Compose security policy (compose_policy.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "terminal/buffered_command.h"

namespace tolvane {

// A Compose project after validation; made only by
// `validateResolvedComposeModel` and not changed afterwards.
struct validatedComposeModel {
  std::string Model;  // the render's output as printed
  std::string Name;   // the model's top-level "name"; "" when none
  std::string Dir;    // the project directory
  bool Confined = false;  // checked against a project root and the policy

  // The docker arguments for `extra`: "compose", "-f", "-",
  // "--project-directory", Dir, then "-p", Name when Name is not empty,
  // then `extra`.
  std::vector<std::string> Args(const std::vector<std::string>& extra) const;
  // The model's bytes for a run's standard input (a fresh copy each call).
  std::string Stdin() const { return Model; }

 private:
  validatedComposeModel() = default;
  friend base::Result<validatedComposeModel> validateResolvedComposeModel(std::string_view, std::string_view,
                                                                          std::string_view);
};

// The body of a Compose operation request.
struct ComposeRequest {
  std::string Path;
  bool RemoveVolumes = false;
  bool Rebuild = false;
};

// The fixed limit of a render.
inline constexpr std::chrono::seconds kComposeRenderTimeout{15};

// The render of `composeFile` checked for `root` ("" for unconfined), in
// the file's directory. Failures: "Compose file could not be read: <the
// render's error, redacted to one line>", then those of
// `validateResolvedComposeModel`.
base::Result<validatedComposeModel> validateComposeProject(std::string_view composeFile, std::string_view root);

// The root a validation for `username` must use: "" for an administrator
// (role "admin" in any case), else the root of the user's first project
// containing the file. Refusals: "user not found", "Compose file is outside
// an assigned project".
base::Result<std::string> composeProjectRootForValidation(std::string_view username, std::string_view composeFile);

// The Compose arguments of an operation: up → up -d [--build], down → down
// [-v], logs → logs, status → ps, validate → config; anything else (exact
// case) "Invalid operation".
base::Result<std::vector<std::string>> composeOperationVerb(std::string_view operation, const ComposeRequest& request);

// Renders `composeFile`: "compose -f <file> config --format json" through
// `resolveComposeArguments` in the file's directory.
BufferedCommandResult resolveComposeProject(std::string_view composeFile, std::string_view root);

// Runs docker with `args` in `dir` within 15 s, not registered. Unconfined
// (`root` empty) in the console's environment less its sensitive
// variables; confined through the sandbox, read-only, with exactly the
// sandbox's environment and a fresh Docker configuration directory
// ("tolv-compose-config-*" in the temporary directory, removed on every
// way out) as DOCKER_CONFIG and first on PATH. A refusal of the sandbox or
// of the configuration directory is the result's error.
BufferedCommandResult resolveComposeArguments(std::string_view dir, const std::vector<std::string>& args,
                                              std::string_view root);

// Parses a rendered model (one JSON object, else "Compose file could not be
// parsed"); confined (`root` not empty) it also checks the declared volumes
// and networks, then each service in name order ("Compose file declares no
// services", `service "x" could not be read`, the policy's refusals).
base::Result<validatedComposeModel> validateResolvedComposeModel(std::string_view output, std::string_view dir,
                                                                 std::string_view root);

// The single-quoted shell word for `word` (each ' written as '\'').
std::string shellQuote(std::string_view word);

// Every word single-quoted as `shellQuote` does, joined by single blanks;
// "" for no words.
std::string shellJoin(const std::vector<std::string>& words);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ComposeRequest> {
  using T = tolvane::ComposeRequest;
  static constexpr auto list = std::make_tuple(field("path", &T::Path), field("remove_volumes", &T::RemoveVolumes),
                                               field("rebuild", &T::Rebuild));
};
