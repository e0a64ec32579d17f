/*
 * Checks typed JSON encoding and decoding, including the exact wording of errors. Sample records
 * and one enum are declared first, then tied to JSON through Fields and Codec specialisations,
 * which the encode and decode templates select at compile time. The tests share no objects. Within
 * a test, though, some targets are decoded into repeatedly, and later expectations rely on what
 * earlier calls left in them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace json = tolvane::base::json;

// Records as the console's subsystems declare them: in their own namespace,
// described at global scope.
namespace jsontest {

struct Item {
  std::string name;
  int64_t size = 0;
};

// Raw payloads let a reply carry JSON that was encoded elsewhere, nested as it stands instead of
// quoted as a string.
struct APIResponse {
  bool success = false;
  std::string message;
  json::Raw data;
  std::string error;
  std::string code;
  json::Raw details;
};

enum class Mode { off, on };

// Its members reach the bool, integer, double, string, optional, list, map, record, Raw, Value and
// codec branches of the read and write templates. Error texts derive the record's name from the
// type, so renaming this struct changes the messages expected in TypeErrors.
struct Everything {
  bool flag = false;
  int count = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::string text;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<std::vector<int>> ids;
  std::map<std::string, int> counts;
  Item item;
  std::vector<Item> items;
  json::Raw raw;
  json::Value extra;
  Mode mode = Mode::off;
};

// The same members, each left out when empty.
struct Sparse : Everything {};

// Two members whose names differ only in case.
struct Pair {
  std::string lower;
  std::string upper;
};

}  // namespace jsontest

using jsontest::APIResponse;
using jsontest::Everything;
using jsontest::Item;
using jsontest::Mode;
using jsontest::Pair;
using jsontest::Sparse;

template <>
struct json::Fields<Item> {
  static constexpr auto list = std::make_tuple(field("name", &Item::name), field("size", &Item::size));
};

template <>
struct json::Fields<APIResponse> {
  static constexpr auto list = std::make_tuple(
      json::field("success", &APIResponse::success), json::field("message", &APIResponse::message),
      json::field("data", &APIResponse::data, json::omitEmpty),
      json::field("error", &APIResponse::error, json::omitEmpty),
      json::field("code", &APIResponse::code, json::omitEmpty),
      json::field("details", &APIResponse::details, json::omitEmpty));
};

// A value with its own JSON form: a string, empty when off.
template <>
struct json::Codec<Mode> {
  static void write(Writer& w, Mode m) { w.string(m == Mode::on ? "on" : "off"); }
  static Result<> read(const Value& v, Mode& m, ReadContext& ctx) {
    auto s = v.asString();
    if (!s) return tolvane::base::fail(ctx.mismatch(v, "Mode"));
    // This text is passed on as it is, without the record and member that ctx.mismatch adds:
    // {"mode":"dim"} yields just "unknown mode dim".
    if (*s != "on" && *s != "off") return tolvane::base::fail("unknown mode " + std::string(*s));
    // Assigned after both checks, so a refused value leaves the target as it was.
    m = *s == "on" ? Mode::on : Mode::off;
    return {};
  }
  // Types with a codec count as non-empty by default, so without this function omitEmpty would
  // have no effect on a Mode.
  static bool isEmpty(Mode m) { return m == Mode::off; }
};

template <>
struct json::Fields<Everything> {
  static constexpr auto list = std::make_tuple(
      field("flag", &Everything::flag), field("count", &Everything::count), field("big", &Everything::big),
      field("ratio", &Everything::ratio), field("text", &Everything::text), field("note", &Everything::note),
      field("tags", &Everything::tags), field("ids", &Everything::ids), field("counts", &Everything::counts),
      field("item", &Everything::item), field("items", &Everything::items), field("raw", &Everything::raw),
      field("extra", &Everything::extra), field("mode", &Everything::mode));
};

template <>
struct json::Fields<Sparse> {
  // &Sparse::flag has type bool Everything::*, since the member is inherited. It still applies to
  // a Sparse because writeMember deduces the record type and the field's class separately.
  static constexpr auto list = std::make_tuple(
      field("flag", &Sparse::flag, omitEmpty), field("count", &Sparse::count, omitEmpty),
      field("big", &Sparse::big, omitEmpty), field("ratio", &Sparse::ratio, omitEmpty),
      field("text", &Sparse::text, omitEmpty), field("note", &Sparse::note, omitEmpty),
      field("tags", &Sparse::tags, omitEmpty), field("ids", &Sparse::ids, omitEmpty),
      field("counts", &Sparse::counts, omitEmpty), field("item", &Sparse::item, omitEmpty),
      field("items", &Sparse::items, omitEmpty), field("raw", &Sparse::raw, omitEmpty),
      field("extra", &Sparse::extra, omitEmpty), field("mode", &Sparse::mode, omitEmpty));
};

template <>
struct json::Fields<Pair> {
  // The names are equal ignoring case, so their order matters: a key such as "KEY", which matches
  // neither exactly, goes to the first, lower.
  static constexpr auto list = std::make_tuple(field("key", &Pair::lower), field("Key", &Pair::upper));
};

namespace tolvane::base::json {
namespace {

TEST(JsonRecordTest, WritesMembersInDeclaredOrder) {
  EXPECT_EQ(encode(Everything{}),
            R"({"flag":false,"count":0,"big":0,"ratio":0,"text":"","note":null,"tags":[],"ids":null,)"
            R"("counts":{},"item":{"name":"","size":0},"items":[],"raw":null,"extra":null,"mode":"off"})");

  // isEmpty returns false for a type described by Fields without looking inside, and Item's own
  // members are not marked omitEmpty, so both appear.
  EXPECT_EQ(encode(Sparse{}), R"({"item":{"name":"","size":0}})") << "a record is never empty";
  Sparse s;
  s.ids.emplace();  // present but empty differs from absent
  // isEmpty compares with == 0, which holds for negative zero, so ratio is left out.
  s.ratio = -0.0;   // zero all the same
  s.note = "";      // present: only nullopt is empty
  EXPECT_EQ(encode(s), R"({"note":"","ids":[],"item":{"name":"","size":0}})");

  Everything e;
  e.flag = true;
  e.count = -3;
  // This value needs all 64 bits; passing through a double would round it to 18446744073709551616.
  e.big = UINT64_MAX;
  e.ratio = 0.25;
  e.text = "<b>";
  e.note = "n";
  e.tags = {"x", "y"};
  e.ids = std::vector<int>{1, 2};
  // Expected output follows unsigned byte order: "B" is 0x42, "a" 0x61, "b" 0x62, and "é" starts
  // with 0xC3 in UTF-8, so it comes last even where char is signed.
  e.counts = {{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}};
  e.item = {"i", 1};
  e.items = {{"p", 2}, {"q", 3}};
  e.raw = Raw(R"({"pre":"encoded"})");
  e.extra = Value::object().set("z", 1).set("a", nullptr);
  e.mode = Mode::on;
  const std::string want =
      R"({"flag":true,"count":-3,"big":18446744073709551615,"ratio":0.25,"text":"\u003cb\u003e","note":"n",)"
      R"("tags":["x","y"],"ids":[1,2],"counts":{"B":3,"a":2,"b":1,"é":4},"item":{"name":"i","size":1},)"
      R"("items":[{"name":"p","size":2},{"name":"q","size":3}],"raw":{"pre":"encoded"},"extra":{"a":null,"z":1},)"
      R"("mode":"on"})";
  EXPECT_EQ(encode(e), want);
  EXPECT_EQ(encodeLine(e), want + "\n");

  // Everything written reads back to the same value.
  Everything back;
  // Refusing unknown members makes this also check that each written name, nested ones included,
  // is found again by its record.
  ASSERT_TRUE(decode(want, back, {.refuseUnknown = true}));
  EXPECT_EQ(encode(back), want);
}

TEST(JsonRecordTest, ReplyEnvelope) {
  APIResponse ok;
  ok.success = true;
  ok.data = Raw(encode(std::vector<Item>{{"a", 1}}));
  EXPECT_EQ(encodeLine(ok), "{\"success\":true,\"message\":\"\",\"data\":[{\"name\":\"a\",\"size\":1}]}\n");

  APIResponse failed;
  failed.error = "Invalid request body";
  failed.code = "GIT_BUSY";
  failed.details = Raw(encode(std::map<std::string, std::string>{{"path", "/x"}}));
  EXPECT_EQ(encode(failed),
            R"({"success":false,"message":"","error":"Invalid request body","code":"GIT_BUSY","details":{"path":"/x"}})");
}

TEST(JsonRecordTest, DecodingFillsTheExistingValue) {
  Everything e;
  e.text = "keep";
  e.count = 5;
  e.note = "old";
  e.tags = {"a", "b", "c"};
  e.counts = {{"a", 1}, {"b", 2}};
  e.item = {"kept", 9};
  e.items = {{"gone", 1}};
  e.raw = Raw("[1]");
  e.extra = Value(1);
  const char* in = R"({
    "COUNT": 7, "Text": null, "flag": null, "note": "new", "tags": ["x"], "counts": {"b": 3, "c": 4},
    "item": {"SIZE": 2}, "items": [{"size": 4}], "raw": {"b" : [1, 2 ], "a": "<"},
    "extra": {"y": [true], "x": 1.50}
  })";
  ASSERT_TRUE(decode(in, e));
  EXPECT_EQ(e.count, 7) << "members match ignoring case";
  EXPECT_EQ(e.text, "keep") << "null leaves a string unchanged";
  EXPECT_EQ(e.note, "new");
  EXPECT_EQ(e.tags, std::vector<std::string>{"x"}) << "a list is replaced";
  EXPECT_EQ(e.counts, (std::map<std::string, int>{{"a", 1}, {"b", 3}, {"c", 4}})) << "a map is merged";
  EXPECT_EQ(e.item.name, "kept");
  EXPECT_EQ(e.item.size, 2);
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0].name, "") << "list items start afresh";
  // The text is written anew from the parsed value, which drops the spaces and escapes "<", so Raw
  // does not keep the input's exact bytes.
  EXPECT_EQ(e.raw.text, R"({"b":[1,2],"a":"\u003c"})") << "compact, members in input order";
  // 1.50 keeps its trailing zero because a parsed number keeps its input text; the keys are
  // sorted, unlike those in Raw.
  EXPECT_EQ(encode(e.extra), R"({"x":1.50,"y":[true]})");

  // Map entries are replaced whole, not merged.
  std::map<std::string, Item> byName{{"a", {"n", 1}}};
  // A mapped value is built from scratch and then stored with insert_or_assign, so the earlier
  // name "n" is lost, whereas the record member above kept its name.
  ASSERT_TRUE(decode(R"({"a":{"size":2}})", byName));
  EXPECT_EQ(byName["a"].name, "");
  EXPECT_EQ(byName["a"].size, 2);

  // Null resets what can be absent and leaves the rest.
  ASSERT_TRUE(decode(
      R"({"count":null,"item":null,"note":null,"tags":null,"ids":null,"counts":null,"raw":null,"extra":null})", e));
  EXPECT_EQ(e.count, 7);
  EXPECT_EQ(e.item.name, "kept");
  EXPECT_FALSE(e.note.has_value());
  EXPECT_TRUE(e.tags.empty());
  EXPECT_FALSE(e.ids.has_value());
  EXPECT_TRUE(e.counts.empty());
  // Null is stored as the four characters null, so this Raw is no longer empty and omitEmpty would
  // not leave it out.
  EXPECT_EQ(e.raw.text, "null");
  EXPECT_TRUE(e.extra.isNull());

  // Absent and empty lists stay distinct.
  ASSERT_TRUE(decode(R"({"ids":[]})", e));
  ASSERT_TRUE(e.ids.has_value());
  EXPECT_TRUE(e.ids->empty());
  EXPECT_EQ(encode(e.ids), "[]");
}

TEST(JsonRecordTest, MemberMatching) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {R"({"key":"a"})", "a", ""},
      {R"({"Key":"a"})", "", "a"},             // the exact name wins
      {R"({"KEY":"a"})", "a", ""},             // else the first declared
      {R"({"key":"a","key":"b"})", "b", ""},   // the last duplicate wins
      {R"({"KEY":"a","kEy":"b"})", "b", ""},
      {R"({"key":"a","KEY":"b"})", "b", ""},   // in input order, whatever the case
  };
  for (const auto& c : cases) {
    // A fresh Pair per case, because decoding leaves absent members unchanged and a reused one
    // would carry over earlier values.
    Pair p;
    ASSERT_TRUE(decode(c.in, p)) << c.in;
    EXPECT_EQ(p.lower, c.lower) << c.in;
    EXPECT_EQ(p.upper, c.upper) << c.in;
  }
}

TEST(JsonRecordTest, UnknownMembers) {
  const std::string in = R"({"name":"a","Colour":"red","size":3})";
  Item lenient;
  ASSERT_TRUE(decode(in, lenient));
  EXPECT_EQ(lenient.size, 3);

  Item strict;
  auto r = decode(in, strict, {.refuseUnknown = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(json: unknown field "Colour")");

  Everything nested;
  r = decode(R"({"items":[{"name":"a","extra":1}]})", nested, {.refuseUnknown = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(json: unknown field "extra")");
  // nested can be reused: each decode creates its own ReadContext, so the earlier error does not
  // carry over. Map keys do not pass through matchMember.
  EXPECT_TRUE(decode(R"({"counts":{"anything":1}})", nested, {.refuseUnknown = true})) << "map keys are data";

  // After C++ unescaping the key reads a\"b\n, with JSON escapes. Parsing turns them into a quote
  // and a newline, and the message escapes them again.
  r = decode("{\"a\\\"b\\n\":1}", strict, {.refuseUnknown = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(json: unknown field "a\"b\n")");
}

TEST(JsonRecordTest, TypeErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The struct named is the innermost record, followed by the member path from the outermost: size
  // inside item gives Item.item.size. List elements and map entries add nothing to that path. A
  // list is reported as []string when the whole value is wrong and as string when an element is.
  // An optional reports its inner type, since the mismatch is found there. For an int, 1e3 and 1.0
  // are refused although their values are whole.
  const Case cases[] = {
      {R"({"count":"3"})", "json: cannot unmarshal string into struct field Everything.count of type int"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into struct field Everything.count of type int"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into struct field Everything.count of type int"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into struct field Everything.count of type int"},
      {R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into struct field Everything.count of type int"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into struct field Everything.big of type uint64"},
      {R"({"big":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into struct field Everything.big of type uint64"},
      {R"({"ratio":1e999})", "json: cannot unmarshal number 1e999 into struct field Everything.ratio of type float64"},
      {R"({"flag":1})", "json: cannot unmarshal number into struct field Everything.flag of type bool"},
      {R"({"text":true})", "json: cannot unmarshal bool into struct field Everything.text of type string"},
      {R"({"note":{}})", "json: cannot unmarshal object into struct field Everything.note of type string"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into struct field Everything.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into struct field Everything.tags of type string"},
      {R"({"ids":{}})", "json: cannot unmarshal object into struct field Everything.ids of type []int"},
      {R"({"counts":[]})",
       "json: cannot unmarshal array into struct field Everything.counts of type map[string]int"},
      {R"({"counts":{"a":"x"}})", "json: cannot unmarshal string into struct field Everything.counts of type int"},
      {R"({"item":[]})", "json: cannot unmarshal array into struct field Everything.item of type Item"},
      {R"({"item":{"size":"x"}})", "json: cannot unmarshal string into struct field Item.item.size of type int64"},
      {R"({"items":[{"name":"a"},{"size":true}]})",
       "json: cannot unmarshal bool into struct field Item.items.size of type int64"},
      {R"({"mode":2})", "json: cannot unmarshal number into struct field Everything.mode of type Mode"},
      {R"({"mode":"dim"})", "unknown mode dim"},
      {R"([])", "json: cannot unmarshal array into value of type Everything"},
      // The first error is the one reported.
      {R"({"count":"x","flag":"y"})", "json: cannot unmarshal string into struct field Everything.count of type int"},
  };
  for (const auto& c : cases) {
    Everything e;
    auto r = decode(c.in, e);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }

  int n = 0;
  EXPECT_EQ(decode(R"("1")", n).error().message(), "json: cannot unmarshal string into value of type int");
  std::vector<Item> list;
  EXPECT_EQ(decode(R"({})", list).error().message(), "json: cannot unmarshal object into value of type []Item");
  // A syntax error comes from parse, before the readers run, so list is not touched.
  EXPECT_EQ(decode("x", list).error().message(), "invalid character 'x' looking for beginning of value");

  // After a type error the rest of the input is still read.
  Everything e;
  ASSERT_FALSE(decode(R"({"count":"x","text":"after","items":[{"size":"bad"},{"size":2}]})", e));
  EXPECT_EQ(e.text, "after");
  // The element whose size was refused is still appended, with size 0, so the good one sits at
  // index 1. ASSERT guards that access.
  ASSERT_EQ(e.items.size(), 2u);
  EXPECT_EQ(e.items[1].size, 2);
}

TEST(JsonRecordTest, IntegerLimits) {
  struct Limits {
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
  } l;
  Value v = *parse(R"({"i8":-128,"u8":255,"i64":-9223372036854775808,"u64":18446744073709551615})");
  // One context serves the four reads, so the single result below reports a failure in any of
  // them.
  ReadContext ctx;
  readInto(*v.find("i8"), l.i8, ctx);
  readInto(*v.find("u8"), l.u8, ctx);
  readInto(*v.find("i64"), l.i64, ctx);
  readInto(*v.find("u64"), l.u64, ctx);
  ASSERT_TRUE(std::move(ctx).result());
  EXPECT_EQ(l.i8, -128);
  EXPECT_EQ(l.u8, 255);
  EXPECT_EQ(l.i64, INT64_MIN);
  EXPECT_EQ(l.u64, UINT64_MAX);

  uint8_t small = 7;
  EXPECT_EQ(decode("256", small).error().message(), "json: cannot unmarshal number 256 into value of type uint8");
  // -0 is refused for an unsigned target although its value is zero; the signed read below accepts
  // it.
  EXPECT_EQ(decode("-0", small).error().message(), "json: cannot unmarshal number -0 into value of type uint8");
  EXPECT_EQ(small, 7) << "a refused number leaves the target unchanged";
  int64_t big = 0;
  EXPECT_FALSE(decode("9223372036854775808", big));
  ASSERT_TRUE(decode("-0", big));
  EXPECT_EQ(big, 0);
}

TEST(JsonRecordTest, FirstValueOnly) {
  Item item;
  // Parsing stops after the closing brace, so the trailing text, which is not JSON, causes no
  // error.
  ASSERT_TRUE(decodeFirst(R"({"name":"a"} and then anything {)", item));
  EXPECT_EQ(item.name, "a");
  auto whole = decode(R"({"name":"a"} and then anything {)", item);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "invalid character 'a' after top-level value");

  auto empty = decodeFirst("", item);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF");
  // The error kind lets a caller recognise empty input without comparing message text.
  EXPECT_TRUE(empty.error().isOrWraps(errEOF));
  EXPECT_EQ(decode(" ", item).error().message(), "unexpected end of JSON input");

  Value v;
  // For a Value target the parsed value is moved in directly, with no ReadContext; the second
  // array is ignored.
  ASSERT_TRUE(decodeFirst(R"([1,{"b":2}]   [2])", v));
  EXPECT_EQ(encode(v), R"([1,{"b":2}])");
}

}  // namespace
}  // namespace tolvane::base::json
