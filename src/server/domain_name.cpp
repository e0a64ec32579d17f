/*
 * Trims and lower-cases before matching, because the pattern accepts lower case only: "
 * Example.COM " comes back as "example.com", while "localhost" fails for want of a dot.
 */
#include "server/domain_name.h"

#include "base/text/strings.h"
#include "server/init_tables.h"

namespace tolvane {

base::Result<std::string> normalizeNginxDomain(std::string_view domain) {
  std::string d = base::text::toLower(base::text::trimSpace(domain));
  if (!matchesPattern(SharedPattern::nginxDomain, d)) {
    return base::fail("domain must be a valid fully qualified domain name");
  }
  return d;
}

}  // namespace tolvane
