// Create, rename, delete, properties, project detection and search.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "files/file_handlers.h"
#include "files/file_handlers_internal.h"
#include "files/scoped_files.h"
#include "server/api_response.h"
#include "server/file_ops_repair.h"
#include "server/tune_config.h"

namespace tolvane {

// The body of the four mutating endpoints.
struct FileMutationRequest {
  // Blanks around it are trimmed before a rename derives the new place from it. All four endpoints
  // resolve it through mutationTarget.
  std::string path;
  // Read by rename alone, where a value that is not blank wins over new_name.
  std::string new_path;
  // A bare name for a rename within the same folder, used when new_path is blank. Separators, "."
  // and ".." are refused.
  std::string new_name;
  // Read by createFileEntry alone; left empty, it makes an empty file.
  std::string content;
};

}  // namespace tolvane

// The specialization has to sit outside tolvane's namespace block and ahead of the first
// decodeBody call on this type, because a template cannot be specialized after it has been
// instantiated.
template <>
struct tolvane::base::json::Fields<tolvane::FileMutationRequest> {
  using T = tolvane::FileMutationRequest;
  static constexpr auto list =
      std::make_tuple(field("path", &T::path), field("new_path", &T::new_path, omitEmpty),
                      field("new_name", &T::new_name, omitEmpty), field("content", &T::content, omitEmpty));
};

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
namespace path = base::path;
namespace fsx = base::fsx;
using namespace files_internal;

namespace {

constexpr std::string_view kExists = "A file or folder with that name already exists";

// A create's failure: an existing name in the console's words, anything else
// as it is.
std::string createError(const base::Error& e) { return e.hasErrno(EEXIST) ? std::string(kExists) : e.message(); }

// Reads the body and resolves its "path" as resolveMutationPath does;
// nullopt once the refusal is answered.
std::optional<ScopedPath> mutationTarget(http::ResponseWriter& w, http::Request& r, FileMutationRequest& req) {
  // decodeBody has sent its own refusal by the time it returns false, so this branch must not
  // reply again. Callers likewise just return on nullopt.
  if (!decodeBody(w, r, req)) return std::nullopt;
  auto scoped = resolveMutationPath(r, req.path);
  if (!scoped) {
    replyError(w, scoped.error().message());
    return std::nullopt;
  }
  return std::move(*scoped);
}

// Without a type the key is left out altogether, as for rename and delete. With one, the result
// looks like {"path":"docs/a.txt","type":"file"}.
std::string pathData(std::string_view relative, std::string_view type = {}) {
  std::string data;
  json::Writer out(data);
  out.beginObject();
  out.key("path");
  out.string(relative);
  if (!type.empty()) {
    out.key("type");
    out.string(type);
  }
  out.endObject();
  return data;
}

}  // namespace

void createFileEntry(http::ResponseWriter& w, http::Request& r) {
  FileMutationRequest req;
  auto scoped = mutationTarget(w, r, req);
  if (!scoped) return;
  afterPathCheck(scoped->absolute);
  const std::string user(requestUser(r));
  // Missing parent folders come first, since a file cannot be written into a folder that isn't
  // there. An error here concerns an ancestor, not the requested name, so it is passed on as it is
  // instead of going through createError.
  auto parent = repairingMutation(scoped->absolute,
                                  [&] { return scopedMkdirAll(user, path::dir(scoped->absolute), false); });
  if (!parent) return replyError(w, parent.error().message());
  auto written = repairingMutation(
      scoped->absolute, [&] { return writeScopedFile(user, scoped->absolute, std::string_view(req.content), true); });
  if (!written) return replyError(w, createError(written.error()));
  writeAPIData(w, 200, fmt::format("Created file {}", scoped->relative), pathData(scoped->relative, "file"));
}

