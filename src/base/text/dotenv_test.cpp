/*
 * Checks parseDotEnv against one text mixing CRLF and LF endings, quoting variants and skipped
 * lines by comparing the whole map, so an unexpected extra name fails too.
 */
#include <gtest/gtest.h>

#include "base/text/dotenv.h"


namespace tolvane::base::text {
namespace {

TEST(DotEnv, ParsesTheFileFormat) {
  const auto got = parseDotEnv(
      "# comment\r\n"
      "export  TOLVANE_A = \"quoted value\"\r\n"
      "B='single'\n"
      "C='unclosed\n"
      "D=\"\n"
      "E=value # not a comment\n"
      "=nameless\n"
      "no equals sign\n"
      "   \n"
      "A=second wins not\n"
      "F=a=b\n"
      "G=\n"
      "H=\"mixed'\n"
      "export\n"
      "  =  \n"
      "I=\"\"");
  // D keeps its lone quote, since a pair needs two characters.
  const std::map<std::string, std::string> want{
      {"TOLVANE_A", "quoted value"}, {"B", "single"}, {"C", "'unclosed"}, {"D", "\""},
      {"E", "value # not a comment"}, {"A", "second wins not"}, {"F", "a=b"}, {"G", ""},
      {"H", "\"mixed'"}, {"I", ""},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseDotEnv("").empty());
  // The first occurrence wins, so K stays 1.
  EXPECT_EQ(parseDotEnv("K=1\nK=2"), (std::map<std::string, std::string>{{"K", "1"}}));
}

}  // namespace
}  // namespace tolvane::base::text
