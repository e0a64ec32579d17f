// The entry point of the console: run modes, start-up, serving, shutdown.
#pragma once

#include <string>
#include <string_view>


namespace tolvane {

// Runs the console for this command line and returns the exit status (many
// paths end the process themselves with base::exitProcess).
int runMain(int argc, char** argv);

// The listen port: the -port value, else $PORT (read directly, no legacy
// name), else "51800"; trimmed, one leading ':' dropped. Not validated.
std::string resolvePort(std::string_view flagValue);

}  // namespace tolvane