void createFolderEntry(http::ResponseWriter& w, http::Request& r) {
  FileMutationRequest req;
  auto scoped = mutationTarget(w, r, req);
  if (!scoped) return;
  afterPathCheck(scoped->absolute);
  const std::string user(requestUser(r));
  // The last argument is true here and false for the parent chain in createFileEntry. An EEXIST
  // from this call is reworded by createError.
  auto made = repairingMutation(scoped->absolute, [&] { return scopedMkdirAll(user, scoped->absolute, true); });
  if (!made) return replyError(w, createError(made.error()));
  writeAPIData(w, 200, fmt::format("Created folder {}", scoped->relative), pathData(scoped->relative, "directory"));
}

// Works out the destination in one of two ways, then resolves it just like the source, so both
// ends of the move obey the same path rules.
void renameEntry(http::ResponseWriter& w, http::Request& r) {
  FileMutationRequest req;
  auto source = mutationTarget(w, r, req);
  if (!source) return;
  const std::string user(requestUser(r));
  // Tested before the new name is looked at, so a vanished source is reported even when the name
  // is bad too.
  if (!statScopedFile(user, source->absolute)) return replyError(w, "Source no longer exists");

  std::string target(base::text::trimSpace(req.new_path));
  if (target.empty()) {
    const std::string name(base::text::trimSpace(req.new_name));
    if (name.empty()) return replyError(w, "A new name is required");
    // A separator or a dot name would turn a rename within the folder into a move elsewhere; moves
    // have to come through new_path.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..") {
      return replyError(w, "Invalid name");
    }
    // Built from the path as requested, not the resolved one, because the result goes through
    // resolveMutationPath again. "docs/a.txt" with "b.txt" gives "docs/b.txt", a plain "a.txt"
    // gives "b.txt", and "/a.txt" gives "/b.txt".
    const std::string_view from = base::text::trimSpace(req.path);
    const auto slash = from.rfind('/');
    target = slash == std::string_view::npos ? name : std::string(from.substr(0, slash)) + "/" + name;
  }
  auto destination = resolveMutationPath(r, target);
  if (!destination) return replyError(w, destination.error().message());
  afterPathCheck(destination->absolute);

  // Held until the reply is written: of two renames onto one name, the
  // second finds it taken.
  std::lock_guard lock(lockPath(destination->absolute));
  // Must stay inside the lock and ahead of the move. Renaming an entry onto its own path ends here
  // as well, since the destination then exists. With a taken name handled at this point, errors
  // from the move keep their own wording.
  if (statScopedFile(user, destination->absolute)) return replyError(w, std::string(kExists));
  auto moved = repairingMutation(destination->absolute,
                                 [&] { return renameScopedFile(user, source->absolute, destination->absolute); });
  if (!moved) return replyError(w, moved.error().message());
  writeAPIData(w, 200, fmt::format("Renamed to {}", destination->relative), pathData(destination->relative));
}

void deleteEntry(http::ResponseWriter& w, http::Request& r) {
  FileMutationRequest req;
  auto scoped = mutationTarget(w, r, req);
  if (!scoped) return;
  afterPathCheck(scoped->absolute);
  const std::string user(requestUser(r));
  // Any failure to describe the target gets this answer, and the removal is not attempted.
  if (!statScopedFile(user, scoped->absolute)) return replyError(w, "Target no longer exists");
  auto removed = repairingMutation(scoped->absolute, [&] { return removeScopedFile(user, scoped->absolute); });
  if (!removed) return replyError(w, removed.error().message());
  writeAPIData(w, 200, fmt::format("Deleted {}", scoped->relative), pathData(scoped->relative));
}

// ---- properties ---------------------------------------------------------------

