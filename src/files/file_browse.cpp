// Browse, load, save and upload.
#include <fcntl.h>

#include <memory>
#include <mutex>

#include "access/project_access.h"
#include "access/request_auth.h"
#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "base/http/multipart.h"
#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "files/file_browser_snapshot.h"
#include "files/file_handlers.h"
#include "files/file_handlers_internal.h"
#include "files/scoped_files.h"
#include "server/api_response.h"
#include "server/file_ops_repair.h"
#include "server/file_policy.h"
#include "server/runtime_identity.h"
#include "server/tune_config.h"

namespace tolvane {

// The body of a save.
struct FileUpload {
  std::string content;
  // Used only when path is blank after trimming; it must then be a bare name.
  std::string filename;
  // When not blank, this decides the target and filename is ignored.
  std::string path;
};

}  // namespace tolvane

// This specialization has to stand before the first use that decodes a FileUpload, since a
// template cannot be specialized after it has been instantiated for the same type.
template <>
struct tolvane::base::json::Fields<tolvane::FileUpload> {
  using T = tolvane::FileUpload;
  static constexpr auto list = std::make_tuple(field("content", &T::content), field("filename", &T::filename),
                                               field("path", &T::path));
};

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
namespace path = base::path;
using namespace files_internal;

namespace files_internal {

namespace {

// Guards hookSlot; hold it for each read or write of the slot.
std::mutex& hookMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& hookSlot() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

std::string_view requestUser(const http::Request& r) { return r.headers().get("X-Username"); }

std::string queryParam(const http::Request& r, std::string_view key) {
  return std::string(base::text::trimSpace(r.query(key)));
}

void replyError(http::ResponseWriter& w, std::string error, int status) { writeAPIError(w, status, std::move(error)); }

// Runs the test hook in the gap between checking a path and using it, which lets a test change the
// file system at that moment. The hook is copied under the lock and called after its release, so
// it may replace itself without a deadlock. With no hook set nothing happens.
void afterPathCheck(const std::string& absolute) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(absolute);
}

std::size_t jsonBodyCap() {
  // A save carries a whole file, JSON-escaped: room for twice the upload
  // limit, so any file that could be uploaded can also be saved.
  return static_cast<std::size_t>(tuneConfig().maxUploadBytes) * 2 + (64 << 10);
}

}  // namespace files_internal

void setAfterPathCheckHookForTesting(std::function<void(const std::string& absolute)> hook) {
  std::lock_guard lock(files_internal::hookMutex());
  files_internal::hookSlot() = std::move(hook);
}

namespace {

// Builds {"entries":[...],"path":"..."}. The entries are already encoded JSON and go in raw;
// passing them as a string would escape them a second time.
std::string folderData(std::string_view relative, const std::vector<FileBrowserEntry>& entries) {
  std::string data;
  json::Writer out(data);
  out.beginObject();
  out.key("entries");
  out.raw(json::encode(entries));
  out.key("path");
  out.string(relative);
  out.endObject();
  return data;
}

// The three spellings of the root: no path, "." and "/". Callers trim the path first, so blanks
// alone also count as the root.
bool isRootRequest(std::string_view p) { return p.empty() || p == "." || p == "/"; }

}  // namespace

// Administrators get the tree held in the cached snapshot. Other users get a root node made for
// this request, with one freshly read subtree for each of their prefixes.
void getFileTree(http::ResponseWriter& w, http::Request& r) {
  auto access = getFileBrowserAccess(requestUser(r));
  if (!access) return replyError(w, access.error().message());
  auto snap = getFileBrowserSnapshot();
  if (!snap) return replyError(w, snap.error().message());
  if (access->isAdmin) return writeAPIData(w, 200, "", json::encode((*snap)->Tree));

  FileTreeNode node;
  node.name = path::base(access->root);
  node.path = ".";
  for (const std::string& prefix : access->prefixes) {
    auto tree = scopedDirectoryTree(requestUser(r), path::join({access->root, prefix}), prefix);
    // A project whose tree cannot be read is left out, so one bad folder does not fail the whole
    // reply.
    if (tree) node.children.push_back(std::move(*tree));
  }
  writeAPIData(w, 200, "", json::encode(node));
}

