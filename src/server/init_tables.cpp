/*
 * Holds the shared regular expressions and the page permission table. Every match or replacement
 * goes through sharedPattern, whose first call compiles the whole list, so one broken pattern ends
 * the process whichever pattern was asked for. The position in the list is the only link between a
 * pattern and its enumerator.
 */
#include "server/init_tables.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace tolvane {
namespace {

// Must stay in the order of SharedPattern. The first and third entries are equal but belong to
// different enumerators, so neither can be dropped alone.
constexpr const char* kPatterns[] = {
    R"(^sg-[0-9a-fA-F]{8,17}$)",
    R"(^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$)",
    R"(^sg-[0-9a-fA-F]{8,17}$)",
    R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$)",
    R"(^[A-Za-z0-9_](?:[A-Za-z0-9_.-]{0,253}[A-Za-z0-9_])?$)",
    R"(^[a-zA-Z0-9_.@-]+\.service$)",
    R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$)",
    R"(^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)*[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)",
    R"(^[0-9]+[kKmMgG]?$)",
    R"(^[0-9]{1,10}$)",
    R"(^[0-9]{1,10}(ms|s|m|h|d)?$)",
    R"(^\+[1-9][0-9]{6,14}$)",
    R"([\s\-().])",
    R"(^\d{4}-\d{2}-\d{2}$)",
    R"(^[a-z_][a-z0-9_-]*[$]?$)",
    R"(^/v[0-9]+\.[0-9]+)",
    R"(^(\d+)\.(\d+)(?:\.(\d+))?(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$)",
    R"(^\d+$)",
};
constexpr size_t kPatternCount = std::size(kPatterns);
// Catches a missing or extra entry, but not two swapped ones; a new last enumerator must be named
// here.
static_assert(kPatternCount == static_cast<size_t>(SharedPattern::numericIdentifier) + 1);

using Compiled = std::array<std::unique_ptr<re2::RE2>, kPatternCount>;

const Compiled& compiled() {
  static const Compiled all = [] {
    Compiled out;
    re2::RE2::Options options;
    // RE2's own logging is off because the fatal message below already carries the pattern and the
    // error.
    options.set_log_errors(false);
    for (size_t i = 0; i < kPatternCount; ++i) {
      out[i] = std::make_unique<re2::RE2>(kPatterns[i], options);
      // A broken fixed pattern is a build fault: stop before anything runs.
      if (!out[i]->ok()) base::log::fatalf("regexp: {}: {}", kPatterns[i], out[i]->error());
    }
    return out;
  }();
  return all;
}

}  // namespace

// The index is not range-checked, so `p` must be a declared enumerator.
const re2::RE2& sharedPattern(SharedPattern p) { return *compiled()[static_cast<size_t>(p)]; }

bool matchesPattern(SharedPattern p, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), sharedPattern(p));
}

// In `rewrite`, \1 to \9 insert captured groups. With mobileNumberSeparators and an empty rewrite,
// "(12) 3-4" becomes "1234".
std::string replaceAllPattern(SharedPattern p, std::string_view text, std::string_view rewrite) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, sharedPattern(p), re2::StringPiece(rewrite.data(), rewrite.size()));
  return out;
}

const std::map<std::string, std::vector<std::string>>& protectedAppPages() {
  static const std::map<std::string, std::vector<std::string>> pages{
      {"scheduler", {"scheduler:read"}},
      {"daemons", {"daemon:read"}},
      {"reports", {"operations:read", "reports:read"}},
  };
  return pages;
}

}  // namespace tolvane
