// The file manager's HTTP endpoints (/api/files/...). Each reads the
// signed-in user from "X-Username", which its route guard set, and answers
// one APIResponse; failures are answered with status 200 and `success`
// false unless noted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "files/files_project_root.h"

namespace tolvane {

// GET /api/files/tree: an administrator's tree from the snapshot; anyone
// else's a root node with one tree per readable project below it.
void getFileTree(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/files/folder?path=: a folder's entries, read live (".tolvane-"
// names hidden); a non-administrator's root is the list of their projects.
void getFolderContents(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/files/load?path=: a whole file of at most TOLVANE_MAX_EDIT_FILE_MB
// for the editor (bytes that are not UTF-8 arrive as U+FFFD).
void loadFile(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/files/save {content, filename, path}: replaces a file (403 when
// the project is not writable); without a path an administrator saves a bare
// file name in the working directory. The body is read up to twice the
// upload limit (413 past it).
void saveFile(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/files/upload (multipart: "file", "path"): the body capped at
// TOLVANE_MAX_UPLOAD_MB, the file written only once the whole form has
// arrived; 400 for a malformed or too large form and a bad file name, 403
// for a folder the user may not write.
void uploadFile(base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/files/create, /mkdir, /rename, /delete (FileMutationRequest).
void createFileEntry(base::http::ResponseWriter& w, base::http::Request& r);
void createFolderEntry(base::http::ResponseWriter& w, base::http::Request& r);
void renameEntry(base::http::ResponseWriter& w, base::http::Request& r);
void deleteEntry(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/files/properties?path=, /detect?path=, /search?q=&path=&case=.
void entryProperties(base::http::ResponseWriter& w, base::http::Request& r);
void detectProject(base::http::ResponseWriter& w, base::http::Request& r);
void searchWorkspace(base::http::ResponseWriter& w, base::http::Request& r);

// Replaces `path` through ".tolvane-tmp-" + random hex beside it (created
// exclusively, owner-only until done), then `mode`, then a rename. No
// temporary survives any way out.
base::Result<void> atomicWriteFile(std::string_view path, std::string_view bytes, std::uint32_t mode);

// The first step of every mutating endpoint: "a target path is required" for
// "", "." and "/", then the user's access, the scoped path and project write
// access ("Files write access is required for this project").
base::Result<ScopedPath> resolveMutationPath(const base::http::Request& r, std::string_view path);

// Called with the absolute path after the path checks of load, save, upload
// and the mutations and before any file is touched, so tests can change the
// tree in between. Tests only; empty by default.
void setAfterPathCheckHookForTesting(std::function<void(const std::string& absolute)> hook);

}  // namespace tolvane