std::string fileModeString(std::uint32_t mode) {
  std::string out;
  // The type is a code, not a set of flags, so it is compared whole. Testing single bits would mix
  // types up: a socket (0140000) contains the directory bit (0040000). The set-id and sticky bits
  // below are true flags and are tested with &.
  const std::uint32_t type = mode & S_IFMT;
  // One letter per type or special bit, in this order: d a l T L D p S u g
  // c t ?. A character device is a device too ("Dc").
  if (type == S_IFDIR) out.push_back('d');
  if (type == S_IFLNK) out.push_back('L');
  if (type == S_IFBLK || type == S_IFCHR) out.push_back('D');
  if (type == S_IFIFO) out.push_back('p');
  if (type == S_IFSOCK) out.push_back('S');
  if (mode & S_ISUID) out.push_back('u');
  if (mode & S_ISGID) out.push_back('g');
  if (type == S_IFCHR) out.push_back('c');
  if (mode & S_ISVTX) out.push_back('t');
  // The dash stands in only when no letter was written. A setuid regular file with mode 4755
  // therefore reads "urwxr-xr-x", with no dash in front.
  if (out.empty()) out.push_back('-');
  static constexpr char kRWX[] = "rwxrwxrwx";
  // Bit 8 is the owner's read permission and bit 0 is execute for others. Mode 0640 is 110 100 000
  // in binary, which gives "rw-r-----".
  for (int i = 0; i < 9; ++i) out.push_back((mode & (1u << (8 - i))) ? kRWX[i] : '-');
  return out;
}

void entryProperties(http::ResponseWriter& w, http::Request& r) {
  const std::string user(requestUser(r));
  auto access = getFileBrowserAccess(user);
  if (!access) return replyError(w, access.error().message());
  auto scoped = resolveScopedPath(queryParam(r, "path"), *access);
  if (!scoped) return replyError(w, scoped.error().message());
  afterPathCheck(scoped->absolute);
  auto info = statScopedFile(user, scoped->absolute);
  if (!info) return replyError(w, info.error().message());

  // Counts direct entries only. It stays 0 for a file and also for a folder that cannot be listed,
  // which does not fail the request.
  std::int64_t items = 0;
  if (info->isDir()) {
    if (auto listed = readScopedDirectory(user, scoped->absolute)) items = static_cast<std::int64_t>(listed->size());
  }
  std::string data;
  json::Writer out(data);
  // Keys are written by hand in alphabetical order, as in the other reply objects here except the
  // single search matches.
  out.beginObject();
  out.key("abs_path");
  out.string(scoped->absolute);
  out.key("item_count");
  out.number(items);
  out.key("mode");
  out.string(fileModeString(info->mode));
  out.key("modified");
  out.string(base::text::formatRFC3339(info->modTime, base::text::Zone::local));
  out.key("name");
  out.string(path::base(scoped->absolute));
  out.key("path");
  out.string(scoped->relative);
  out.key("size");
  out.number(static_cast<std::int64_t>(info->size));
  out.key("type");
  out.string(info->isDir() ? "directory" : "file");
  out.endObject();
  writeAPIData(w, 200, "", std::move(data));
}

// ---- detection ----------------------------------------------------------------

namespace {

// In byte order: the order of the reply's "markers".
constexpr std::array<std::string_view, 10> kProjectMarkers = {
    ".env",        ".git",          "Dockerfile",          "artisan",            "compose.yaml",
    "compose.yml", "composer.json", "docker-compose.yaml", "docker-compose.yml", "package.json"};
// Breaks the build when a marker is added out of order, as the reply writes the table from front
// to back.
static_assert(std::is_sorted(kProjectMarkers.begin(), kProjectMarkers.end()));

struct ProjectType {
  std::string_view name;
  std::string_view marker;  // "" for the Compose type, set by discovery
};

// Table order is the order of the reply's "types". A marker named here must also stand in
// kProjectMarkers, or marked() returns false and the type never shows up.
constexpr std::array<ProjectType, 7> kProjectTypes = {{{"Docker Compose", ""},
                                                       {"Docker", "Dockerfile"},
                                                       {"Node/JS", "package.json"},
                                                       {"PHP/Composer", "composer.json"},
                                                       {"Laravel", "artisan"},
                                                       {"Git", ".git"},
                                                       {"Env", ".env"}}};

}  // namespace

