// The dotenv format of environment files: one NAME=value per line.
#pragma once

#include <map>
#include <string>
#include <string_view>


namespace tolvane::base::text {

// Parses dotenv text. Lines are trimmed; empty lines and lines starting with
// "#" are skipped; a leading "export " is dropped; the line splits at its
// first "=" (lines without one, or starting with one, are skipped); name and
// value are trimmed; a value of two or more characters wrapped in one pair of
// matching double or single quotes loses that pair. No escapes, no trailing
// comments, no expansion: a "#" inside a value is part of it. The first
// occurrence of a name wins; empty names are skipped. Never fails.
std::map<std::string, std::string> parseDotEnv(std::string_view content);

}  // namespace tolvane::base::text
