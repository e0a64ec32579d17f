/*
 * Opens real and missing libraries and looks up entry points in them, checking that both kinds of
 * refusal carry errLibraryUnavailable and a readable message.
 */
#include "base/dl/shared_library.h"

#include <gtest/gtest.h>

namespace tolvane::base::dl {
namespace {

TEST(SharedLibrary, OpensAndRefuses) {
  struct Case {
    std::string soname;
    const char* symbol;
    std::string wantError;  // empty: the symbol resolves
  };
  const Case cases[] = {
      {"libz.so.1", "zlibVersion", ""},
      {"libz.so.1", "tolvane_no_such_entry_point", "libz.so.1 has no tolvane_no_such_entry_point"},
      {"libtolvane-missing.so.7", "anything", "cannot load libtolvane-missing.so.7: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname + " " + c.symbol);
    auto lib = SharedLibrary::open(c.soname);
    // A failed open becomes a failed address, so both refusals pass through the same checks below.
    Result<void*> address = lib ? lib->symbol(c.symbol) : Result<void*>(std::unexpected(lib.error()));
    if (c.wantError.empty()) {
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_NE(*address, nullptr);
      continue;
    }
    ASSERT_FALSE(address);
    EXPECT_TRUE(address.error().isOrWraps(errLibraryUnavailable));
    // Only the start is compared, because the loader supplies the rest of the text.
    EXPECT_TRUE(address.error().message().starts_with(c.wantError)) << address.error().message();
  }
}

}  // namespace
}  // namespace tolvane::base::dl
