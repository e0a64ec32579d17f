/*
 * Reads a project's preset markdown into button commands and keeps a default "commands.md" in the
 * project root. A request is checked against the caller's projects first; an enabled
 * administrator's request then creates or upgrades the default file before reading it directly,
 * while other callers read through a scoped reader and change nothing. The loader picks one file
 * by name order and hands its text to a line-by-line parser, which holds all its state in local
 * variables. File trouble is silent: it leads to the next file or to an empty list.
 */
#include "terminal/shell_presets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "base/text/strings.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "terminal/ai_suggest.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// The upgrade recognises the legacy text only, so after a change here, files already written with
// the present text stay as they are. The tests pin the size and the six commands it parses to.
const std::string_view kDefaultPresetCommands =
    "# Git\n"
    "\n"
    "```bash\n# Show the working tree status\ngit status\n```\n"
    "\n"
    "```bash\n# Pull the latest changes from the remote\ngit pull\n```\n"
    "\n"
    "# Docker\n"
    "\n"
    "```bash\n# List running containers\ndocker ps\n```\n"
    "\n"
    "```bash\n# Stop the Compose stack and remove its volumes\ndocker compose down -v\n```\n"
    "\n"
    "```bash\n# Build and start the Compose stack in the background\ndocker compose up -d --build\n```\n"
    "\n"
    "```bash\n# Stop the Compose stack, remove its volumes, then rebuild and start it\n"
    "docker compose down -v && docker compose up -d --build\n```\n";

// Compared byte for byte with files on disk, so a change of even one character here ends the
// upgrade of files that hold the earlier default.
const std::string_view kLegacyDefaultPresetCommands =
    "# Git\n"
    "\n"
    "```bash\n# Show the working tree status\ngit status\n```\n"
    "\n"
    "```bash\n# Pull the latest changes from the remote\ngit pull\n```\n"
    "\n"
    "# Docker\n"
    "\n"
    "```bash\n# List running containers\ndocker ps\n```\n";

namespace {

namespace text = base::text;
namespace http = base::http;

// An empty result matters to the parser: it makes the purpose fall through to the next source.
// Parts that are all empty give "", since a blank is added only after some text and the end is
// trimmed.
std::string joinBlank(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return std::string(text::trimSpace(out));
}

std::string_view stripLeading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

// Expects a lower-cased word, as parseFenceOpening gives it. A fence without a language counts as
// shell.
bool isShellLanguage(std::string_view lang) {
  return lang.empty() || lang == "sh" || lang == "zsh" || lang == "bash" || lang == "shell" || lang == "console" ||
         lang == "terminal";
}

// A closing fence: the marker's character only, at least three of them.
bool closesFence(std::string_view line, std::string_view marker) {
  // This test also sets the minimum length, so an empty line fails here; "`````" closes a "```"
  // block, "```bash" does not.
  if (!line.starts_with(marker)) return false;
  const char c = marker.front();
  for (char ch : line) {
    if (ch != c) return false;
  }
  return true;
}

struct ShellPresetsData {
  std::vector<PresetCommand> GitPresets;
  std::vector<PresetCommand> ButtonPresets;
  std::string PresetsSource;
  bool AIEnabled = false;
};

}  // namespace
}  // namespace tolvane

// The specialization has to stand in the namespace of the primary template's scope and before the
// first encoding of the type, which is why the namespaces above are closed and reopened around it.
template <>
struct tolvane::base::json::Fields<tolvane::ShellPresetsData> {
  using T = tolvane::ShellPresetsData;
  static constexpr auto list =
      std::make_tuple(field("git_presets", &T::GitPresets), field("button_presets", &T::ButtonPresets),
                      field("presets_source", &T::PresetsSource), field("ai_enabled", &T::AIEnabled));
};

