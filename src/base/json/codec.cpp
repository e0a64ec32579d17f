/*
 * Turns parsed JSON values into typed fields, and value trees back into text. The scalar readers
 * share one contract: null leaves the target as it was, and a value that does not fit also leaves
 * it alone but saves an error in the ReadContext, so reading can go on. The first error saved is
 * the one the context returns at the end. Output goes through a single tree walk, with keys sorted
 * for writeValue and in document order for encodeInOrder.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/json/internal.h"
#include "base/json/json.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane::base::json {

// ---- ReadContext ---------------------------------------------------------------

Error ReadContext::unmarshalError(std::string_view what, std::string_view type) const {
  std::string m = "json: cannot unmarshal ";
  m.append(what);
  if (path_.empty()) {
    m.append(" into value of type ");
  } else {
    // The innermost record, then the member names from the top.
    m.append(" into struct field ");
    m.append(path_.back().record());
    // With members items and size on the path and Item as the innermost record, a string read as
    // int gives "json: cannot unmarshal string into struct field Item.items.size of type int".
    for (const Frame& f : path_) {
      m.push_back('.');
      m.append(f.member);
    }
    m.append(" of type ");
  }
  m.append(type);
  return Error(std::move(m));
}

Error ReadContext::mismatch(const Value& v, std::string_view type) const {
  return unmarshalError(v.typeName(), type);
}

// Puts the number's own text in the message, because the kind is right and the amount or form is
// what does not fit, as in "number 300" for a narrow integer.
Error ReadContext::numberMismatch(const Value& v, std::string_view type) const {
  std::string what = "number ";
  what.append(v.numberText());
  return unmarshalError(what, type);
}

void ReadContext::save(Error e) {
  if (!first_) first_.emplace(std::move(e));
}

// Moves the saved error out, hence callable only on a context that is being given up.
Result<> ReadContext::result() && {
  if (first_) return fail(std::move(*first_));
  return {};
}

namespace internal {

// ---- Texts -----------------------------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        // The byte read as a Latin-1 character that has no printable form.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// The result is a view into the argument and must not outlive its text. Input without the "T = "
// marker comes back whole.
std::string_view shortTypeName(std::string_view pretty) {
  // g++ spells it "... [with T = ns::Name; ...]" or "... [with T = ns::Name]".
  size_t start = pretty.find("T = ");
  if (start == std::string_view::npos) return pretty;
  start += 4;
  size_t end = start;
  // Counts open brackets, so a semicolon or square bracket inside template arguments does not end
  // the name.
  int depth = 0;
  for (; end < pretty.size(); ++end) {
    char c = pretty[end];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && (c == ';' || c == ']')) {
      break;
    }
  }
  std::string_view name = pretty.substr(start, end - start);
  // Looks for qualifiers only before the first angle bracket: ns::Box<ns::Item> becomes
  // Box<ns::Item>, where a search of the whole name would leave "Item>".
  size_t colons = name.substr(0, name.find('<')).rfind("::");
  if (colons != std::string_view::npos) name.remove_prefix(colons + 2);
  return name;
}

// ---- Value output ------------------------------------------------------------------

namespace {

// Writes a Value tree with an explicit stack (documents may be nested as
// deeply as the parsers allow). `sorted` writes objects as a map would:
// keys ascending, of equal keys the last one.
void writeTree(Writer& w, const Value& root, bool sorted) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    // Points into the tree, which must therefore stay unchanged during the walk.
    std::vector<const Value::Member*> order;  // objects that needed sorting
    bool reordered = false;
  };
  std::vector<Frame> stack;
  // Writes a scalar whole. For an array or object it writes just the opening and pushes a frame;
  // the loop below writes the contents and the end.
  auto start = [&](const Value& v) {
    switch (v.type()) {
      case Value::Type::null:
        w.null();
        return;
      case Value::Type::boolean:
        w.boolean(*v.asBool());
        return;
      case Value::Type::number:
        w.raw(v.numberText());
        return;
      case Value::Type::string:
        w.string(*v.asString());
        return;
      case Value::Type::array:
        w.beginArray();
        stack.push_back(Frame{&v});
        return;
      case Value::Type::object:
        break;
    }
    w.beginObject();
    Frame f{&v};
    const Value::Object& members = v.members();
    bool ascending = true;
    // The comparison is strict, so equal neighbours count as out of order and objects with
    // repeated keys take the sorting path too.
    for (size_t i = 1; i < members.size() && ascending; ++i) ascending = members[i - 1].first < members[i].first;
    if (sorted && !ascending) {
      f.reordered = true;
      std::vector<const Value::Member*> all;
      all.reserve(members.size());
      for (const auto& m : members) all.push_back(&m);
      // Must be stable, so that the last of a run of equal keys is also the last in the document:
      // {"b":1,"a":2,"a":3} is written as {"a":3,"b":1}.
      std::stable_sort(all.begin(), all.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      for (size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size() && all[i + 1]->first == all[i]->first) continue;
        f.order.push_back(all[i]);
      }
    }
    stack.push_back(std::move(f));
  };

  start(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->isArray()) {
      const Value::Array& items = f.v->items();
      if (f.next == items.size()) {
        w.endArray();
        stack.pop_back();
        continue;
      }
      start(items[f.next++]);  // may grow the stack: f is not used after this
    } else {
      const Value::Object& members = f.v->members();
      size_t count = f.reordered ? f.order.size() : members.size();
      if (f.next == count) {
        w.endObject();
        stack.pop_back();
        continue;
      }
      const Value::Member& m = f.reordered ? *f.order[f.next] : members[f.next];
      // Moves on before start can grow the stack and invalidate f. m refers to the tree, not to
      // the frame, so it stays valid.
      ++f.next;
      w.key(m.first);
      start(m.second);
    }
  }
}

}  // namespace

void writeValue(Writer& w, const Value& v) { writeTree(w, v, true); }

// Unlike writeValue, this also keeps repeated keys.
std::string encodeInOrder(const Value& v) {
  std::string out;
  Writer w(out);
  writeTree(w, v, false);
  return out;
}

// ---- Scalar readers ------------------------------------------------------------------

void readBool(const Value& v, bool& out, ReadContext& ctx) {
  if (v.isNull()) return;
  if (auto b = v.asBool()) {
    out = *b;
  } else {
    ctx.save(ctx.mismatch(v, "bool"));
  }
}

void readSigned(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view type,
                ReadContext& ctx) {
  if (v.isNull()) return;
  if (!v.isNumber()) {
    ctx.save(ctx.mismatch(v, type));
    return;
  }
  auto x = v.asInt64();
  // x is empty when the number cannot be given as an int64; otherwise the caller's bounds decide,
  // so 300 with a max of 127 is refused.
  if (!x || *x < min || *x > max) {
    ctx.save(ctx.numberMismatch(v, type));
    return;
  }
  out = *x;
}

void readUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view type, ReadContext& ctx) {
  if (v.isNull()) return;
  if (!v.isNumber()) {
    ctx.save(ctx.mismatch(v, type));
    return;
  }
  auto x = v.asUint64();
  if (!x || *x > max) {
    ctx.save(ctx.numberMismatch(v, type));
    return;
  }
  out = *x;
}

void readDouble(const Value& v, double& out, ReadContext& ctx) {
  if (v.isNull()) return;
  if (!v.isNumber()) {
    ctx.save(ctx.mismatch(v, "float64"));
    return;
  }
  auto d = v.asDouble();
  if (!d) {
    ctx.save(ctx.numberMismatch(v, "float64"));
    return;
  }
  out = *d;
}

void readFloat(const Value& v, float& out, ReadContext& ctx) {
  if (v.isNull()) return;
  if (!v.isNumber()) {
    ctx.save(ctx.mismatch(v, "float32"));
    return;
  }
  // Half a unit in the last place above FLT_MAX rounds to infinity.
  constexpr double kLimit = 3.4028235677973366e38;
  auto d = v.asDouble();
  // Values from FLT_MAX up to this limit still round down to FLT_MAX and are accepted:
  // 3.4028235e38 lies slightly above FLT_MAX and is stored as FLT_MAX.
  if (!d || std::fabs(*d) >= kLimit) {
    ctx.save(ctx.numberMismatch(v, "float32"));
    return;
  }
  // The clamp comes before the cast because converting a double outside float's range is
  // undefined.
  out = static_cast<float>(std::clamp(*d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

void readString(const Value& v, std::string& out, ReadContext& ctx) {
  if (v.isNull()) return;
  if (auto s = v.asString()) {
    out.assign(*s);
  } else {
    ctx.save(ctx.mismatch(v, "string"));
  }
}

// An exact match anywhere beats an earlier one that differs in case: with the names ID and id, the
// key id gives 1 and Id gives 0. No match gives -1.
int matchMember(const std::string_view* names, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (text::equalFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Unknown members pass silently unless refuseUnknown is set; even then the error is only saved,
// and it counts only if no earlier one was.
void unknownMember(std::string_view key, ReadContext& ctx) {
  if (ctx.options().refuseUnknown) ctx.save(Error("json: unknown field " + text::quote(key)));
}

}  // namespace internal
}  // namespace tolvane::base::json
