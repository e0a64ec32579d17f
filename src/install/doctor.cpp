// STUB(install): the diagnostics land with the installation subsystem;
// until then it says so and fails rather than reporting checks it did not run.
#include "install/doctor.h"

#include <unistd.h>

#include <string_view>

namespace tolvane {

int dispatchDoctor(bool, bool, bool, std::string_view) {
  constexpr std::string_view line = "doctor: diagnostics are not available in this build yet\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace tolvane
