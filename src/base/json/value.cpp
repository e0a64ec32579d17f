/*
 * Holds a JSON document as a tree of values and parses text into one. Scalars, arrays and objects
 * share one variant, data_, and numbers stay as text until an accessor converts them, so a failed
 * conversion shows up as an empty optional rather than at parse time. Copying, destruction and
 * parsing walk the tree with explicit work lists, which keeps stack use flat however deep the
 * nesting is. The parser fills the tree in place through a pointer to the next empty slot and, on
 * failure, returns an error in place of the partial tree. Object members stay in input order with
 * duplicates kept, and lookup settles which one counts.
 */
#include "base/json/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "base/json/internal.h"
#include "base/text/strings.h"

namespace tolvane::base::json {

// ---- Value -------------------------------------------------------------------

Value::Value(double v) {
  // JSON has no spelling for NaN or the infinities, so these leave data_ in its initial state
  // instead of storing a number.
  if (std::isfinite(v)) {
    std::string text;
    internal::appendFloat(text, v);
    data_ = Number{std::move(text)};
  }
}

Value::Value(const Value& other) {
  // Containers are created empty and filled from a work list of
  // (source, destination) pairs; destinations never move once created
  // because each container is sized before its children are queued.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* a = std::get_if<Array>(&src->data_)) {
      Array& copy = dst->data_.emplace<Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &copy[i]);
    } else if (const Object* o = std::get_if<Object>(&src->data_)) {
      Object& copy = dst->data_.emplace<Object>();
      // Members are appended while addresses of earlier ones are already in the work list. Without
      // the reserve, a reallocation would leave those destinations dangling.
      copy.reserve(o->size());
      for (const auto& [key, value] : *o) work.emplace_back(&value, &copy.emplace_back(key, Value()).second);
    } else {
      // Scalars, strings and null are copied directly, since they have no children and the
      // variant's own copy cannot recurse.
      dst->data_ = src->data_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The full copy is made before data_ is touched. An exception while copying leaves this value
    // as it was, and other may be a child of this value, which the assignment is about to destroy.
    Value copy(other);
    data_ = std::move(copy.data_);
  }
  return *this;
}

// Tells the destructor whether it needs a work list. size() is 0 for scalars and empty containers,
// so [1, "a", []] gives false and [[1]] gives true.
bool Value::hasNestedContainer() const noexcept {
  auto nested = [](const Value& v) { return v.size() != 0; };
  if (const Array* a = std::get_if<Array>(&data_)) {
    for (const Value& item : *a) {
      if (nested(item)) return true;
    }
  } else if (const Object* o = std::get_if<Object>(&data_)) {
    for (const auto& member : *o) {
      if (nested(member.second)) return true;
    }
  }
  return false;
}

// Detaches direct children alone; deeper levels travel inside them and are reached when the
// destructor calls this again on the detached value.
void Value::moveOutNestedContainers(std::vector<Value>& into) noexcept {
  auto take = [&into](Value& v) {
    if (v.size() != 0) into.push_back(std::move(v));
  };
  if (Array* a = std::get_if<Array>(&data_)) {
    for (Value& item : *a) take(item);
  } else if (Object* o = std::get_if<Object>(&data_)) {
    for (auto& member : *o) take(member.second);
  }
}

Value::~Value() {
  // Destroying children recursively would use stack in proportion to the
  // depth; instead non-empty child containers are detached onto a list and
  // each is taken apart in turn, so every destructor runs shallow.
  if (!hasNestedContainer()) return;
  std::vector<Value> pending;
  moveOutNestedContainers(pending);
  while (!pending.empty()) {
    // The value is moved out and popped before its children are pushed, because that push may
    // reallocate pending. For [[[1]]], pending first gets [[1]]; taking that apart adds [1], and v
    // is then destroyed with no filled child left, so its own destructor returns early.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.moveOutNestedContainers(pending);
  }
}

std::string_view Value::typeName() const noexcept {
  switch (type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "bool";
    case Type::number:
      return "number";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
  }
  return "null";
}

std::optional<bool> Value::asBool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

