// The docker and docker-compose programs of a project terminal: two small
// shell scripts, ahead of the real client on the terminal's search path,
// that split every Compose command which may build or touch project
// resources in two. They first post the command to the Compose build
// endpoint of the terminal's Docker proxy (which validates it and builds
// what must be built), then run the real client with building switched
// off, so everything else goes through the filtering proxy. Other commands
// go straight to the real client.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The script text for `wrapperName` ("docker" or "docker-compose") around
// the real client at `realClient`. The build request is one POST of
// "/tolvane/compose-build" on the socket named by DOCKER_HOST, its body the
// working directory, "docker" and every argument ("compose" first), each
// followed by a NUL byte. A reply that is not 2xx is printed and ends the
// script with status 1; a failure of curl itself ends it with curl's
// status; either way the command does not run.
std::string projectComposeScript(std::string_view realClient, std::string_view wrapperName);

}  // namespace tolvane
