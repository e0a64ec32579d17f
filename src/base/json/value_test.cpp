/*
 * Checks the JSON parsers and `Value` against tables of inputs and exact results. Syntax cases run
 * `parse` and `parseFirst` on the same text, since the two differ at the end of input and after
 * the first value. Accessor and lookup cases query the parsed value, while others go back out
 * through `encode` and so depend on the encoder too. Table rows put their input into the failure
 * message, which tells which one broke.
 */
#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace tolvane::base::json {
namespace {

// Both readers on the same input: the whole-input reader's error (empty when
// it succeeds), the first-value reader's error, and how far the latter read.
TEST(JsonParseTest, SyntaxAndEndOfInput) {
  // Rows that expect an error from `parseFirst` leave `consumed` at 0, which is not compared for
  // them.
  struct Case {
    std::string in;
    std::string whole;
    std::string first;
    size_t consumed = 0;
  };
  // Error texts quote a single byte as the code point of that value: the input C3 A9 fails at C3,
  // which reads as U+00C3 and is itself encoded as C3 83. Offsets count leading white space but
  // not trailing, so two spaces and "true" give 6.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t\r ", "unexpected end of JSON input", "EOF"},
      {"{", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"a":)", "unexpected end of JSON input", "unexpected EOF"},
      {R"("abc)", "unexpected end of JSON input", "unexpected EOF"},
      // Cut inside a number, literal or escape: worded as if a space followed.
      {"-", "invalid character ' ' in numeric literal", "unexpected EOF"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal", "unexpected EOF"},
      {"1e+", "invalid character ' ' in exponent of numeric literal", "unexpected EOF"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", "unexpected EOF"},
      {R"("\)", "invalid character ' ' in string escape code", "unexpected EOF"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value",
       "invalid character '\xc3\x83' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string",
       "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string",
       "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value",
       "invalid character ']' looking for beginning of value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code", "invalid character 'x' in string escape code"},
      {R"("\'")", "invalid character '\\'' in string escape code",
       "invalid character '\\'' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal",
       "invalid character 'e' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal",
       "invalid character ']' in exponent of numeric literal"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')",
       "invalid character 'L' in literal null (expecting 'l')"},
      {"[truex]", "invalid character 'x' after array element", "invalid character 'x' after array element"},
      // Only the whole-input reader looks past the first value.
      {"01", "invalid character '1' after top-level value", "", 1},
      {"{} {}", "invalid character '{' after top-level value", "", 2},
      {R"({"a":1}garbage)", "invalid character 'g' after top-level value", "", 7},
      {"123abc", "invalid character 'a' after top-level value", "", 3},
      {"  true  ", "", "", 6},
      {" [1, {\"a\": [null]}] ", "", "", 19},
  };
  for (const auto& c : cases) {
    auto whole = parse(c.in);
    // Success maps to an empty text, so an empty `whole` or `first` demands that the reader accept
    // the input.
    EXPECT_EQ(whole ? "" : whole.error().message(), c.whole) << "parse: " << c.in;
    size_t consumed = 0;
    auto first = parseFirst(c.in, &consumed);
    EXPECT_EQ(first ? "" : first.error().message(), c.first) << "parseFirst: " << c.in;
    if (first) {
      EXPECT_EQ(consumed, c.consumed) << "parseFirst: " << c.in;
    }
  }
  // The error kind separates a stream that ended from a value cut short. `parse` reads no stream,
  // so its failure on empty input must not pass for `errEOF`.
  EXPECT_TRUE(parseFirst("  ").error().isOrWraps(errEOF));
  EXPECT_TRUE(parseFirst("[").error().isOrWraps(errUnexpectedEOF));
  EXPECT_FALSE(parse("").error().isOrWraps(errEOF));
}

TEST(JsonParseTest, StringContents) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A pair combines as 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) = 0x1F600. With two
  // high halves in a row, the first is replaced and the second must still pair with the low half.
  // The literal after \xff is split so that the hex escape does not take in the b.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u6F22")", "é漢"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "😀"},
      // Surrogates that do not form a pair become U+FFFD.
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      // Raw bytes: valid UTF-8 kept, each invalid byte replaced.
      {"\"漢\"", "漢"},
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    // Ends the whole test at the first input that fails to parse, since the lines below
    // dereference `v`.
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    ASSERT_TRUE(v->isString()) << c.in;
    EXPECT_EQ(*v->asString(), c.want) << c.in;
  }
  // Keys are strings too.
  auto v = parse("{\"k\xff\":1}");
  ASSERT_TRUE(v);
  // The byte 0xFF was replaced before the member was stored, so the lookup has to use the repaired
  // name.
  EXPECT_NE(v->find("k\uFFFD"), nullptr);
}