namespace {

template <class I>
std::optional<I> parseInteger(std::string_view t) {
  if (t.empty() || t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  I v{};
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// For a number that from_chars reports out of range: true when it is too
// large for a double, false when it is merely too small (which reads as 0).
bool beyondDoubleRange(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  long intDigits = 0;
  long firstSignificant = -1;  // index among all mantissa digits
  long index = 0;
  bool inFraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      inFraction = true;
      continue;
    }
    if (!inFraction) ++intDigits;
    if (firstSignificant < 0 && t[i] != '0') firstSignificant = index;
    ++index;
  }
  // All mantissa digits are zero, so the value is zero whatever the exponent says.
  if (firstSignificant < 0) return false;
  long exp = 0;
  if (i < t.size()) {
    ++i;
    bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    for (; i < t.size(); ++i) {
      // Digits stop counting once exp reaches 1,000,000. It therefore stays below 10,000,000 and
      // cannot overflow, while the loop still runs to the end of the text.
      if (exp < 1'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (negative) exp = -exp;
  }
  // This is the power of ten of the first significant digit. "1e400" gives 1 - 0 - 1 + 400 = 400,
  // too large; "0.001e-400" gives 1 - 3 - 1 - 400 = -403, too small. The sign is enough because
  // the caller already knows the number is out of range.
  return intDigits - firstSignificant - 1 + exp > 0;
}

}  // namespace

std::optional<int64_t> Value::asInt64() const noexcept {
  if (const Number* n = std::get_if<Number>(&data_)) return parseInteger<int64_t>(n->text);
  return std::nullopt;
}

std::optional<uint64_t> Value::asUint64() const noexcept {
  if (const Number* n = std::get_if<Number>(&data_)) return parseInteger<uint64_t>(n->text);
  return std::nullopt;
}

std::optional<double> Value::asDouble() const noexcept {
  const Number* n = std::get_if<Number>(&data_);
  if (n == nullptr) return std::nullopt;
  const std::string& t = n->text;
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars uses the same code for overflow and underflow, so the text itself has to decide.
  // "1e400" yields no value, while "-1e-400" yields -0.0 and keeps its sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (beyondDoubleRange(t)) return std::nullopt;
    return t[0] == '-' ? -0.0 : 0.0;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

// The view points into this value's own text, so it must not be used after the value is changed or
// destroyed. An empty view means the value is not a number.
std::string_view Value::numberText() const noexcept {
  if (const Number* n = std::get_if<Number>(&data_)) return n->text;
  return {};
}

std::optional<std::string_view> Value::asString() const noexcept {
  if (const std::string* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
  return std::nullopt;
}

// Other types yield one shared empty array, so callers can loop over the result without checking
// the type first.
const Value::Array& Value::items() const noexcept {
  static const Array empty;
  if (const Array* a = std::get_if<Array>(&data_)) return *a;
  return empty;
}

const Value::Object& Value::members() const noexcept {
  static const Object empty;
  if (const Object* o = std::get_if<Object>(&data_)) return *o;
  return empty;
}

size_t Value::size() const noexcept {
  if (const Array* a = std::get_if<Array>(&data_)) return a->size();
  if (const Object* o = std::get_if<Object>(&data_)) return o->size();
  return 0;
}

// Searches from the back so that the last duplicate wins: in {"a":1,"a":2} the key "a" finds 2.
// Returns null both for a missing key and for a value that is not an object.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = std::get_if<Object>(&data_);
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// An exact match beats a case-insensitive one wherever it stands. With {"name":1,"NAME":2}, "name"
// finds 1, while "Name" has no exact match and finds 2, the last that folds equal.
const Value* Value::findFold(std::string_view key) const noexcept {
  if (const Value* exact = find(key)) return exact;
  const Object* o = std::get_if<Object>(&data_);
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (text::equalFold(it->first, key)) return &it->second;
  }
  return nullptr;
}

// A null value turns into an object first, so a default-built value can be filled directly; other
// types that are not objects throw std::logic_error. The search is linear, and the returned
// reference allows chained calls.
Value& Value::set(std::string key, Value v) & {
  if (isNull()) data_ = Object{};
  Object* o = std::get_if<Object>(&data_);
  if (o == nullptr) throw std::logic_error("json::Value::set on a value that is not an object");
  for (auto& m : *o) {
    if (m.first == key) {
      m.second = std::move(v);
      return *this;
    }
  }
  o->emplace_back(std::move(key), std::move(v));
  return *this;
}

// Null becomes an array in the same way as in set(). Growth may reallocate, so pointers to earlier
// items do not survive a push.
Value& Value::push(Value v) & {
  if (isNull()) data_ = Array{};
  Array* a = std::get_if<Array>(&data_);
  if (a == nullptr) throw std::logic_error("json::Value::push on a value that is not an array");
  a->push_back(std::move(v));
  return *this;
}

// ---- Parser ------------------------------------------------------------------

// An iterative parser: open arrays and objects live on an explicit stack, so
// the nesting limit, not the thread's stack size, bounds hostile input.
class Parser {
 public:
  // Keeps pointers into text, whose bytes must outlive the parser. The grammar is the same in both
  // modes; stream changes how an early end is reported and lets run() ignore what follows the
  // first value.
  Parser(std::string_view text, bool stream)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), stream_(stream) {}

  Result<Value> run(size_t* consumed);

 private:
  bool atEnd() const { return p_ == end_; }
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  Error invalid(unsigned char c, std::string_view context) const {
    std::string m = "invalid character ";
    m += internal::quoteChar(c);
    m += ' ';
    m += context;
    return Error(std::move(m));
  }
  // Input ended between tokens, or inside a string.
  Error endOfInput() const {
    if (stream_) return Error(errUnexpectedEOF, "unexpected EOF");
    return Error("unexpected end of JSON input");
  }
  // Input ended inside a number, a literal or an escape. The whole-input
  // reader words this as if a space had followed, as its clients expect.
  Error endInside(std::string_view context) const {
    // For example, the whole input "tru" reports an invalid ' ' in literal true, expecting 'e',
    // while in stream mode it reports errUnexpectedEOF.
    if (stream_) return endOfInput();
    return invalid(' ', context);
  }

  Result<> string(std::string& out);
  Result<> escape(std::string& out);
  Result<> hex4(char32_t& out);
  Result<> number(std::string& out);
  Result<> literal(std::string_view word);
  Result<Value*> member(Value::Object& object);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool stream_;
};

Result<Value> Parser::run(size_t* consumed) {
  skipSpace();
  if (atEnd()) {
    // A stream with nothing but white space left gets its own error, so a caller reading value
    // after value can tell the end of the data from a truncated value.
    if (stream_) return fail(errEOF, "EOF");
    return fail(endOfInput());
  }
  Value root;
  // These pointers stay valid because the innermost open container is the one that grows, and by
  // then its earlier elements are complete and off this stack. Appending to an outer container
  // while a child is open would break that.
  std::vector<Value*> open;  // arrays and objects not yet closed
  Value* slot = &root;       // where the next value goes
  for (;;) {
    // Here p_ is at the first byte of a value.
    const unsigned char c = static_cast<unsigned char>(*p_);
    // True once slot points at a value still to be read; false means the value just handled is
    // complete.
    bool descended = false;
    switch (c) {
      case '{':
      case '[': {
        // Checked before the push, so at most kMaxDepth containers are open at once. With a limit
        // of 2, [[]] would pass and [[[]]] would fail at the third bracket.
        if (open.size() >= kMaxDepth) return fail(invalid(c, "exceeded max depth"));
        ++p_;
        *slot = c == '{' ? Value::object() : Value::array();
        open.push_back(slot);
        skipSpace();
        if (atEnd()) return fail(endOfInput());
        if (c == '{') {
          // An empty container is complete at once. It is popped with descended still false, so
          // the closing loop treats it like a scalar. The closing bracket is accepted here right
          // after the opening one, not after a comma.
          if (*p_ == '}') {
            ++p_;
            open.pop_back();
            break;
          }
          auto next = member(std::get<Value::Object>(slot->data_));
          if (!next) return fail(std::move(next.error()));
          slot = *next;
        } else {
          if (*p_ == ']') {
            ++p_;
            open.pop_back();
            break;
          }
          // The element is created before its value is read, and slot then points into the array.
          slot = &std::get<Value::Array>(slot->data_).emplace_back();
        }
        descended = true;
        break;
      }
      case '"': {
        std::string s;
        if (auto r = string(s); !r) return fail(std::move(r.error()));
        *slot = Value(std::move(s));
        break;
      }
      case 't':
        if (auto r = literal("true"); !r) return fail(std::move(r.error()));
        *slot = Value(true);
        break;
      case 'f':
        if (auto r = literal("false"); !r) return fail(std::move(r.error()));
        *slot = Value(false);
        break;
      case 'n':
        if (auto r = literal("null"); !r) return fail(std::move(r.error()));
        *slot = Value();
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return fail(invalid(c, "looking for beginning of value"));
        std::string text;
        if (auto r = number(text); !r) return fail(std::move(r.error()));
        *slot = Value(Value::Number{std::move(text)});
      }
    }
    if (!descended) {
      // A value is complete: close what ends here and find the next slot.
      while (!open.empty() && !descended) {
        skipSpace();
        if (atEnd()) return fail(endOfInput());
        Value* top = open.back();
        const unsigned char d = static_cast<unsigned char>(*p_);
        if (auto* object = std::get_if<Value::Object>(&top->data_)) {
          if (d == ',') {
            ++p_;
            skipSpace();
            auto next = member(*object);
            if (!next) return fail(std::move(next.error()));
            slot = *next;
            descended = true;
          } else if (d == '}') {
            ++p_;
            open.pop_back();
          } else {
            return fail(invalid(d, "after object key:value pair"));
          }
        } else {
          auto& array = std::get<Value::Array>(top->data_);
          if (d == ',') {
            ++p_;
            // After a comma a value must follow. In "[1,]" the next round meets ']' where a value
            // should start and fails there.
            slot = &array.emplace_back();
            descended = true;
          } else if (d == ']') {
            ++p_;
            open.pop_back();
          } else {
            return fail(invalid(d, "after array element"));
          }
        }
      }
      // The stack is empty, so root is complete. One closing byte may end a value whose parent
      // ends next, as in "]]", which is why the loop above keeps going.
      if (!descended) break;
    }
    skipSpace();
    if (atEnd()) return fail(endOfInput());
  }
  // Counts leading white space but not trailing: for " 12 34" it is 3, the offset from which the
  // next value can be read.
  if (consumed != nullptr) *consumed = static_cast<size_t>(p_ - begin_);
  if (!stream_) {
    skipSpace();
    if (!atEnd()) return fail(invalid(static_cast<unsigned char>(*p_), "after top-level value"));
  }
  return root;
}

// Reads `"key" :` and appends the member whose value comes next.
Result<Value*> Parser::member(Value::Object& object) {
  if (atEnd()) return fail(endOfInput());
  if (*p_ != '"') return fail(invalid(static_cast<unsigned char>(*p_), "looking for beginning of object key string"));
  std::string key;
  if (auto r = string(key); !r) return fail(std::move(r.error()));
  skipSpace();
  if (atEnd()) return fail(endOfInput());
  if (*p_ != ':') return fail(invalid(static_cast<unsigned char>(*p_), "after object key"));
  ++p_;
  skipSpace();
  if (atEnd()) return fail(endOfInput());
  // Built in place: moving a fresh Value into the pair trips g++ 12's
  // uninitialised-variant false positive.
  auto& member = object.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                                     std::forward_as_tuple());
  return &member.second;
}

