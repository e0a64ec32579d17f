// Finding a project's Compose file: the project folder first, then its
// sub-folders level by level (at most six levels down, never inside
// dependency, build or version-control folders), by four file names in a
// fixed order of preference.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fsx/fsx.h"

namespace tolvane {

// Where the Compose file lies: the absolute, cleaned path and the path below
// the project folder with "/" separators ("docker-compose.yml",
// "deploy/compose.yaml"). Both empty when the project has none.
struct ComposeFileLocation {
  std::string path;
  std::string relative;
};

// How discovery sees the file system: `stat` follows links; `readDir`
// describes each entry itself (a link shows as a link). The file manager
// passes functions confined to the user's folder.
using ComposeStatFunc = std::function<base::Result<base::fsx::FileInfo>(const std::string& path)>;
using ComposeReadDirFunc =
    std::function<base::Result<std::vector<base::fsx::DirEntry>>(const std::string& path)>;

// The project's Compose file, searched with the operating system's own
// access. A file nearer the project folder always wins; on one level the
// file name decides first ("docker-compose.yml", "docker-compose.yaml",
// "compose.yml", "compose.yaml"), then the folder path in byte order. Only a
// regular file counts: a link, a folder or a name in other letter case does
// not. Folders named .cache, .git, .next, build, coverage, dist,
// node_modules, target and vendor are never entered, nor is a link to a
// folder. Failures: "project path is required" (blank), "resolve project
// path: %w", "inspect project path: %w" (the folder cannot be described or
// listed), "project path is not a directory". A sub-folder that cannot be
// listed is passed over. Lists each folder once; stats only names present.
base::Result<ComposeFileLocation> discoverProjectComposeFile(std::string_view projectPath);

// The same search through the two functions given.
base::Result<ComposeFileLocation> discoverProjectComposeFileWithAccess(std::string_view projectPath,
                                                                       const ComposeStatFunc& stat,
                                                                       const ComposeReadDirFunc& readDir);

}  // namespace tolvane
