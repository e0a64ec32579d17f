// Naming Docker API calls by the docker command that would make them, so
// that a user's terminal command rules (written for command lines such as
// "docker ps" or "docker compose up") decide on them. Rules for Compose
// verbs are translated into the Docker operations Compose performs for the
// verb (composeVerbDockerOperations, server/init_tables.h).
#pragma once

#include <string>
#include <vector>

namespace tolvane {

// Each rule rewritten into single-quoted words on docker commands: "sudo"
// resolved to the project command it runs, "docker-compose" and "docker
// compose" reduced to "docker" (global options kept). Rules that cannot be
// split, or whose sudo does not resolve, are dropped.
std::vector<std::string> projectDockerCanonicalRules(const std::vector<std::string>& rules);

// The allow rules turned into rules on docker commands: a Compose rule
// becomes "docker <operation>" for each operation of its verb's row (every
// row for a bare Compose rule, none for a verb outside the table); any
// other rule as projectDockerCanonicalRules gives it.
std::vector<std::string> projectDockerAllowedRules(const std::vector<std::string>& rules);

// The Compose verb among the words after "docker compose": the first word
// that is not one of Compose's global options (or an option's value). ""
// when there is none.
std::string projectComposeRuleOperation(const std::vector<std::string>& words);

}  // namespace tolvane