namespace tolvane {

std::tuple<std::string, std::string, bool> parseFenceOpening(std::string_view line) {
  char c = 0;
  if (line.starts_with("```")) {
    c = '`';
  } else if (line.starts_with("~~~")) {
    c = '~';
  } else {
    return {"", "", false};
  }
  // The whole run of fence characters is stripped, yet the marker returned has three: "````Bash
  // extra" gives "```" and "bash".
  std::vector<std::string_view> words = text::fields(stripLeading(line, c));
  std::string lang = words.empty() ? std::string() : text::toLower(words.front());
  return {std::string(3, c), std::move(lang), true};
}

std::vector<PresetCommand> parsePresetCommandsMarkdown(std::string_view markdown) {
  std::vector<PresetCommand> presets;
  bool inFence = false;
  std::string marker;
  bool shellFence = false;
  std::string group;
  std::string subheading;
  std::vector<std::string> description;
  bool descriptionEnded = false;
  std::vector<std::string> comments;
  std::string continuation;

  for (std::string_view raw : text::split(markdown, "\n")) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = text::trimSpace(raw);

    if (!inFence) {
      if (auto [fence, lang, opens] = parseFenceOpening(line); opens) {
        inFence = true;
        marker = std::move(fence);
        shellFence = isShellLanguage(lang);
        comments.clear();
        continuation.clear();
        // The description is kept, not cleared, so several blocks in a row share it; only the next
        // text line starts a new one.
        descriptionEnded = true;
        continue;
      }
      if (line.starts_with('#')) {
        std::string_view heading = text::trimSpace(stripLeading(line, '#'));
        if (heading.ends_with(':')) heading.remove_suffix(1);
        // Covers all deeper levels too. A level-1 heading clears the subheading, or a command
        // would get its purpose from the previous group.
        if (line.starts_with("##")) {
          subheading = std::string(heading);
        } else {
          group = std::string(heading);
          subheading.clear();
        }
        description.clear();
        descriptionEnded = false;
        continue;
      }
      if (!line.empty()) {
        std::string_view item = line;
        while (!item.empty() && (item.front() == '-' || item.front() == '*')) item.remove_prefix(1);
        item = text::trimSpace(item);
        // Text after a blank line or a block replaces the old text: "first text", blank, "second
        // text" leaves "second text". Adjacent lines add up instead.
        if (descriptionEnded) description.clear();
        description.emplace_back(item);
        descriptionEnded = false;
        continue;
      }
      if (!description.empty()) descriptionEnded = true;
      continue;
    }

    // Tested before the language, because blocks in other languages must end as well.
    if (closesFence(line, marker)) {
      inFence = false;
      continuation.clear();
      comments.clear();
      continue;
    }
    if (!shellFence) continue;
    if (line.empty()) {
      // An empty line also drops a command whose last line ended in a backslash.
      continuation.clear();
      comments.clear();
      continue;
    }
    if (line.starts_with('#')) {
      comments.emplace_back(text::trimSpace(stripLeading(line, '#')));
      continue;
    }
    if (line.ends_with('\\')) {
      // The line is already trimmed, so "docker run \" followed by an indented "--rm alpine"
      // becomes "docker run --rm alpine".
      continuation += text::trimSpace(line.substr(0, line.size() - 1));
      continuation.push_back(' ');
      continue;
    }
    std::string command = continuation + std::string(line);
    continuation.clear();
    // A view into `command`, which must therefore live until the copies below are made.
    std::string_view cmd = command;
    if (cmd.starts_with("$ ")) cmd.remove_prefix(2);
    cmd = text::trimSpace(cmd);
    if (cmd.empty() || presets.size() >= kPresetLimit) continue;

    PresetCommand p;
    p.Group = group;
    p.Label = std::string(cmd);
    p.Command = std::string(cmd);
    p.Purpose = joinBlank(comments);
    if (p.Purpose.empty()) p.Purpose = joinBlank(description);
    if (p.Purpose.empty()) p.Purpose = subheading;
    if (p.Purpose.empty()) p.Purpose = group;
    if (p.Command.find("{{input}}") != std::string::npos) {
      p.RequiresInput = true;
      // "git tag {{input}}" under the subheading "Tag" asks for "Tag"; with no purpose at all the
      // fixed text is used.
      p.InputLabel = p.Purpose.empty() ? "Command value" : p.Purpose;
    }
    presets.push_back(std::move(p));
    // Comments serve one command; the next one without its own falls back to the description or
    // headings.
    comments.clear();
  }
  return presets;
}

