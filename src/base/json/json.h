// Typed JSON: records described once, written and read through that one
// description, plus the codecs for the standard types the console uses.
//
// A record lists its members in a `Fields` specialisation, placed at global
// scope or in a namespace that encloses tolvane::base::json:
//
//   struct Item { std::string name; int64_t size = 0; std::optional<std::string> note; };
//   template <> struct tolvane::base::json::Fields<Item> {
//     static constexpr auto list = std::make_tuple(
//         json::field("name", &Item::name),
//         json::field("size", &Item::size, json::omitEmpty),
//         json::field("note", &Item::note));
//   };
//   std::string body = json::encodeLine(item);          // {"name":"a","note":null}\n
//   Result<> ok = json::decode(text, item, {.refuseUnknown = true});
//
// Writing: members in declared order; `omitEmpty` leaves out false, 0, "",
// empty lists and maps, nullopt, empty `Raw` and null `Value`; maps and
// `Value` objects with keys in ascending byte order. Reading fills an
// existing value: members absent from the input keep their values, input
// keys match member names exactly or else ignoring ASCII case, the last
// duplicate wins, and null leaves plain members (bool, numbers, strings,
// records) unchanged while it resets optionals, lists, maps, `Value`
// (to null) and `Raw` (to "null").
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace tolvane::base::json {

// Pre-encoded JSON text carried through unchanged (a stored JSON column, a
// reply's `data` built elsewhere). Empty means "not set" and is written as
// null; a Raw read from input holds that value's compact JSON text.
struct Raw {
  Raw() = default;
  explicit Raw(std::string json) : text(std::move(json)) {}
  bool empty() const noexcept { return text.empty(); }
  std::string text;
};

// ---- Record descriptions -----------------------------------------------------

// Specialise with `static constexpr auto list = std::make_tuple(field(...), ...)`.
template <class T>
struct Fields;

struct OmitEmpty {
  explicit constexpr OmitEmpty() = default;
};
// Marks a member to leave out of the output when it is empty.
inline constexpr OmitEmpty omitEmpty{};

// One member of a record: its JSON name and where it lives.
template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  bool omitEmpty;
};

template <class C, class M>
  requires std::is_object_v<M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, false};
}
template <class C, class M>
  requires std::is_object_v<M>
constexpr Field<C, M> field(std::string_view name, M C::*member, OmitEmpty) {
  return {name, member, true};
}

// ---- Custom codecs -----------------------------------------------------------

class ReadContext;

// Specialise for a type whose JSON form is not a record:
//   static void write(Writer&, const T&);
//   static Result<> read(const Value&, T&, ReadContext&);   (if it is read)
//   static bool isEmpty(const T&);                           (optional; for omitEmpty)
// A specialisation takes precedence over the built-in handling of T.
template <class T>
struct Codec;

struct DecodeOptions {
  // Refuse input members that the target record does not declare, with
  // `json: unknown field "name"` (the name as written in the input).
  bool refuseUnknown = false;
};

// The state of one decoding: its options, the member being read (for error
// texts) and the first error met. Decoding goes on after a type error so
// that the rest of the input still fills the target; the first error is the
// result.
class ReadContext {
 public:
  explicit ReadContext(const DecodeOptions& options = {}) noexcept : options_(options) {}

  const DecodeOptions& options() const noexcept { return options_; }

  // The error for a value of the wrong JSON type: "json: cannot unmarshal
  // string into struct field Record.member.inner of type int" while a
  // record member is being read, else "json: cannot unmarshal string into
  // value of type int". `type` names the target type.
  Error mismatch(const Value& v, std::string_view type) const;
  // As `mismatch`, for a number the target cannot hold: "number 1.5".
  Error numberMismatch(const Value& v, std::string_view type) const;

  // Records an error; only the first one is kept.
  void save(Error e);
  bool failed() const noexcept { return first_.has_value(); }
  // The outcome: the first saved error, or success.
  Result<> result() &&;

  // The record reader brackets each member with these so that errors name
  // it. `record` returns the record type's name (called on errors only).
  void enter(std::string_view (*record)(), std::string_view member) { path_.push_back({record, member}); }
  void leave() noexcept { path_.pop_back(); }

