/*
 * Pins down the exact bytes the writer produces. Strings and numbers go through `encode` from
 * tables of input and wanted text; the last test drives a `Writer` by hand, calling begin, key,
 * value and end in order, to check where commas fall. Texts are compared whole, so a change in
 * escaping or number layout shows up here.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json/json.h"

namespace tolvane::base::json {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL row passes its length, 3 + 1 + 3 = 7, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\x7f", "\"\x7f\""},
      {"é漢😀", "\"é漢😀\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                  // cut-off sequence
      {"\xe2\x82" "x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.want) << "input: " << c.in;
  }
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and both edges have rows on
  // either side. 0.000123 has the digits 123 and the exponent -4, which gives three zeros after
  // the point.
  const Case doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(encode(c.in), c.want) << c.in;
  }

  // Widened to double first, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(encode(0.1f), "0.1");
  EXPECT_EQ(encode(16777216.0f), "16777216");
  EXPECT_EQ(encode(1e-7f), "1e-7");
  EXPECT_EQ(encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encode(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(-1), "-1");
  EXPECT_EQ(encode(uint8_t{255}), "255");
  EXPECT_EQ(encode(1LL << 40), "1099511627776");
}

TEST(JsonWriterTest, StructureAndCommas) {
  // The text already present shows that the writer appends and puts no comma before its first
  // token.
  std::string out = "prefix:";
  Writer w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.endArray();
  w.key("b<");
  w.beginArray();
  w.number(int64_t{1});
  w.beginObject();
  w.endObject();
  w.raw(R"({"x":[1,2]})");
  // Empty raw text becomes null, so this call and the next give two nulls in a row.
  w.raw("");
  w.null();
  w.boolean(false);
  w.string("s");
  w.endArray();
  w.key("c");
  w.number(2.5);
  w.endObject();
  EXPECT_EQ(out, R"(prefix:{"a":[],"b\u003c":[1,{},{"x":[1,2]},null,null,false,"s"],"c":2.5})");
}

}  // namespace
}  // namespace tolvane::base::json