// Lists one folder from disk, with the snapshot as a fallback for administrators. The root of a
// non-administrator is not a real listing but is put together from the prefixes the user may see.
void getFolderContents(http::ResponseWriter& w, http::Request& r) {
  const std::string_view user = requestUser(r);
  auto access = getFileBrowserAccess(user);
  if (!access) return replyError(w, access.error().message());
  auto snap = getFileBrowserSnapshot();
  if (!snap) return replyError(w, snap.error().message());
  const std::string requested = queryParam(r, "path");

  if (access->isAdmin || !isRootRequest(requested)) {
    auto scoped = resolveScopedPath(requested, *access);
    if (!scoped) return replyError(w, scoped.error().message());
    // A missing or inaccessible path ends here with its own error, so the cached fallback below is
    // reached only when the path exists but its entries cannot be read.
    if (auto info = statScopedFile(user, scoped->absolute); !info) return replyError(w, info.error().message());
    auto entries = readScopedFolderEntries(user, scoped->absolute, scoped->relative);
    if (entries) return writeAPIData(w, 200, "", folderData(scoped->relative, *entries));
    // The snapshot covers the whole root and was not read on behalf of this user, so only
    // administrators may be answered from it.
    if (!access->isAdmin) return replyError(w, "Unable to read this folder");
    auto cached = (*snap)->FolderMap.find(scoped->relative);
    // Being static, the empty list gives the reference below something lasting to bind to when the
    // folder is not in the map, and the cached list need not be copied.
    static const std::vector<FileBrowserEntry> kNone;
    const auto& listed = cached == (*snap)->FolderMap.end() ? kNone : cached->second;
    return writeAPIData(w, 200, "", folderData(scoped->relative, listed));
  }

  // A non-administrator's root: their projects, as folders.
  std::vector<FileBrowserEntry> entries;
  for (const std::string& prefix : access->prefixes) {
    auto info = statScopedFile(user, path::join({access->root, prefix}));
    // Prefixes that are gone or are not directories are skipped without an error, so the root
    // still lists the remaining projects.
    if (!info || !info->isDir()) continue;
    entries.push_back(FileBrowserEntry{path::base(prefix), prefix, "directory", 0});
  }
  writeAPIData(w, 200, "", folderData(".", entries));
}

// Returns a file's text for the editor. The path is resolved within the user's scope first; type
// and size are then read from the opened handle, so they describe the same file that is read
// afterwards.
void loadFile(http::ResponseWriter& w, http::Request& r) {
  const std::string_view user = requestUser(r);
  const std::string requested = queryParam(r, "path");
  if (requested.empty()) return replyError(w, "The 'path' parameter is required");
  auto access = getFileBrowserAccess(user);
  if (!access) return replyError(w, access.error().message());
  auto scoped = resolveScopedPath(requested, *access);
  if (!scoped) return replyError(w, scoped.error().message());
  afterPathCheck(scoped->absolute);

  auto file = openScopedFile(user, scoped->absolute);
  if (!file) return replyError(w, file.error().message());
  auto info = file->stat();
  if (!info) return replyError(w, info.error().message());
  if (info->isDir()) return replyError(w, "Cannot open a directory in the editor");
  const std::int64_t limit = tuneConfig().maxEditFileBytes;
  if (static_cast<std::int64_t>(info->size) > limit) {
    return replyError(w, fmt::format("File is too large to open in the editor ({} bytes, limit {})", info->size, limit));
  }

  std::string content;
  content.reserve(info->size);
  std::optional<base::Error> readError;
  // The file can grow after the size check, so reading may go one byte past the limit. With a
  // limit of 1000 the loop stops at 1001 bytes, which the check after it refuses, while a file of
  // exactly 1000 bytes passes.
  const std::size_t cap = static_cast<std::size_t>(limit) + 1;
  for (;;) {
    const std::size_t want = std::min<std::size_t>(64 << 10, cap - content.size());
    if (want == 0) break;
    const std::size_t old = content.size();
    // The buffer grows by the wanted amount before the read and is cut back to what arrived, so no
    // filler bytes stay in the content after a short or failed read.
    content.resize(old + want);
    auto n = file->read(content.data() + old, want);
    if (!n) {
      content.resize(old);
      readError = n.error();
      break;
    }
    content.resize(old + *n);
    // A read of zero bytes is the end of the file; a short read is not, and the loop goes on.
    if (*n == 0) break;
  }
  if (static_cast<std::int64_t>(content.size()) > limit) return replyError(w, "File exceeds the editor size limit");

  std::string data;
  json::Writer out(data);
  out.beginObject();
  out.key("content");
  out.string(content);
  out.key("path");
  out.string(scoped->relative);
  out.endObject();
  APIResponse body;
  body.success = !readError;
  body.message = fmt::format("File {} loaded successfully", scoped->relative);
  body.data = std::move(data);
  if (readError) body.error = readError->message();
  writeAPIResponse(w, 200, body);
}

