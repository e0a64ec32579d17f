// What a project's root directory says about how it is built: the marker
// files directly in the root and the stack label shown to users.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// True when `path` itself (never a link's target) exists and is a regular
// file: not a directory, link, device, pipe, socket or other special file.
bool regularFile(std::string_view path);

// The labels that apply to the project at `root`, in their fixed order and
// joined with " + " ("Compose + Node.js"), or "Unknown": "Compose" (Compose
// discovery finds a file), "Laravel" (artisan), "PHP/Composer"
// (composer.json without artisan), "Node.js" (package.json), "Python"
// (requirements.txt or pyproject.toml), "Go" (go.mod), "Rust" (Cargo.toml).
std::string detectAutoDeployStack(std::string_view root);

}  // namespace tolvane
