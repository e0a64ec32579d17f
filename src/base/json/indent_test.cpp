#include "base/json/indent.h"

#include <gtest/gtest.h>

namespace tolvane::base::json {
namespace {

TEST(JsonIndentTest, Layout) {
  struct Case {
    std::string_view compact;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"("x")", R"("x")"},
      {R"({"a":1,"b":[],"c":{}})", "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {}\n}"},
      {R"({"a":[{"b":true},2]})", "{\n  \"a\": [\n    {\n      \"b\": true\n    },\n    2\n  ]\n}"},
      // Structural characters and escapes inside texts are copied as they stand.
      {R"({"k{,:}":"v\"[,]\\"})", "{\n  \"k{,:}\": \"v\\\"[,]\\\\\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(indent(c.compact), c.want) << c.compact;
}

}  // namespace
}  // namespace tolvane::base::json