// Saves in one of two ways. With a path, the target is resolved in the user's scope and needs
// project write permission; without one, only an administrator may write, and just a bare
// filename.
void saveFile(http::ResponseWriter& w, http::Request& r) {
  const std::string_view user = requestUser(r);
  FileUpload upload;
  if (!decodeBody(w, r, upload)) return;

  // A failed write is reported with status 200 and success set to false, unlike the refusals
  // before it, which go through replyError.
  auto reply = [&](const std::string& name, const base::Result<void>& written) {
    APIResponse body;
    body.success = written.has_value();
    body.message = fmt::format("File {} saved successfully", name);
    if (!written) body.error = written.error().message();
    writeAPIResponse(w, 200, body);
  };

  const std::string target(base::text::trimSpace(upload.path));
  if (!target.empty()) {
    auto access = getFileBrowserAccess(user);
    if (!access) return replyError(w, access.error().message());
    auto scoped = resolveScopedPath(target, *access);
    if (!scoped) return replyError(w, scoped.error().message());
    // Being able to resolve a path is not enough to change it: write permission is a separate
    // check and must come before the write.
    if (auto allowed = requireProjectFileWrite(user, scoped->absolute); !allowed) {
      return replyError(w, allowed.error().message(), 403);
    }
    afterPathCheck(scoped->absolute);
    // A failed stat is let through on purpose of creating files: the target of a first save does
    // not exist yet.
    if (auto info = statScopedFile(user, scoped->absolute); info && info->isDir()) {
      return replyError(w, "Cannot save a directory");
    }
    auto written = repairingMutation(scoped->absolute, [&] {
      return writeScopedFile(user, scoped->absolute, std::string_view(upload.content), false);
    });
    return reply(target, written);
  }

  if (!isAdminRequest(r)) return replyError(w, "Global write access to an assigned project is required", 403);
  const std::string& name = upload.filename;
  // With no slash in the name, atomicWriteFile works in the process's current directory. The test
  // for ".." looks anywhere in the name, so "a..b" is refused too.
  if (name.find("..") != std::string::npos || name.find('/') != std::string::npos) {
    return replyError(w, "Invalid filename: directory traversal not allowed");
  }
  reply(name, atomicWriteFile(name, upload.content, static_cast<std::uint32_t>(currentFilePolicy().FileMode)));
}

