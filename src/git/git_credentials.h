// The git deployment credential's start-up baseline.
#pragma once

#include <map>
#include <string>

namespace tolvane {

// Records the git credential values of the service environment file and the
// legacy environment file as the baseline for live credential rotation.
// Called once, right after the dotenv files are loaded. Never fails.
void snapshotGitCredentialFiles();

// The recorded baseline: file path to its credential values. For readers of
// the live credential.
std::map<std::string, std::map<std::string, std::string>> gitCredentialSnapshot();

}  // namespace tolvane