Result<> Parser::string(std::string& out) {
  ++p_;  // the opening quote
  // run marks the start of bytes not yet copied. Plain text is appended in one piece when a quote,
  // an escape or a bad byte ends it, and run must be reset after the latter two or bytes would be
  // copied twice.
  const char* run = p_;
  for (;;) {
    if (atEnd()) return fail(endOfInput());
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, p_);
      ++p_;
      return {};
    }
    if (c == '\\') {
      out.append(run, p_);
      ++p_;
      if (auto r = escape(out); !r) return r;
      run = p_;
      continue;
    }
    if (c < 0x20) return fail(invalid(c, "in string literal"));
    if (c < 0x80) {
      ++p_;
      continue;
    }
    // A length of 0 means no valid sequence starts here. Otherwise the whole sequence is skipped
    // and stays in the pending run.
    size_t len = internal::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                              static_cast<size_t>(end_ - p_));
    if (len != 0) {
      p_ += len;
      continue;
    }
    out.append(run, p_);
    out.append("\xEF\xBF\xBD");  // U+FFFD for each byte that is not UTF-8
    ++p_;
    run = p_;
  }
}

// After a backslash.
Result<> Parser::escape(std::string& out) {
  if (atEnd()) return fail(endInside("in string escape code"));
  const unsigned char c = static_cast<unsigned char>(*p_++);
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(static_cast<char>(c));
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return fail(invalid(c, "in string escape code"));
  }
  char32_t r = 0;
  if (auto h = hex4(r); !h) return h;
  if (r >= 0xD800 && r < 0xE000) {
    // A surrogate counts only as the first half of a pair written as two
    // escapes; anything else becomes U+FFFD and what follows is read anew.
    char32_t low = 0;
    bool paired = false;
    // Six bytes are a backslash, the u and four digits. With fewer left, string() reads the
    // remainder and reports the early end.
    if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const char* save = p_;
      p_ += 2;
      if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
        paired = true;
      } else {
        p_ = save;
      }
    }
    r = paired ? 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
  }
  internal::appendUtf8(out, r);
  return {};
}

