// Shell presets: the ready-made commands of a project, read from a small
// markdown file in its root ("commands.md", "git-commands.md" or
// "docker-commands.md") and shown as buttons on the shell page; and the
// one-shot execution of a command line in a project root.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

// The preset file names, in the order they are looked for.
inline constexpr std::string_view kPresetFileNames[] = {"commands.md", "git-commands.md", "docker-commands.md"};
// A preset file larger than this is skipped.
inline constexpr std::size_t kPresetFileLimit = 256 * 1024;
// Commands after this many in one file are not listed.
inline constexpr std::size_t kPresetLimit = 60;

// The "commands.md" written for a project root that has none (504 bytes).
extern const std::string_view kDefaultPresetCommands;
// The default written by earlier versions (184 bytes); replaced by the
// current one when a file still holds exactly it.
extern const std::string_view kLegacyDefaultPresetCommands;

// One button.
struct PresetCommand {
  // The level-1 heading the command stands under.
  std::string Group;
  std::string Label;
  std::string Command;
  // The comments above the command, else the description text, else the
  // subheading, else the group.
  std::string Purpose;
  // The command holds "{{input}}", which the page asks a value for.
  bool RequiresInput = false;
  std::string InputLabel;
  std::string InputPlaceholder;
};

// The presets of a markdown text in the preset dialect: shell commands in
// fenced blocks (no language or sh, zsh, bash, shell, console, terminal),
// headings as groups, comments as purposes, backslash continuations joined,
// a leading "$ " dropped; at most kPresetLimit.
std::vector<PresetCommand> parsePresetCommandsMarkdown(std::string_view text);

// A fence opening: a line starting with three backquotes or, failing that,
// three tildes. Gives the marker ("```" or "~~~"), the lower-cased first word
// after the fence characters, and whether the line opens a fence.
std::tuple<std::string, std::string, bool> parseFenceOpening(std::string_view line);

// Reads one file's content; an error skips the file.
using PresetFileReader = std::function<base::Result<std::string>(const std::string& path)>;

// The presets of the first preset file in `root` (trimmed) that is a regular
// file (links are not followed) of at most kPresetFileLimit bytes and that
// `reader` reads, and its name. No presets and "" for an empty root or when
// no file qualifies.
std::pair<std::vector<PresetCommand>, std::string> loadProjectPresetCommandsWithReader(std::string_view root,
                                                                                        const PresetFileReader& reader);

// Writes the default "commands.md" into an existing directory `root` that
// holds none of the preset files (created exclusively, mode 0644), or
// upgrades an existing "commands.md" that still is the earlier default.
// Failures are silent.
void ensureProjectPresetCommandsFile(std::string_view root);

// Replaces the regular file `path` by the current default when its content
// is exactly the earlier default: through a temporary sibling with the old
// file's permission bits, flushed and renamed over it, so no half-written
// file is ever seen. Failures are silent and leave the file as it was.
void upgradeLegacyDefaultPresetCommandsFile(const std::string& path);

// GET /api/shell/presets?project_root_path=P (behind "shell:read").
void getShellPresets(base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/shell/execute (behind "shell:read"): runs one command line in a
// project root to completion as operation "shell_exec_<ns>" and answers its
// output; administrators unconfined (after the sync guard for pulls and
// pushes), everyone else through the terminal admission and the project
// sandbox. The body is read up to 1 MiB.
void executeShellCommand(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::PresetCommand> {
  using T = tolvane::PresetCommand;
  static constexpr auto list = std::make_tuple(
      field("group", &T::Group, omitEmpty), field("label", &T::Label), field("command", &T::Command),
      field("purpose", &T::Purpose, omitEmpty), field("requires_input", &T::RequiresInput, omitEmpty),
      field("input_label", &T::InputLabel, omitEmpty), field("input_placeholder", &T::InputPlaceholder, omitEmpty));
};