TEST(JsonParseTest, NumberAccessors) {
  struct Case {
    std::string text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> d;
  };
  // Integer rows step over the limits: 9223372036854775808 is one past INT64_MAX but still fits
  // `asUint64`, and 18446744073709551616 is 2^64, which fits neither. For doubles the value
  // decides, not the exponent's size: 0.0000e999999999999999999 is zero because its digits are,
  // while a 1 with 400 zeros overflows without an exponent.
  const Case cases[] = {
      {"0", 0, 0u, 0.0},
      {"-0", 0, std::nullopt, -0.0},
      {"42", 42, 42u, 42.0},
      {"-7", -7, std::nullopt, -7.0},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"-9223372036854775808", INT64_MIN, std::nullopt, -9223372036854775808.0},
      {"18446744073709551615", std::nullopt, UINT64_MAX, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1.5", std::nullopt, std::nullopt, 1.5},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"1E-2", std::nullopt, std::nullopt, 0.01},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"0.0000e999999999999999999", std::nullopt, std::nullopt, 0.0},
      {"1" + std::string(400, '0'), std::nullopt, std::nullopt, std::nullopt},
      {"0." + std::string(400, '0') + "1", std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v && v->isNumber()) << c.text;
    EXPECT_EQ(v->numberText(), c.text);
    EXPECT_EQ(v->asInt64(), c.i) << c.text;
    EXPECT_EQ(v->asUint64(), c.u) << c.text;
    EXPECT_EQ(v->asDouble(), c.d) << c.text;
    // -0.0 equals 0.0, so the comparison above cannot see a lost sign; zeros have their sign bit
    // checked against the text's minus.
    if (c.d && *c.d == 0) {
      EXPECT_EQ(std::signbit(*v->asDouble()), c.text[0] == '-') << c.text;
    }
  }
  EXPECT_FALSE(Value("1").asInt64()) << "a string is not a number";
  // Number text survives a round trip unchanged.
  auto v = parse("[1.0,1e3,-0,12345678901234567890123]");
  ASSERT_TRUE(v);
  // A trip through a double would turn 1.0 into 1 and round the 23-digit integer.
  EXPECT_EQ(encode(*v), "[1.0,1e3,-0,12345678901234567890123]");
}

TEST(JsonParseTest, MemberLookup) {
  auto v = parse(R"({"Name":1,"name":2,"NAME":3,"id":4,"id":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ(v->find("Name")->asInt64(), 1);
  EXPECT_EQ(v->find("name")->asInt64(), 2);
  EXPECT_EQ(v->find("id")->asInt64(), 5) << "the last duplicate wins";
  EXPECT_EQ(v->find("nAmE"), nullptr);
  EXPECT_EQ(v->findFold("name")->asInt64(), 2) << "an exact match is preferred";
  // Name, name and NAME match here, and NAME comes last in the input.
  EXPECT_EQ(v->findFold("nAmE")->asInt64(), 3) << "else the last case-insensitive one";
  EXPECT_EQ(v->findFold("ID")->asInt64(), 5);
  EXPECT_EQ(v->findFold("missing"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
  // Folding is ASCII only: "É" and "é" are different names.
  auto u = parse(R"({"É":1})");
  // In UTF-8 these are C3 89 and C3 A9, apart by the same 0x20 as ASCII upper and lower case, so
  // folding that flipped this bit in other bytes would wrongly match them.
  EXPECT_EQ(u->findFold("é"), nullptr);
}

TEST(JsonParseTest, NestingLimit) {
  // Wraps `center` in `depth` levels: depth 2 with brackets gives [[]]. The object form needs a
  // center, because a value must follow the colon.
  auto nested = [](size_t depth, std::string_view open, std::string_view close, std::string_view center = "") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += center;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto ok = parse(nested(kMaxDepth, "[", "]"));
  ASSERT_TRUE(ok) << ok.error().message();
  std::string reencoded = encode(*ok);
  EXPECT_EQ(reencoded.size(), 2 * kMaxDepth);

  auto objects = parse(nested(kMaxDepth, R"({"a":)", "}", "null"));
  ASSERT_TRUE(objects) << objects.error().message();
  Value copy = *objects;  // deep copies and destructions must not recurse
  // Besides copying the array, the assignment has to dispose of the deep object tree that `copy`
  // held.
  copy = *ok;
  EXPECT_EQ(encode(copy), reencoded);

  auto deep = parse(nested(kMaxDepth + 1, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
  // Arrays and objects share one count: after 10000 open arrays the object is level 10001. The
  // missing closing brackets do not matter, as the reader stops at the brace.
  auto mixed = parseFirst(std::string(kMaxDepth, '[') + "{}");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "invalid character '{' exceeded max depth");

  // Hostile input far beyond the limit fails cleanly, with no stack to spare.
  EXPECT_FALSE(parse(std::string(5'000'000, '[')));
}

TEST(JsonParseTest, BuiltValuesEncodeLikeMaps) {
  // The chain runs on temporaries and so uses the `&&` overloads, which move the value along
  // instead of copying it.
  Value v = Value::object()
                .set("b", 1)
                .set("a", Value::array().push("x").push(nullptr).push(2.5).push(false))
                .set("é", "<&>")
                .set("B", Value::object())
                .set("b", 2);
  // `v` holds its members in the order they were set; `encode` sorts the names by bytes, which
  // puts B (0x42) before a (0x61) and é (first byte 0xC3) last.
  EXPECT_EQ(encode(v), R"({"B":{},"a":["x",null,2.5,false],"b":2,"é":"\u003c\u0026\u003e"})");
  EXPECT_EQ(v.size(), 4u) << "set replaced b";

  auto parsed = parse(R"({"z":{"y":1,"x":2},"a":0,"z":{"q":true}})");
  ASSERT_TRUE(parsed);
  // The later z replaces the earlier one whole; the members y and x are not merged in.
  EXPECT_EQ(encode(*parsed), R"({"a":0,"z":{"q":true}})") << "sorted, last duplicate kept";

  EXPECT_EQ(encode(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  // 2^64 - 1 has no exact double; it survives because integers are stored as decimal text.
  EXPECT_EQ(encode(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(encode(Value(-3)), "-3");
  // Only a null value turns into an array on `push`; a number must throw rather than be
  // overwritten.
  EXPECT_THROW(Value(1).push(2), std::logic_error);
}

}  // namespace
}  // namespace tolvane::base::json