Result<> Parser::hex4(char32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd()) return fail(endInside("in \\u hexadecimal character escape"));
    const unsigned char c = static_cast<unsigned char>(*p_);
    const int d = text::hexDigitValue(static_cast<char>(c));
    if (d < 0) return fail(invalid(c, "in \\u hexadecimal character escape"));
    out = out * 16 + static_cast<char32_t>(d);
    ++p_;
  }
  return {};
}

// Checks the grammar and copies the text without converting it. run() calls this with p_ at a
// minus sign or a digit, so the first read needs no end check.
Result<> Parser::number(std::string& out) {
  auto digit = [this] { return !atEnd() && *p_ >= '0' && *p_ <= '9'; };
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (atEnd()) return fail(endInside("in numeric literal"));
    if (!digit()) return fail(invalid(static_cast<unsigned char>(*p_), "in numeric literal"));
  }
  // A leading zero stands alone. In "[012]" the number ends after 0 and run() then rejects the 1
  // as a character after an array element.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (!atEnd() && *p_ == '.') {
    ++p_;
    if (atEnd()) return fail(endInside("after decimal point in numeric literal"));
    if (!digit()) return fail(invalid(static_cast<unsigned char>(*p_), "after decimal point in numeric literal"));
    while (digit()) ++p_;
  }
  if (!atEnd() && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (!atEnd() && (*p_ == '+' || *p_ == '-')) ++p_;
    if (atEnd()) return fail(endInside("in exponent of numeric literal"));
    if (!digit()) return fail(invalid(static_cast<unsigned char>(*p_), "in exponent of numeric literal"));
    while (digit()) ++p_;
  }
  // The spelling is kept, so integers too large for a double lose no digits and "1.0" stays
  // distinct from "1".
  out.assign(start, p_);
  return {};
}

// p_ is at the literal's first letter, already matched.
Result<> Parser::literal(std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (p_ + i == end_ || p_[i] != word[i]) {
      std::string context = "in literal ";
      context.append(word).append(" (expecting '").append(1, word[i]).append("')");
      if (p_ + i == end_) {
        p_ += i;
        return fail(endInside(context));
      }
      return fail(invalid(static_cast<unsigned char>(p_[i]), context));
    }
  }
  // What follows the word is left to run(): in "[nullx]" the x is reported after the array
  // element.
  p_ += word.size();
  return {};
}

Result<Value> parse(std::string_view text) { return Parser(text, false).run(nullptr); }

// Reads one value and leaves the rest of the text unread. consumed may be null and is not written
// when parsing fails.
Result<Value> parseFirst(std::string_view text, size_t* consumed) {
  return Parser(text, true).run(consumed);
}

}  // namespace tolvane::base::json