 private:
  Error unmarshalError(std::string_view what, std::string_view type) const;

  struct Frame {
    std::string_view (*record)();
    std::string_view member;
  };
  DecodeOptions options_;
  std::vector<Frame> path_;
  std::optional<Error> first_;
};

// ---- Internals used by the templates below -----------------------------------

namespace internal {

template <class T>
inline constexpr bool dependentFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasFields = requires { Fields<T>::list; };
template <class T>
concept CodecWrites = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };
template <class T>
concept CodecReads = requires(const Value& v, T& out, ReadContext& ctx) {
  { Codec<T>::read(v, out, ctx) } -> std::convertible_to<Result<>>;
};

// The unqualified name of a type from the compiler's function signature.
std::string_view shortTypeName(std::string_view prettyFunction);
template <class T>
std::string_view recordName() {
  return shortTypeName(__PRETTY_FUNCTION__);
}

template <class T>
constexpr std::string_view integerName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int" : "uint";
    default:
      return s ? "int64" : "uint64";
  }
}

// The target type as error texts name it, in the notation the console's
// clients know: "[]string", "map[string]int64", "*bool", "Record".
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(integerName<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Raw>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return std::string(recordName<T>());
  }
}

// Writes a Value with object keys sorted and duplicates collapsed to the
// last one (the output of a map); numbers keep their input text.
void writeValue(Writer& w, const Value& v);
// The compact JSON text of a Value with members in their stored order.
std::string encodeInOrder(const Value& v);

// Scalar readers: each leaves `out` unchanged for null and saves an error
// for a value of the wrong type or range.
void readBool(const Value& v, bool& out, ReadContext& ctx);
void readSigned(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view type,
                ReadContext& ctx);
void readUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view type, ReadContext& ctx);
void readDouble(const Value& v, double& out, ReadContext& ctx);
void readFloat(const Value& v, float& out, ReadContext& ctx);
void readString(const Value& v, std::string& out, ReadContext& ctx);
// The index of the member that an input key selects (the exact name first,
// else the first name equal ignoring ASCII case), or -1.
int matchMember(const std::string_view* names, size_t count, std::string_view key);
// An input key that selects no member: an error only when refused.
void unknownMember(std::string_view key, ReadContext& ctx);

template <class T>
void write(Writer& w, const T& v);
template <class T>
void read(const Value& v, T& out, ReadContext& ctx);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (requires { Codec<T>::isEmpty(v); }) {
    return Codec<T>::isEmpty(v);
  } else if constexpr (CodecWrites<T> || HasFields<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else {
    return v.empty();  // Raw, lists, maps
  }
}

