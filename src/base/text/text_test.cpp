/*
 * Table-driven checks of the quoting, duration, time and string helpers. Each test lists inputs
 * with expected results and runs them in a loop, adding the input or another case detail to many
 * failure messages. Where a function can fail, an ASSERT on has_value comes before the result is
 * dereferenced, so a wrong outcome ends that test instead of reading a missing value. Non-ASCII
 * inputs are often written as raw bytes, which makes broken UTF-8 and invisible characters
 * explicit.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"

namespace tolvane::base::text {
namespace {

using namespace std::chrono_literals;

// Covers mappings that change the byte length, a letter outside the BMP and the title-case digraph
// U+01C5. Each rune is mapped without looking at its neighbours, so sigma has one result whatever
// its position in a word.
TEST(Strings, LowerCasesRuneByRune) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"ÄRGER Ñ Ω", "ärger ñ ω"},
      {"\xe2\x84\xaa", "k"},          // Kelvin sign: three bytes become one
      {"\xc4\xb0", "i"},               // İ: the simple mapping, no combining dot
      {"\xce\xa3", "\xcf\x83"},        // Σ is σ whatever follows
      {"\xe1\xba\x9e", "\xc3\x9f"},   // capital sharp s
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // a byte that is not UTF-8 becomes U+FFFD
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, outside the BMP
      {"ǅ", "ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.want) << c.in;
  EXPECT_EQ(toLowerRune(U'Ā'), U'ā');
  // U+0100 and U+0101 are an upper and lower pair in an alternating run, so this fails if the
  // lookup ignores the stride of its range.
  EXPECT_EQ(toLowerRune(U'ā'), U'ā') << "a lower-case rune between two mapped ones stays";
}

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format, astral)
      {"\xf0\x9f\x90\xb3 caf\xc3\xa9 \xe2\x82\xac", "\"\xf0\x9f\x90\xb3 caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", R"("\xff")"},                          // invalid byte
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
  };
  // The expected text labels a failure, since it shows control characters in escaped form.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// The two limits differ by one in magnitude, because only a negative value may reach 2^63. In the
// long fraction, f stops growing at 10^18 with scale at 10^19, which still gives a tenth of an
// hour.
TEST(Duration, ParsesTheTextForms) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},           {"-0", 0ns},         {"+5s", 5s},       {"1h30m", 90min},
      {"1.5s", 1500ms},     {"250ms", 250ms},    {"-5m", -5min},    {"2h45m30.5s", 2h + 45min + 30500ms},
      {"1us", 1us},         {"1\xc2\xb5s", 1us}, {"1\xce\xbcs", 1us}, {"10ns", 10ns},
      {".5h", 30min},       {"1.h", 1h},         {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"0.100000000000000000000h", 6min},  // digits past the precision are dropped
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A unit runs up to the next digit or point, so in "1h 30m" the space becomes part of the unit "h
// ". "0s5" is not the bare zero, and its trailing 5 has no unit. "3000000h" is refused because at
// most 2562047 whole hours fit.
TEST(Duration, RefusesBadTexts) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"0s5", R"(time: missing unit in duration "0s5")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Every printed form must parse back to the same count, including both ends of the range. The
// fraction loses its trailing zeros, while zero minutes and seconds are kept after a larger unit.
TEST(Duration, FormatsAndRoundTrips) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},         {1100ns, "1.1\xc2\xb5s"}, {1us, "1\xc2\xb5s"},
      {250ms, "250ms"},     {1500ms, "1.5s"},     {1h, "1h0m0s"},           {24h, "24h0m0s"},
      {-5min, "-5m0s"},     {90min, "1h30m0s"},   {2min + 3500ms, "2m3.5s"}, {61s + 1ns, "1m1.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want);
    // Parses the expected text rather than the printed one, so a formatting failure does not hide
    // a parsing one.
    auto back = parseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

// Expects printing in UTC, and an offset in the input to be taken out: 09:08:09+02:00 is
// 07:08:09Z, and 07:08:09.5-01:30 is 08:38:09.5Z. Refused inputs include a missing zone, text
// after the zone, a point without digits, hour 24 and 29 February in a year that is not a leap
// year.
TEST(Time, FormatsAndParses) {
  using namespace std::chrono;
  // The 120 ms show how each form treats a fraction: the plain one drops it, the nano one prints
  // .12 without trailing zeros.
  const auto t = sys_days{2024y / March / 5} + 7h + 8min + 9s + 120ms;
  EXPECT_EQ(formatRFC3339(t), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2024-03-05T07:08:09.12Z");
  // With no fraction, the nano form leaves out the point as well.
  EXPECT_EQ(formatRFC3339Nano(sys_days{2024y / March / 5}), "2024-03-05T00:00:00Z");
  EXPECT_EQ(formatSQLTime(t), "2024-03-05 07:08:09");
  // Before the epoch the second is truncated towards the past, not rounded.
  EXPECT_EQ(formatRFC3339(sys_days{1969y / December / 31} + 23h + 59min + 59s + 900ms),
            "1969-12-31T23:59:59Z");

  struct Case {
    std::string in;
    std::optional<std::chrono::system_clock::time_point> want;
  } cases[] = {
      {"2024-03-05T07:08:09Z", sys_days{2024y / March / 5} + 7h + 8min + 9s},
      {"2024-03-05T09:08:09+02:00", sys_days{2024y / March / 5} + 7h + 8min + 9s},
      {"2024-03-05T07:08:09.5-01:30", sys_days{2024y / March / 5} + 8h + 38min + 9s + 500ms},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05 07:08:09Z", std::nullopt},
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-03-05T07:08:09Zjunk", std::nullopt},
      {"2024-03-05T07:08:09.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // Cases without an expected value are finished once the has_value comparison above has passed.
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  auto sql = parseSQLTime("2024-03-05 07:08:09");
  ASSERT_TRUE(sql.has_value());
  // The SQL form carries no zone and is expected to be read as UTC.
  EXPECT_EQ(*sql, sys_days{2024y / March / 5} + 7h + 8min + 9s);
  // A T in place of the space is refused, just as parseRFC3339 refuses a space in place of the T.
  EXPECT_FALSE(parseSQLTime("2024-03-05T07:08:09").has_value());
}

TEST(Strings, TrimAndFieldsUseUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
  // Trims a no-break space and an ideographic space in front and a line separator behind, all of
  // them multi-byte.
  EXPECT_EQ(trimSpace("\xc2\xa0\xe3\x80\x80value\xe2\x80\xa8"), "value");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bvalue"), "\xe2\x80\x8bvalue");  // zero-width space is not white space
  // The stray byte stops the trimming from both sides and is kept.
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
  // The literal is split before b because a hex escape takes in every hex digit that follows, and
  // b is one. The no-break space separates fields like any other white space.
  EXPECT_EQ(fields("  a \xc2\xa0" "b\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(fields(" \n ").empty());
  // Unlike fields, split keeps the empty piece between two adjacent separators.
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(equalFold("Admin", "aDMIN"));
  EXPECT_FALSE(equalFold("admin", "admins"));
  // The upper-case É stays as it is, since toLower changes ASCII letters only.
  EXPECT_EQ(toLower("MiXed-\xc3\x89"), "mixed-\xc3\x89");
}

// Pairs characters that must be reported with near misses that must not: U+2010 comes right after
// the range ending at U+200F, and a no-break space is white space but neither control nor format.
// The NUL case passes its length of 6, or the string would end before the NUL.
TEST(Strings, ControlAndFormatCharacters) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"admin", false},
      {std::string("admin\0", 6), true},
      {"admin\x7f", true},
      {"tab\there", true},
      {"admin\xc2\x85", true},           // U+0085, a C1 control
      {"admin\xe2\x80\x8b", true},       // U+200B zero-width space
      {"\xe2\x80\xaenimda", true},       // U+202E right-to-left override
      {"\xef\xbb\xbf" "admin", true},    // U+FEFF byte order mark
      {"ad\xc2\xadmin", true},           // U+00AD soft hyphen
      {"admin\xf3\xa0\x80\xa1", true},  // U+E0021 tag character
      {"J\xc3\xbcrgen", false},          // letters beyond ASCII
      {"\xe6\x9d\x8e\xe9\x9b\xb7", false},
      {"admin\xc2\xa0x", false},         // U+00A0 no-break space is a space, not a format character
      {"admin\xe2\x80\x90", false},      // U+2010 hyphen, just past the zero-width range
      {"admin\xff", false},               // a stray byte is not a character at all
  };
  // quote makes the invisible characters readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(hasControlOrFormat(c.in), c.want) << quote(c.in);
}

// One replacement is expected for each bad byte, so the overlong pair C0 80 gives two U+FFFD while
// the x after it survives.
TEST(Strings, ToValidUTF8) {
  EXPECT_EQ(toValidUTF8("plain /api/x"), "plain /api/x");
  EXPECT_EQ(toValidUTF8("J\xc3\xbcrgen \xf0\x9f\x98\x80"), "J\xc3\xbcrgen \xf0\x9f\x98\x80");
  EXPECT_EQ(toValidUTF8("/api/\xff\xfe"), "/api/\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(toValidUTF8("a\xc3"), "a\xef\xbf\xbd");            // cut short
  EXPECT_EQ(toValidUTF8("\xc0\x80x"), "\xef\xbf\xbd\xef\xbf\xbdx");  // overlong NUL
}

// Walks the limit over one string holding a character of each UTF-8 length, ten bytes in all. At
// limit 8 the suffix starts on the second byte of é and moves on to the euro sign, giving 7 bytes.
// At limit 3 the four-byte emoji no longer fits, so the suffix is empty.
TEST(Strings, UTF8CutsKeepWholeCharacters) {
  // "aé€😀": 1, 2, 3 and 4 bytes.
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  struct Case {
    size_t max;
    std::string prefix, suffix;
  } cases[] = {
      {10, s, s},
      {20, s, s},
      {9, "a\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {8, "a\xc3\xa9\xe2\x82\xac", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {6, "a\xc3\xa9\xe2\x82\xac", "\xf0\x9f\x98\x80"},
      {5, "a\xc3\xa9", "\xf0\x9f\x98\x80"},
      {4, "a\xc3\xa9", "\xf0\x9f\x98\x80"},
      {3, "a\xc3\xa9", ""},
      {2, "a", ""},
      {1, "a", ""},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Prefix(s, c.max), c.prefix) << c.max;
    EXPECT_EQ(utf8Suffix(s, c.max), c.suffix) << c.max;
  }
  // Broken input is cut by bytes, never read past.
  EXPECT_EQ(utf8Prefix("\x80\x80\x80\x80x", 4), "\x80\x80\x80\x80");
  // The lead byte C3 announces two bytes and only one fits, so it is dropped, although the x after
  // it could not complete the sequence.
  EXPECT_EQ(utf8Prefix("ab\xc3x", 3), "ab");
  EXPECT_EQ(runePrefix(s, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(runePrefix(s, 9), s);
  // The stray byte counts as one code point, so two runes cover the a and the FF.
  EXPECT_EQ(runePrefix("a\xff" "b", 2), "a\xff");
  EXPECT_EQ(runeCount(s), 4u);
  EXPECT_EQ(runeCount("a\xff" "b\xc3"), 4u);
  EXPECT_EQ(runeCount(""), 0u);
}

// Both ends of the int64 range parse, and one past the top reports a range error instead of a
// syntax error. Messages quote the whole input, sign and spaces included.
TEST(Strings, ParseInt64AndBool) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
    std::string message;
  } cases[] = {
      {"0", 0, ""},
      {"+25", 25, ""},
      {"-17", -17, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 5", std::nullopt, R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"25a", std::nullopt, R"(strconv.ParseInt: parsing "25a": invalid syntax)"},
      {"1_000", std::nullopt, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", std::nullopt, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = parseInt64(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // Reads the value or the error depending on the expected outcome, which the assertion above
    // has matched to the actual one.
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  // Mixed case and a leading space are refused: parseBool compares whole spellings.
  for (std::string bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_FALSE(parseBool(bad).has_value()) << bad;
}

// Covers escapes cut short after no digit or one digit, and one with a bad second digit. With
// plusIsSpace set, "+" turns into a space while "%2B" still yields a literal plus, since decoded
// bytes are not examined again.
TEST(Strings, PercentDecodeRefusesBrokenEscapes) {
  struct Case {
    std::string_view in;
    bool plusIsSpace;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string(1, '\0')},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"x%", true, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(percentDecode(k.in, k.plusIsSpace), k.want) << k.in;
}

// For "a" plus the euro sign and a limit of 3, the lead byte is found two bytes before the cut and
// needs three, so the cut moves back to 1. In the run of 80 bytes no lead turns up, so the cut
// stays where it is.
TEST(Strings, CutUTF8NeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"\u00e9", 1, ""},                  // the only character does not fit
      {"a\u20ac", 3, "a"},                // three-byte character cut after two
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // stray bytes count alone
      {"ab\xff\xfe", 3, "ab\xff"},
  };
  // Labels a failure with the input size and the limit.
  for (const auto& k : cases) EXPECT_EQ(cutUTF8(k.in, k.max), k.want) << k.in.size() << "/" << k.max;
}

}  // namespace
}  // namespace tolvane::base::text
