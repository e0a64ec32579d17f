// The JSON writer behind every reply body and stored JSON column.
//
// Output is compact and byte-for-byte what the console's clients expect:
// strings escaped with HTML-safe escapes, invalid UTF-8 replaced, doubles in
// their shortest round-tripping form. Include "base/json/json.h" to write
// records, containers and other typed values through `Writer::value`.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolvane::base::json {

// Appends compact JSON to a caller-owned string. Commas between array items
// and object members are inserted by the writer; the caller is responsible
// for balancing begin/end calls and for calling `key` before each member
// value. No input makes it fail; it allocates only to grow `out`.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(&out) {}

  void null();
  void boolean(bool b);
  void number(int64_t v);
  void number(uint64_t v);
  // Shortest text that reads back as the same double: "1", "0.5", "1e+21",
  // "1e-7". NaN and infinities have no JSON form and are written as null.
  void number(double v);
  // The shortest text that reads back as the same float.
  void number(float v);
  // Other integer widths (int, unsigned, short, ...) without ambiguity.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t> && !std::same_as<T, uint64_t>)
  void number(T v) {
    if constexpr (std::is_signed_v<T>) {
      number(static_cast<int64_t>(v));
    } else {
      number(static_cast<uint64_t>(v));
    }
  }
  // A quoted string, escaped as the console's clients expect: `"` and `\`
  // escaped; \n \r \t as such; \b \f and other bytes below 0x20 as \u00XX
  // (lower-case hex); "<" ">" "&" as \u003c \u003e \u0026; U+2028 and
  // U+2029 as \u2028 \u2029; each byte that is not part of valid UTF-8 as
  // \ufffd. All other text, non-ASCII included, is copied unchanged.
  void string(std::string_view s);
  // Pre-encoded JSON, inserted as is (the caller vouches that it is one
  // valid JSON value). Empty text is written as null.
  void raw(std::string_view json);

  void beginObject();
  // The name of the next member; the member's value must follow.
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

  // Any value with a codec (records, containers, optionals, `Value`, `Raw`,
  // `Codec<T>` specialisations). Defined in "base/json/json.h".
  template <class T>
  void value(const T& v);

 private:
  void separate() {
    if (comma_) out_->push_back(',');
  }

  std::string* out_;
  bool comma_ = false;
};

}  // namespace tolvane::base::json