void detectProject(http::ResponseWriter& w, http::Request& r) {
  const std::string user(requestUser(r));
  auto access = getFileBrowserAccess(user);
  if (!access) return replyError(w, access.error().message());
  auto scoped = resolveScopedPath(queryParam(r, "path"), *access);
  if (!scoped) return replyError(w, scoped.error().message());
  afterPathCheck(scoped->absolute);
  auto info = statScopedFile(user, scoped->absolute);
  if (!info || !info->isDir()) return replyError(w, "Folder no longer exists");
  // An error means the folder could not be inspected and ends the request. Finding no Compose file
  // is a normal result with an empty path, tested below.
  auto compose = discoverScopedProjectComposeFile(user, scoped->absolute);
  if (!compose) return replyError(w, "Unable to inspect this folder for a Compose file");

  // Runs parallel to kProjectMarkers: present[i] belongs to marker i.
  std::array<bool, kProjectMarkers.size()> present{};
  for (std::size_t i = 0; i < kProjectMarkers.size(); ++i) {
    // Existence is enough and the kind of entry is not looked at, so .git counts as a folder or as
    // a file. A failed stat counts as absent.
    present[i] = statScopedFile(user, path::join({scoped->absolute, kProjectMarkers[i]})).has_value();
  }
  const bool hasCompose = !compose->path.empty();
  // Makes the markers agree with discovery. A Compose file whose name is not in the table changes
  // no marker, yet still yields the "Docker Compose" type through hasCompose.
  if (hasCompose) {
    const std::string found = path::base(compose->relative);
    for (std::size_t i = 0; i < kProjectMarkers.size(); ++i) {
      if (kProjectMarkers[i] == found) present[i] = true;
    }
  }
  auto marked = [&](std::string_view name) {
    for (std::size_t i = 0; i < kProjectMarkers.size(); ++i) {
      if (kProjectMarkers[i] == name) return present[i];
    }
    return false;
  };

  std::string data;
  json::Writer out(data);
  out.beginObject();
  out.key("compose_file");
  out.string(compose->relative);
  out.key("markers");
  out.beginObject();
  for (std::size_t i = 0; i < kProjectMarkers.size(); ++i) {
    out.key(kProjectMarkers[i]);
    out.boolean(present[i]);
  }
  out.endObject();
  out.key("path");
  out.string(scoped->relative);
  out.key("types");
  out.beginArray();
  for (const ProjectType& type : kProjectTypes) {
    // A folder with package.json and .git but no Compose file gives ["Node/JS","Git"].
    if (type.marker.empty() ? hasCompose : marked(type.marker)) out.string(type.name);
  }
  out.endArray();
  out.endObject();
  writeAPIData(w, 200, "", std::move(data));
}

// ---- search -------------------------------------------------------------------