// Stores one uploaded file. The form is read under its size limits first, then the name is reduced
// and checked, the target folder chosen, and the joined path resolved and checked for write
// permission before any byte goes to the target.
void uploadFile(http::ResponseWriter& w, http::Request& r) {
  const std::string_view user = requestUser(r);
  http::MultipartLimits limits;
  limits.maxBody = tuneConfig().maxUploadBytes;
  limits.maxMemory = 10 << 20;
  auto form = http::readMultipartForm(r, limits);
  if (!form) return replyError(w, "upload too large or malformed: " + form.error().message(), 400);

  http::FormFile* file = form->file("file");
  if (file == nullptr) return replyError(w, "Error retrieving file");
  // A browser may send a whole client-side path: only its last part counts.
  const std::string name = path::base(file->fileName());
  // The base name of "docs/a.txt" is "a.txt" and passes. Whatever still holds a slash, backslash
  // or NUL byte is refused, because the name is joined to a folder below.
  if (name.empty() || name == "." || name == ".." || name == "/" || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return replyError(w, "invalid filename", 400);
  }

  auto access = getFileBrowserAccess(user);
  if (!access) return replyError(w, access.error().message());
  // The query's "path" comes before the form's.
  std::string folder(base::text::trimSpace(r.hasQuery("path") ? r.query("path") : form->value("path")));
  // A "path" in the query counts even when it is empty: "?path=" hides the form's value, and an
  // administrator's file then goes to "uploads".
  if (folder.empty()) {
    if (!access->isAdmin) return replyError(w, "Select an assigned project folder for this upload", 403);
    folder = "uploads";
  }
  // Folder and name are resolved as one path, so the scope check covers the final target and not
  // just the folder.
  auto scoped = resolveScopedPath(folder + "/" + name, *access);
  if (!scoped) return replyError(w, scoped.error().message(), 403);
  if (auto allowed = requireProjectFileWrite(user, scoped->absolute); !allowed) {
    return replyError(w, allowed.error().message(), 403);
  }
  afterPathCheck(scoped->absolute);
  // The part is read from its beginning by the callback below, which uses a pointer into form;
  // form therefore has to live until the write returns.
  file->rewind();
  auto written = writeScopedFile(
      user, scoped->absolute, [file](char* buf, std::size_t n) { return file->read(buf, n); }, false);
  if (!written) return replyError(w, written.error().message());
  std::string data;
  json::Writer(data).string(name);
  writeAPIData(w, 200, fmt::format("File {} uploaded successfully", name), std::move(data));
}

// Writes the bytes to a temporary file in the target's folder and renames it over the target, so a
// reader sees the old content or the new, not a half-written file. An error before the rename
// leaves the target as it was.
base::Result<void> atomicWriteFile(std::string_view target, std::string_view bytes, std::uint32_t mode) {
  const std::string folder = path::dir(target);
  const std::string name = path::base(target);
  auto dir = base::fsx::Dir::open(folder);
  if (!dir) return std::unexpected(dir.error());
  auto suffix = base::crypto::randomBytes(8);
  if (!suffix) return std::unexpected(suffix.error());
  // Eight random bytes give 16 hex digits, which keeps writers in the same folder apart. The
  // temporary file must share the target's folder because a rename cannot cross file systems.
  const std::string tmp = ".tolvane-tmp-" + base::crypto::hexEncode(*suffix);
  bool renamed = false;
  // Removes the temporary file on an early return. It holds a reference to renamed, so it sees the
  // value at scope exit, and the file handle, declared later, is destroyed before it runs.
  struct Cleanup {
    base::fsx::Dir& dir;
    const std::string& tmp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) (void)dir.remove(tmp);
    }
  } cleanup{*dir, tmp, renamed};
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the content private to the
  // owner until the final mode is set.
  auto file = dir->openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  if (auto changed = file->chmod(mode); !changed) return changed;
  // Closing can still report a write error, so it is checked before the rename puts the file in
  // place.
  if (auto closed = file->close(); !closed) return closed;
  if (auto moved = dir->rename(tmp, name); !moved) return moved;
  renamed = true;
  return {};
}

// The shared entry check for changes to files: it refuses the root, resolves the path in the
// user's scope and then asks for write permission. Callers get a path only when all three steps
// succeed.
base::Result<ScopedPath> resolveMutationPath(const http::Request& r, std::string_view requested) {
  const std::string_view trimmed = base::text::trimSpace(requested);
  if (isRootRequest(trimmed)) return base::fail("a target path is required");
  const std::string_view user = requestUser(r);
  auto access = getFileBrowserAccess(user);
  if (!access) return std::unexpected(access.error());
  auto scoped = resolveScopedPath(trimmed, *access);
  if (!scoped) return std::unexpected(scoped.error());
  if (auto allowed = requireProjectFileWrite(user, scoped->absolute); !allowed) return std::unexpected(allowed.error());
  return scoped;
}

}  // namespace tolvane
