#include "notify/host.h"

#include <unistd.h>

#include "base/text/strings.h"

namespace tolvane {

const std::string& managerHostname() {
  // A function-local static is initialised once, and other first callers
  // block until it is.
  static const std::string name = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string("unknown-host");
    std::string n(buf);
    if (base::text::trimSpace(n).empty()) return std::string("unknown-host");
    return n;
  }();
  return name;
}

}  // namespace tolvane