namespace {

// Compared by exact name and applied to folders only; a file called "build" is still searched.
constexpr std::array<std::string_view, 7> kSearchSkipped = {"node_modules", ".git", "vendor", "dist",
                                                            "build",        ".next", ".cache"};
// A NUL among this many leading bytes marks a file as binary. One further on does not.
constexpr std::size_t kBinaryProbe = 8000;
// Upper bound in bytes for a reported line, applied after trimming.
constexpr std::size_t kMatchTextBytes = 240;

struct searchMatch {
  // Relative to the searched folder, or "." when the searched entry is itself a file.
  std::string path;
  // Counted from 1.
  std::int64_t line = 0;
  std::string text;
};

// Lives for one request and is handed by reference through the whole walk, which gathers its
// results here. The bool returned by the search functions says only whether to go on.
struct SearchState {
  std::string user;
  std::string folderAbsolute;
  std::string needle;  // lower-cased unless case-sensitive
  bool caseSensitive = false;
  std::int64_t cap = 0;
  std::int64_t fileLimit = 0;
  std::vector<searchMatch> matches;
  // Files that were read and passed the binary test, with or without a hit.
  std::int64_t scanned = 0;
  // Means that the cap was reached, not that further hits are known to exist.
  bool truncated = false;
  std::string content;  // reused for every file
  // Lower-cased copy of content, refilled per file and left unused in a case-sensitive search.
  std::string lowered;
};

bool searchSkipped(std::string_view name) {
  return std::find(kSearchSkipped.begin(), kSearchSkipped.end(), name) != kSearchSkipped.end();
}

// Appends the lines of `original` that hold the needle. The haystack is the
// lower-cased copy when the search ignores case: lower-casing can change a
// line's byte length but never its line feeds, so line k of one is line k
// of the other, and the two cursors move line by line together. Returns
// false once the cap is reached.
bool collectMatches(SearchState& s, std::string_view relative) {
  const std::string_view original = s.content;
  const std::string_view haystack = s.caseSensitive ? original : std::string_view(s.lowered);
  std::size_t hayLine = 0;   // start of the current line in haystack
  std::size_t origLine = 0;  // start of the same line in original
  std::int64_t lineNo = 1;
  while (hayLine <= haystack.size()) {
    // memmem works on lengths, so a NUL beyond the probed bytes does not end the search early. The
    // needle is never empty here, so the empty rest after a final line feed gives no hit.
    const void* hit = ::memmem(haystack.data() + hayLine, haystack.size() - hayLine, s.needle.data(), s.needle.size());
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
    // Steps both cursors to the line holding the hit. In "a\nb\nKey=1\n" with needle "key" the hit
    // is at 4: the feeds at 1 and 3 move the start to 2 and then 4, lineNo becomes 3, and the feed
    // at 9 ends the loop.
    for (;;) {
      const std::size_t feed = haystack.find('\n', hayLine);
      if (feed == std::string_view::npos || feed >= at) break;
      hayLine = feed + 1;
      // Relies on both texts having equally many line feeds. A miss would return npos, and adding
      // 1 would wrap the cursor back to 0.
      origLine = original.find('\n', origLine) + 1;
      ++lineNo;
    }
    // The last line may lack a line feed; min turns npos into the end of the text.
    const std::size_t origEnd = std::min(original.find('\n', origLine), original.size());
    // Cut from the original, so the reported text keeps its case even when the search ignored it.
    std::string_view text = base::text::trimSpace(original.substr(origLine, origEnd - origLine));
    if (text.size() > kMatchTextBytes) text = text.substr(0, kMatchTextBytes);
    s.matches.push_back({std::string(relative), lineNo, std::string(text)});
    // Tested right after the push, so the list never grows past a positive cap.
    if (static_cast<std::int64_t>(s.matches.size()) >= s.cap) {
      s.truncated = true;
      return false;
    }
    // One hit per line: go on with the next one.
    const std::size_t hayEnd = haystack.find('\n', at);
    if (hayEnd == std::string_view::npos || origEnd >= original.size()) break;
    hayLine = hayEnd + 1;
    origLine = origEnd + 1;
    ++lineNo;
  }
  return true;
}

// Reads and searches one candidate; false once the cap is reached.
bool searchFile(SearchState& s, std::string_view relative, const fsx::FileInfo& info) {
  // The size from the listing rules files out before they are opened. Empty and oversized files
  // are not counted as scanned.
  if (info.size == 0 || static_cast<std::int64_t>(info.size) > s.fileLimit) return true;
  // "." stands for the searched entry itself, whose absolute path needs nothing appended.
  const std::string absolute = relative == "." ? s.folderAbsolute : path::join({s.folderAbsolute, relative});
  if (!readScopedFileInto(s.user, absolute, s.fileLimit, s.content)) return true;
  const std::string_view probe = std::string_view(s.content).substr(0, kBinaryProbe);
  if (probe.find('\0') != std::string_view::npos) return true;
  ++s.scanned;
  // Comes after the count, so a query with a line feed still reports scanned files but no results.
  // It also upholds collectMatches' assumption that a hit lies within one line.
  if (s.needle.find('\n') != std::string::npos) return true;  // no single line can hold it
  if (!s.caseSensitive) s.lowered = base::text::toLowerUnicode(s.content);
  return collectMatches(s, relative);
}

// Depth first, the folder before its entries, entries in name order; an
// entry that cannot be described or read is passed over. False once the
// walk must stop.
bool searchFolder(SearchState& s, const fsx::Dir& dir, const std::string& relative) {
  // Descends through open directory handles; `relative` serves for result paths and for reading
  // files, not for opening folders.
  auto listed = dir.readDirInfo(".");
  if (!listed) return true;
  for (const auto& item : *listed) {
    if (!item.info) continue;
    if (static_cast<std::int64_t>(s.matches.size()) >= s.cap) {
      s.truncated = true;
      return false;
    }
    // Leaves out the "." of the starting folder, giving "a.txt" and "src/a.txt" rather than
    // "./a.txt".
    const std::string childRelative = relative == "." ? item.entry.name : relative + "/" + item.entry.name;
    if (item.info->isDir()) {
      // Decided before the folder is opened, so nothing beneath it is read.
      if (searchSkipped(item.entry.name)) continue;
      auto sub = dir.openDir(item.entry.name, /*followLinks=*/false);
      if (!sub) continue;
      // Passes the stop up through all levels of the recursion.
      if (!searchFolder(s, *sub, childRelative)) return false;
      continue;
    }
    if (!searchFile(s, childRelative, *item.info)) return false;
  }
  return true;
}

// Echoes the query as it was sent, not the lower-cased needle.
std::string searchData(const std::string& query, const SearchState& s) {
  std::string data;
  json::Writer out(data);
  out.beginObject();
  out.key("files_scanned");
  out.number(s.scanned);
  out.key("query");
  out.string(query);
  out.key("results");
  out.beginArray();
  for (const searchMatch& m : s.matches) {
    out.beginObject();
    out.key("path");
    out.string(m.path);
    out.key("line");
    out.number(m.line);
    out.key("text");
    out.string(m.text);
    out.endObject();
  }
  out.endArray();
  out.key("truncated");
  out.boolean(s.truncated);
  out.endObject();
  return data;
}

}  // namespace

