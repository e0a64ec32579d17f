// A parsed JSON document, and the parsers that produce one.
//
// `Value` keeps what a typed reader needs to be exact: numbers keep their
// text (so 64-bit integers survive), objects keep their members in input
// order, duplicates included. It is also the builder for replies whose
// shape is not a record.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvane::base::json {

// Objects nested deeper than this (arrays and objects counted together) are
// refused by the parsers, so hostile input cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 10000;

class Value {
 public:
  enum class Type : uint8_t { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  // null.
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : data_(Number{integerText(v)}) {}
  // A non-finite double has no JSON form and becomes null.
  Value(double v);
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}

  // Copying and destruction work without recursion, so a document nested
  // as deeply as the parsers allow is safe on any thread's stack.
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  // An empty array or object, to fill with `push` or `set`.
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool isNull() const noexcept { return type() == Type::null; }
  bool isBool() const noexcept { return type() == Type::boolean; }
  bool isNumber() const noexcept { return type() == Type::number; }
  bool isString() const noexcept { return type() == Type::string; }
  bool isArray() const noexcept { return type() == Type::array; }
  bool isObject() const noexcept { return type() == Type::object; }
  // The JSON type's name as error texts give it: "null", "bool", "number",
  // "string", "array", "object".
  std::string_view typeName() const noexcept;

  // Each accessor is empty when the value is of another type.
  std::optional<bool> asBool() const noexcept;
  // Exact integers only: empty for a fraction or an exponent ("1.5", "1e3",
  // "1.0") and for numbers outside the type's range; asUint64 also refuses a
  // minus sign ("-0").
  std::optional<int64_t> asInt64() const noexcept;
  std::optional<uint64_t> asUint64() const noexcept;
  // The nearest double; empty when the magnitude is beyond the double range
  // (numbers too small to represent read as zero).
  std::optional<double> asDouble() const noexcept;
  // The number exactly as written in the input (empty for non-numbers).
  std::string_view numberText() const noexcept;
  std::optional<std::string_view> asString() const noexcept;

  // Items of an array, members of an object (input order); empty otherwise.
  const Array& items() const noexcept;
  const Object& members() const noexcept;
  // Items of an array or members of an object; 0 for anything else.
  size_t size() const noexcept;

  // The value of the member named exactly `key` (the last one when the key
  // occurs more than once), or nullptr (also for non-objects).
  const Value* find(std::string_view key) const noexcept;
  // As `find`, falling back to an ASCII case-insensitive match (again the
  // last one) when no member has exactly that name.
  const Value* findFold(std::string_view key) const noexcept;

  // Builders. `set` replaces the member of that name or appends a new one;
  // `push` appends an item. A null value first becomes an empty object or
  // array; any other type is a programming fault (std::logic_error).
  Value& set(std::string key, Value v) &;
  Value&& set(std::string key, Value v) && { return std::move(set(std::move(key), std::move(v))); }
  Value& push(Value v) &;
  Value&& push(Value v) && { return std::move(push(std::move(v))); }

 private:
  friend class Parser;
  struct Number {
    std::string text;
  };
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Object o) : data_(std::move(o)) {}
  explicit Value(Number n) : data_(std::move(n)) {}
  bool hasNestedContainer() const noexcept;
  void moveOutNestedContainers(std::vector<Value>& into) noexcept;
  template <class T>
  static std::string integerText(T v) {
    if constexpr (std::is_signed_v<T>) {
      return std::to_string(static_cast<long long>(v));
    } else {
      return std::to_string(static_cast<unsigned long long>(v));
    }
  }

  // The alternatives' order is that of `Type`.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

// Parses exactly one JSON value; white space may surround it, anything else
// after it is an error. Errors use the texts of the console's clients:
// "unexpected end of JSON input" for empty or cut-off input,
// "invalid character 'x' looking for beginning of value" and similar for
// syntax errors. Invalid UTF-8 inside strings is replaced by U+FFFD.
Result<Value> parse(std::string_view text);

// Parses the first JSON value of `text` and ignores what follows it (the
// reading of a stream of concatenated values). Empty or all-white-space
// input fails with "EOF" (kind `errEOF`); input that ends inside a value
// with "unexpected EOF" (kind `errUnexpectedEOF`); syntax errors as `parse`.
// `consumed`, when given, receives the offset just past the value.
Result<Value> parseFirst(std::string_view text, size_t* consumed = nullptr);

}  // namespace tolvane::base::json
