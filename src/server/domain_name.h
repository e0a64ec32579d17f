// Domain names as the console accepts them wherever a user names one (Nginx
// sites, a user's assigned domains).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// Trimmed, lower-cased and checked as a fully qualified domain name, else
// "domain must be a valid fully qualified domain name".
base::Result<std::string> normalizeNginxDomain(std::string_view domain);

}  // namespace tolvane