std::pair<std::vector<PresetCommand>, std::string> loadProjectPresetCommandsWithReader(
    std::string_view rootText, const PresetFileReader& reader) {
  const std::string root(text::trimSpace(rootText));
  if (root.empty()) return {{}, ""};
  for (std::string_view name : kPresetFileNames) {
    const std::string path = root + "/" + std::string(name);
    // lstat judges the entry itself, so a link is not regular whatever it points to.
    auto info = base::fsx::lstat(path);
    if (!info || !info->isRegular() || info->size > kPresetFileLimit) continue;
    auto content = reader(path);
    if (!content) continue;
    // The first readable file ends the search even when it holds no commands; its name is then
    // returned with an empty list.
    return {parsePresetCommandsMarkdown(*content), std::string(name)};
  }
  return {{}, ""};
}

void upgradeLegacyDefaultPresetCommandsFile(const std::string& path) {
  auto info = base::fsx::lstat(path);
  // The size comparison spares reading files that cannot match.
  if (!info || !info->isRegular() || info->size != kLegacyDefaultPresetCommands.size()) return;
  auto content = base::fsx::readFile(path);
  if (!content || *content != kLegacyDefaultPresetCommands) return;

  auto suffix = base::crypto::randomBytes(8);
  if (!suffix) return;
  const std::size_t slash = path.rfind('/');
  // The temporary file must be in the same directory, since rename replaces atomically only within
  // one file system.
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string temp = dir + "/.commands.md.tolvane-" + base::crypto::hexEncode(*suffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Registered only after the exclusive open succeeded, so it cannot remove a file that another
  // process made.
  base::Defer removeTemp([&] { ::unlink(temp.c_str()); });  // a no-op once renamed
  // fchmod sets the old bits exactly, whereas the mode given to open is cut by the umask. The
  // fsync comes before the rename, so that the name does not come to stand for unwritten data
  // after a crash.
  bool ok = ::fchmod(fd, info->perm()) == 0 && base::fsx::writeAll(fd, kDefaultPresetCommands).has_value() &&
            ::fsync(fd) == 0;
  // close stands on the left so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return;
  (void)::rename(temp.c_str(), path.c_str());
}

void ensureProjectPresetCommandsFile(std::string_view rootText) {
  const std::string root(text::trimSpace(rootText));
  if (root.empty()) return;
  auto rootInfo = base::fsx::stat(root);
  if (!rootInfo || !rootInfo->isDir()) return;
  for (std::string_view name : kPresetFileNames) {
    const std::string path = root + "/" + std::string(name);
    // Any kind of entry, or an error other than "does not exist", stops here: the default is
    // written only when all three names are known to be absent.
    if (auto info = base::fsx::lstat(path); info || !base::isNotExist(info.error())) {
      if (name == "commands.md") upgradeLegacyDefaultPresetCommandsFile(path);
      return;
    }
  }
  const std::string path = root + "/commands.md";
  // Exclusive: of two administrators opening the page at once, one writes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)base::fsx::writeAll(fd, kDefaultPresetCommands);  // a failed write leaves what was written
  ::close(fd);
}

void getShellPresets(http::ResponseWriter& w, http::Request& r) {
  ShellPresetsData data;
  data.AIEnabled = aiSuggestEnabled();
  const std::string requested(text::trimSpace(r.query("project_root_path")));
  // Without a project the answer still tells whether AI suggestions are enabled.
  if (requested.empty()) {
    writeAdminData(w, 200, "", data);
    return;
  }
  const std::string username(r.headers().get("X-Username"));
  auto project = getAllowedProject(username, requested);
  if (!project) {
    writeAPIError(w, 200, "Project path is not allowed for this user");
    return;
  }
  std::shared_ptr<const User> user = getUser(username);
  PresetFileReader reader;
  if (user && user->Enabled && user->Role == "admin") {
    ensureProjectPresetCommandsFile(project->root);
    reader = [](const std::string& path) { return base::fsx::readFile(path); };
  } else {
    const auto services = terminalServices();
    // Captures by copy, because the reader is used after this branch's `services` has gone out of
    // scope.
    reader = [services, username](const std::string& path) -> base::Result<std::string> {
      // Without the service each file fails to read, which ends in an empty list and no source
      // name.
      if (!services->readScopedFile) return base::fail("access denied");
      return services->readScopedFile(username, path, static_cast<int64_t>(kPresetFileLimit));
    };
  }
  auto [presets, source] = loadProjectPresetCommandsWithReader(project->root, reader);
  data.ButtonPresets = std::move(presets);
  data.PresetsSource = std::move(source);
  writeAdminData(w, 200, "", data);
}

}  // namespace tolvane