template <class T, class C, class M>
void writeMember(Writer& w, const T& record, const Field<C, M>& f) {
  const M& m = record.*(f.member);
  if (f.omitEmpty && isEmpty(m)) return;
  w.key(f.name);
  write(w, m);
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (CodecWrites<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    w.number(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.raw(v.text);
  } else if constexpr (std::is_same_v<T, Value>) {
    writeValue(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    w.beginArray();
    for (const auto& e : v) write<E>(w, e);
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys by unsigned bytes, the order wanted.
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else if constexpr (HasFields<T>) {
    w.beginObject();
    std::apply([&](const auto&... f) { (writeMember(w, v, f), ...); }, Fields<T>::list);
    w.endObject();
  } else {
    static_assert(dependentFalse<T>, "no JSON form for this type: describe it with json::Fields or json::Codec");
  }
}

template <class T>
inline constexpr auto memberNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, Fields<T>::list);

template <class T, size_t... I>
void readMemberAt(size_t index, const Value& v, T& out, ReadContext& ctx, std::index_sequence<I...>) {
  (void)((index == I ? (read(v, out.*(std::get<I>(Fields<T>::list).member), ctx), true) : false) || ...);
}

template <class T>
void readRecord(const Value& v, T& out, ReadContext& ctx) {
  if (v.isNull()) return;
  if (!v.isObject()) {
    ctx.save(ctx.mismatch(v, recordName<T>()));
    return;
  }
  constexpr auto& names = memberNames<T>;
  for (const auto& [key, value] : v.members()) {
    int index = matchMember(names.data(), names.size(), key);
    if (index < 0) {
      unknownMember(key, ctx);
      continue;
    }
    ctx.enter(&recordName<T>, names[static_cast<size_t>(index)]);
    readMemberAt(static_cast<size_t>(index), value, out, ctx, std::make_index_sequence<names.size()>{});
    ctx.leave();
  }
}

template <class T>
void read(const Value& v, T& out, ReadContext& ctx) {
  if constexpr (CodecReads<T>) {
    if (auto r = Codec<T>::read(v, out, ctx); !r) ctx.save(std::move(r.error()));
  } else if constexpr (std::is_same_v<T, bool>) {
    readBool(v, out, ctx);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = out;
    readSigned(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integerName<T>(), ctx);
    out = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = out;
    readUnsigned(v, x, std::numeric_limits<T>::max(), integerName<T>(), ctx);
    out = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, double>) {
    readDouble(v, out, ctx);
  } else if constexpr (std::is_same_v<T, float>) {
    readFloat(v, out, ctx);
  } else if constexpr (std::is_same_v<T, std::string>) {
    readString(v, out, ctx);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = encodeInOrder(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return;
    }
    if (!out.has_value()) out.emplace();
    read(v, *out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (v.isNull()) {
      out.clear();
    } else if (!v.isArray()) {
      ctx.save(ctx.mismatch(v, typeName<T>()));
    } else {
      out.clear();
      out.reserve(v.size());
      for (const Value& item : v.items()) {
        typename T::value_type e{};
        read(item, e, ctx);
        out.push_back(std::move(e));
      }
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (v.isNull()) {
      out.clear();
    } else if (!v.isObject()) {
      ctx.save(ctx.mismatch(v, typeName<T>()));
    } else {
      // Merged into the existing map; each entry read is a fresh element.
      for (const auto& [key, item] : v.members()) {
        typename T::mapped_type e{};
        read(item, e, ctx);
        out.insert_or_assign(key, std::move(e));
      }
    }
  } else if constexpr (HasFields<T>) {
    readRecord(v, out, ctx);
  } else {
    static_assert(dependentFalse<T>, "this type cannot be read from JSON: describe it with json::Fields or json::Codec");
  }
}

}  // namespace internal

template <class T>
void Writer::value(const T& v) {
  internal::write(*this, v);
}

// ---- Entry points -------------------------------------------------------------

// Reads `v` into `out` as described above (a record, a container, a scalar
// or any type with a codec). Reads into a custom codec's members go through
// this too.
template <class T>
void readInto(const Value& v, T& out, ReadContext& ctx) {
  internal::read(v, out, ctx);
}

// The compact JSON text of `v`. Never throws: non-finite doubles are null.
template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// `encode` plus one "\n": the form of every HTTP reply body.
template <class T>
std::string encodeLine(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  out.push_back('\n');
  return out;
}

// Fills `out` from a parsed value. On a type error the rest of the input is
// still read; the first error is returned.
template <class T>
Result<> decodeValue(const Value& v, T& out, const DecodeOptions& options = {}) {
  ReadContext ctx(options);
  internal::read(v, out, ctx);
  return std::move(ctx).result();
}

// `parse` (exactly one value) then `decodeValue`.
template <class T>
Result<> decode(std::string_view text, T& out, const DecodeOptions& options = {}) {
  auto v = parse(text);
  if (!v) return fail(std::move(v.error()));
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(*v);
    return {};
  } else {
    return decodeValue(*v, out, options);
  }
}

// `parseFirst` (the first value; what follows is not examined) then
// `decodeValue`. Empty input fails with "EOF" (kind `errEOF`).
template <class T>
Result<> decodeFirst(std::string_view text, T& out, const DecodeOptions& options = {}) {
  auto v = parseFirst(text);
  if (!v) return fail(std::move(v.error()));
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(*v);
    return {};
  } else {
    return decodeValue(*v, out, options);
  }
}

}  // namespace tolvane::base::json