void searchWorkspace(http::ResponseWriter& w, http::Request& r) {
  const std::string query(r.query("q"));
  // Trimming serves this test alone. The search keeps the query's spaces, so " foo" needs a space
  // before the word.
  if (base::text::trimSpace(query).empty()) return replyError(w, "A search query is required");
  SearchState s;
  s.user = std::string(requestUser(r));
  auto access = getFileBrowserAccess(s.user);
  if (!access) return replyError(w, access.error().message());
  auto scoped = resolveScopedPath(queryParam(r, "path"), *access);
  if (!scoped) return replyError(w, scoped.error().message());
  afterPathCheck(scoped->absolute);
  auto handle = openUserFileRoot(s.user, scoped->absolute);
  if (!handle) return replyError(w, handle.error().message());

  s.folderAbsolute = scoped->absolute;
  s.caseSensitive = r.query("case") == "1";
  s.needle = s.caseSensitive ? query : base::text::toLowerUnicode(query);
  s.cap = tuneConfig().searchMaxResults;
  s.fileLimit = tuneConfig().searchMaxFileBytes;

  // The searched entry itself comes first, as in any walk.
  if (s.cap <= 0) {
    // A cap of zero or less allows no results, so the reply is empty and marked truncated without
    // any file being read.
    s.truncated = true;
  } else if (auto info = handle->dir.lstat(handle->relative)) {
    const std::string name = path::base(scoped->absolute);
    if (info->isDir()) {
      // The skip list holds for the starting folder too: a search begun in node_modules scans
      // nothing and is not marked truncated.
      if (!searchSkipped(name)) {
        // The returned bool can be dropped, since a stop at the cap is already recorded in
        // s.truncated.
        if (auto dir = handle->dir.openDir(handle->relative, /*followLinks=*/false)) searchFolder(s, *dir, ".");
      }
    } else {
      searchFile(s, ".", *info);
    }
  }
  writeAPIData(w, 200, "", searchData(query, s));
}

}  // namespace tolvane
