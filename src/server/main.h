// The entry point of the console: run modes, start-up, serving, shutdown.
#pragma once

namespace tolvane {

// Runs the console for this command line and returns the exit status (many
// paths end the process themselves with base::exitProcess).
int runMain(int argc, char** argv);

}  // namespace tolvane
