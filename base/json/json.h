// JSON: one module for every document the system reads or writes.
//
//  - Parse() reads bytes under a caller-given size cap into a json::Value that keeps member order,
//    duplicate keys and the raw text of numbers.
//  - UniqueKeys() is the duplicate-key check every strict reader runs: exactly one value, and no
//    object at any depth with two keys equal under simple case folding.
//  - Records declare their fields once, in a json::Table used both to read (strictly or leniently)
//    and to write them.
//  - The writer is compact, keeps the table's member order, writes integers exactly and escapes
//    `<`, `>` and `&` as \u003c, \u003e and \u0026.
//
// Nothing here throws: every fault is a base::Error.
//
// A record with its field table, read strictly and written back:
//
//   struct Selection {
//     std::string mode;
//     std::string country_code;
//   };
//   inline const json::Table<Selection>& JsonFields(json::Tag<Selection>) {
//     static const json::Table<Selection> table{
//         json::Field("mode", &Selection::mode),
//         json::Field("country_code", &Selection::country_code, json::kOmitEmpty),
//     };
//     return table;
//   }
//
//   struct Request {
//     int64_t version = 0;
//     std::string command;
//     int64_t generation = 0;
//     std::optional<Selection> selection;
//   };
//   inline const json::Table<Request>& JsonFields(json::Tag<Request>) {
//     static const json::Table<Request> table{
//         json::Field("version", &Request::version),
//         json::Field("command", &Request::command),
//         json::Field("generation", &Request::generation, json::kOmitEmpty),
//         json::Field("selection", &Request::selection, json::kNullable | json::kOmitEmpty),
//     };
//     return table;
//   }
//
//   // Strict: one object, no unknown keys, no duplicate keys at any depth (the UniqueKeys check,
//   // made in the same pass: no need to call UniqueKeys first), types and integer ranges exact.
//   base::Result<Request> req = json::DecodeStrict<Request>(payload, 4096);
//   if (!req) return ErrCommandRejected;  // req.error() names the failing field, for diagnostics
//   // ...or let the decoder wrap its fault in the caller's value (base::Is finds it):
//   auto same = json::DecodeStrict<Request>(payload, 4096, {.error = ErrCommandRejected});
//
//   base::Result<std::string> text = json::Encode(*req);  // {"version":1,"command":"stop"}
//
// JsonFields is found by argument-dependent lookup: define it in the record's namespace (or as a
// hidden friend), right after the record and before any table that uses the record. Enumerations
// are closed sets of strings declared the same way with JsonEnum:
//
//   enum class Phase { kIdle, kProtected };
//   inline constexpr json::EnumText<Phase> kPhaseTexts[] = {{Phase::kIdle, "idle"},
//                                                           {Phase::kProtected, "protected"}};
//   inline std::span<const json::EnumText<Phase>> JsonEnum(json::Tag<Phase>) {
//     return kPhaseTexts;
//   }
//
// Field types supported out of the box: bool, every integer type, double and float, std::string,
// base::Secret, json::Value (any value, kept as parsed), records, enumerations, std::optional<X>
// and std::vector<X> of those. Other types specialise json::Codec<T> (see below) or use Accessor.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace quilo::json {

// Error values. Decoding faults are wrapped with the path of the field that failed
// ("json field selection.mode: wrong JSON type"); base::Is finds the value below.
inline const base::Error ErrTooLarge = base::Error::New("JSON document too large");
inline const base::Error ErrTooDeep = base::Error::New("JSON document nested too deeply");
inline const base::Error ErrSyntax = base::Error::New("malformed JSON");
inline const base::Error ErrDuplicateKey = base::Error::New("duplicate JSON key");
inline const base::Error ErrUnknownKey = base::Error::New("unknown JSON key");
inline const base::Error ErrMissing = base::Error::New("required JSON key missing");
inline const base::Error ErrNull = base::Error::New("JSON null not allowed");
inline const base::Error ErrType = base::Error::New("wrong JSON type");
inline const base::Error ErrNotInteger = base::Error::New("JSON number is not an integer");
inline const base::Error ErrRange = base::Error::New("JSON number out of range");
inline const base::Error ErrEnum = base::Error::New("JSON value not allowed");
inline const base::Error ErrNotEncodable = base::Error::New("value cannot be written as JSON");

// The deepest nesting Parse accepts by default (a 4 KiB frame of '[' is 4096 deep; no record of
// ours is nested more than a few levels). Values are destroyed, compared and written
// recursively, so parsed documents are bounded, and values built by hand should stay as shallow.
// UniqueKeys has no depth limit.
inline constexpr size_t kMaxDepth = 512;

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

// One JSON value. Objects are vectors of members: order and duplicates are kept as parsed.
// Numbers keep their text exactly as written (a parsed integer keeps its digits; "-0" reads as
// "0"), so nothing is rounded until a caller asks for a C++ number.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The constructors that build v_ are defined after Member: the variant's members must be
  // complete where its constructors are instantiated (clang insists).
  Value() = default;  // null
  Value(std::nullptr_t);
  Value(bool b);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array items);
  Value(Object members);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value MakeArray(std::initializer_list<Value> items = {});
  static Value MakeObject(std::initializer_list<Member> members = {});
  // A number from its JSON text, which must follow the JSON number grammar.
  static base::Result<Value> NumberFromText(std::string_view text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Each accessor answers a neutral value (false, "", empty) when the kind differs.
  bool AsBool() const;
  const std::string& AsString() const;
  std::string& MutableString();
  std::string_view NumberText() const;
  const Array& Items() const;
  Array& MutableItems();  // turns a non-array into an empty array first
  const Object& Members() const;
  Object& MutableMembers();  // turns a non-object into an empty object first

  // The integer a number denotes exactly: 1, 1.0, 1e2 and 100e-2 are integers, 1.5 and 1e-1 are
  // not (ErrNotInteger); out of the range of I gives ErrRange; not a number gives ErrType.
  template <std::integral I>
  base::Result<I> AsInteger() const;
  base::Result<int64_t> AsInt64() const { return AsInteger<int64_t>(); }
  base::Result<double> AsDouble() const;

  // The first member with exactly this key, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Appends a member (duplicates are possible: use Set to replace).
  Value& Add(std::string key, Value value);
  // Replaces the first member with exactly this key, or appends one.
  Value& Set(std::string_view key, Value value);
  // Appends an array element.
  Value& Push(Value value);

  // Deep equality; numbers compare by their text, objects member by member in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    std::string text;
  };
  explicit Value(Number n);
  template <std::integral I>
  static Number IntegerText(I i) {
    if constexpr (std::is_signed_v<I>)
      return Number{SignedText(i)};
    else
      return Number{UnsignedText(i)};
  }
  static std::string SignedText(int64_t i);
  static std::string UnsignedText(uint64_t u);

  // The index order matches Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;

  friend class Builder;  // the parser makes numbers from text it has already checked
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) inline Value::Value(I i)
    : v_(IntegerText(i)) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array items) : v_(std::move(items)) {}
inline Value::Value(Object members) : v_(std::move(members)) {}

struct ParseOptions {
  size_t max_bytes = 0;          // documents longer than this fail with ErrTooLarge
  size_t max_depth = kMaxDepth;  // deeper nesting fails with ErrTooDeep
  bool unique_keys = false;      // refuse keys equal under simple case folding in one object
  // The document may hold a secret: the reader's buffers and whatever the growing containers
  // leave behind are wiped before they are freed, and so is a document refused part-way. The
  // caller wipes the value it gets (json::Wipe, or FromValue with DecodeOptions::wipe).
  bool wipe = false;
};

// One JSON value surrounded by nothing but white space (space, tab, line feed, carriage return;
// a byte order mark is not white space). Strings must be valid UTF-8 and their escapes are
// resolved; a number a double cannot hold (1e400) is a syntax error. Error texts give the byte
// offset of the fault, never the input itself.
base::Result<Value> Parse(std::string_view bytes, const ParseOptions& options);
inline base::Result<Value> Parse(std::string_view bytes, size_t max_bytes) {
  return Parse(bytes, ParseOptions{.max_bytes = max_bytes});
}

// True only when bytes hold exactly one JSON value followed by nothing but white space, and no
// object at any depth (inside arrays too) has two keys equal under simple case folding, escapes
// resolved first. False on a duplicate, a syntax error and trailing data. Any nesting depth is
// walked without recursion, and the cost grows in step with the size of the text.
bool UniqueKeys(std::string_view bytes);

// Overwrites every string of value, keys included, and empties them (see base::Wipe).
void Wipe(Value& value);

// ---- Writer ----------------------------------------------------------------------------------

// Builds compact JSON text. Strings must be valid UTF-8 and doubles finite; the first fault is
// kept and Finish reports it instead of the text.
class Writer {
 public:
  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  void Number(std::string_view text);  // raw number text, checked against the grammar
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  void Write(const Value& value);

  void Fail(base::Error err);
  bool failed() const { return !err_.ok(); }
  // The text, or the first fault. The writer is empty afterwards.
  base::Result<std::string> Finish();

 private:
  void BeforeValue();
  std::string out_;
  base::Error err_;
  bool first_ = true;
  bool after_key_ = false;
};

// The compact text of a value.
base::Result<std::string> Write(const Value& value);

// ---- Records ---------------------------------------------------------------------------------

template <class T>
struct Tag {};

// How a field is read and written.
enum Flags : uint8_t {
  kRequired = 0,   // present and not null; always written
  kOptional = 1,   // may be absent; always written
  kNullable = 2,   // may be absent or null (null leaves the default, clears an optional)
  kOmitEmpty = 4,  // may be absent; not written when empty (0, false, "", [], nullopt)
};
constexpr Flags operator|(Flags a, Flags b) {
  return static_cast<Flags>(unsigned(a) | unsigned(b));
}

// Strict: the object holds no key outside the table and no two keys for one field. Lenient (for
// answers of outside services): unknown keys are ignored, a later key for a field wins and null
// counts as absent for fields that are not required. Everything else holds in both: keys match a
// field's name exactly or, when no name matches exactly, under simple case folding; required
// fields are present and not null; every value has its field's type.
enum class Mode : uint8_t { kStrict, kLenient };

template <class T>
struct EnumText {
  T value;
  std::string_view text;
};

// The customisation point for field types. A specialisation provides:
//   static base::Error Read(Value& v, T& out, Mode mode);  // may move from v; a null v is
//                                                          // ErrType unless T gives null a
//                                                          // meaning (optional, Value)
//   static void Write(const T& v, Writer& w);
//   static bool Empty(const T& v);                         // for kOmitEmpty
template <class T>
struct Codec;

template <class T>
concept Encodable = requires(Value& v, T& t, const T& ct, Writer& w, Mode m) {
  { Codec<T>::Read(v, t, m) } -> std::same_as<base::Error>;
  Codec<T>::Write(ct, w);
  { Codec<T>::Empty(ct) } -> std::same_as<bool>;
};

// One field of a record T. Made with Field or Accessor.
template <class T>
struct FieldDef {
  std::string name;
  Flags flags = kRequired;
  std::function<base::Error(Value&, T&, Mode)> read;
  std::function<void(const T&, Writer&)> write;
  std::function<bool(const T&)> empty;
};

// The fields of a record, in the order they are written.
template <class T>
class Table {
 public:
  Table(std::initializer_list<FieldDef<T>> fields) : fields_(fields) {
    names_.reserve(fields_.size());
    for (const auto& f : fields_) names_.push_back(f.name);
  }
  Table(const Table&) = delete;  // names_ points into fields_
  Table& operator=(const Table&) = delete;

  const std::vector<FieldDef<T>>& fields() const { return fields_; }
  std::span<const std::string_view> names() const { return names_; }

 private:
  std::vector<FieldDef<T>> fields_;
  std::vector<std::string_view> names_;
};

template <class T>
concept Record = requires {
  { JsonFields(Tag<T>{}) } -> std::convertible_to<const Table<T>&>;
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires {
  { JsonEnum(Tag<T>{}) } -> std::convertible_to<std::span<const EnumText<T>>>;
};

namespace detail {
// Field types whose codec reads null itself; for the others a null of a kNullable field leaves the
// default in place.
template <class T>
inline constexpr bool kTakesNull = false;
}  // namespace detail

// A field stored in a data member.
template <class T, Encodable M>
FieldDef<T> Field(std::string name, M T::*member, Flags flags = kRequired) {
  return FieldDef<T>{std::move(name), flags,
                     [member](Value& v, T& t, Mode m) -> base::Error {
                       if constexpr (!detail::kTakesNull<M>) {
                         if (v.is_null()) return {};
                       }
                       return Codec<M>::Read(v, t.*member, m);
                     },
                     [member](const T& t, Writer& w) { Codec<M>::Write(t.*member, w); },
                     [member](const T& t) { return Codec<M>::Empty(t.*member); }};
}

// A field reached through functions: get(const T&) returns the value to write; set(T&, V) stores
// a value read and may refuse it by returning an error.
template <class T, class Get, class Set>
FieldDef<T> Accessor(std::string name, Get get, Set set, Flags flags = kRequired) {
  using V = std::remove_cvref_t<std::invoke_result_t<Get, const T&>>;
  static_assert(Encodable<V>, "the accessor's value type needs a json::Codec");
  return FieldDef<T>{std::move(name), flags,
                     [set](Value& v, T& t, Mode m) -> base::Error {
                       if constexpr (!detail::kTakesNull<V>) {
                         if (v.is_null()) return {};
                       }
                       V value{};
                       if (base::Error err = Codec<V>::Read(v, value, m)) return err;
                       if constexpr (std::is_void_v<std::invoke_result_t<Set, T&, V&&>>) {
                         set(t, std::move(value));
                         return {};
                       } else {
                         return set(t, std::move(value));
                       }
                     },
                     [get](const T& t, Writer& w) { Codec<V>::Write(get(t), w); },
                     [get](const T& t) { return Codec<V>::Empty(get(t)); }};
}

struct DecodeOptions {
  // When set, every fault is returned as this value wrapped with the reason, so that callers
  // that answer with one value of their own get it directly (base::Is finds it).
  base::Error error;
  size_t max_depth = kMaxDepth;
  // The document may hold a secret: parsed as ParseOptions::wipe says, and what the record did
  // not take is wiped (json::Wipe) before it is freed, on success and failure alike.
  bool wipe = false;
};

namespace detail {

// The field path of a decoding fault, built while the fault travels outwards.
class PathFault : public base::ErrorDetail {
 public:
  PathFault(base::Error cause, std::string path)
      : cause_(std::move(cause)), path_(std::move(path)) {}
  std::string Text() const override;
  const base::Error& cause() const { return cause_; }
  const std::string& path() const { return path_; }

 private:
  base::Error cause_;
  std::string path_;
};

// err with segment (a field name, or "[i]") in front of its path.
base::Error AtPath(base::Error err, std::string_view segment);
// The error callers see: the cause wrapped with the path; then options.error wrapped around it.
base::Error Finish(base::Error err, const DecodeOptions& options);
// An unknown key, quoted safely (escaped and shortened).
base::Error UnknownKey(std::string_view key);

// Index of the field named key: exact match first (starting at hint, where the next key usually
// is), then simple case folding; -1 when none.
int MatchField(std::span<const std::string_view> names, std::string_view key, size_t hint);

// Exact integer conversion of JSON number text: sets negative and magnitude.
base::Error ExactInteger(std::string_view text, bool& negative, uint64_t& magnitude);

template <class T>
base::Error ReadRecord(Value& v, T& out, Mode mode) {
  if (!v.is_object()) return ErrType;
  const Table<T>& table = JsonFields(Tag<T>{});
  const auto& fields = table.fields();
  const auto names = table.names();
  constexpr size_t kInline = 64;
  bool seen_inline[kInline] = {};
  std::vector<bool> seen_heap;
  if (fields.size() > kInline) seen_heap.resize(fields.size());
  auto seen = [&](size_t i) -> bool { return i < kInline ? seen_inline[i] : seen_heap[i]; };
  auto mark = [&](size_t i) {
    if (i < kInline)
      seen_inline[i] = true;
    else
      seen_heap[i] = true;
  };

  size_t hint = 0;
  for (Member& m : v.MutableMembers()) {
    const int index = MatchField(names, m.key, hint);
    if (index < 0) {
      if (mode == Mode::kStrict) return UnknownKey(m.key);
      continue;
    }
    const size_t i = static_cast<size_t>(index);
    hint = i + 1;
    const FieldDef<T>& f = fields[i];
    if (seen(i) && mode == Mode::kStrict) return AtPath(ErrDuplicateKey, f.name);
    if (m.value.is_null()) {
      if (f.flags == kRequired) return AtPath(ErrNull, f.name);
      if (!(f.flags & kNullable)) {
        if (mode == Mode::kStrict) return AtPath(ErrNull, f.name);
        mark(i);  // lenient: null stands for absent
        continue;
      }
    }
    if (base::Error err = f.read(m.value, out, mode)) return AtPath(std::move(err), f.name);
    mark(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].flags == kRequired && !seen(i)) return AtPath(ErrMissing, fields[i].name);
  }
  return {};
}

template <class T>
void WriteRecord(const T& v, Writer& w) {
  w.BeginObject();
  for (const FieldDef<T>& f : JsonFields(Tag<T>{}).fields()) {
    if ((f.flags & kOmitEmpty) && f.empty(v)) continue;
    w.Key(f.name);
    f.write(v, w);
  }
  w.EndObject();
}

}  // namespace detail

// ---- Codecs ----------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static base::Error Read(Value& v, bool& out, Mode) {
    if (!v.is_bool()) return ErrType;
    out = v.AsBool();
    return {};
  }
  static void Write(bool b, Writer& w) { w.Bool(b); }
  static bool Empty(bool b) { return !b; }
};

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
  static base::Error Read(Value& v, I& out, Mode) {
    base::Result<I> r = v.AsInteger<I>();
    if (!r) return r.error();
    out = *r;
    return {};
  }
  static void Write(I i, Writer& w) {
    if constexpr (std::is_signed_v<I>)
      w.Int(i);
    else
      w.Uint(i);
  }
  static bool Empty(I i) { return i == 0; }
};

template <std::floating_point F>
struct Codec<F> {
  static base::Error Read(Value& v, F& out, Mode) {
    base::Result<double> r = v.AsDouble();
    if (!r) return r.error();
    if (std::is_same_v<F, float> &&
        (*r > std::numeric_limits<float>::max() || *r < std::numeric_limits<float>::lowest())) {
      return ErrRange;
    }
    out = static_cast<F>(*r);
    return {};
  }
  static void Write(F f, Writer& w) { w.Double(f); }
  static bool Empty(F f) { return f == 0; }
};

template <>
struct Codec<std::string> {
  static base::Error Read(Value& v, std::string& out, Mode) {
    if (!v.is_string()) return ErrType;
    out = std::move(v.MutableString());
    return {};
  }
  static void Write(const std::string& s, Writer& w) { w.String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
};

// The parsed text is moved into the secret, so no copy of it stays behind in the document.
template <>
struct Codec<base::Secret> {
  static base::Error Read(Value& v, base::Secret& out, Mode) {
    if (!v.is_string()) return ErrType;
    out = base::Secret(std::move(v.MutableString()));
    return {};
  }
  static void Write(const base::Secret& s, Writer& w) { w.String(s.Reveal()); }
  static bool Empty(const base::Secret& s) { return s.empty(); }
};

template <>
struct Codec<Value> {
  static base::Error Read(Value& v, Value& out, Mode) {
    out = std::move(v);
    return {};
  }
  static void Write(const Value& v, Writer& w) { w.Write(v); }
  static bool Empty(const Value& v) { return v.is_null(); }
};

namespace detail {
template <class X>
inline constexpr bool kTakesNull<std::optional<X>> = true;
template <>
inline constexpr bool kTakesNull<Value> = true;
}  // namespace detail

template <Encodable X>
struct Codec<std::optional<X>> {
  static base::Error Read(Value& v, std::optional<X>& out, Mode mode) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    X x{};
    if (base::Error err = Codec<X>::Read(v, x, mode)) return err;
    out = std::move(x);
    return {};
  }
  static void Write(const std::optional<X>& o, Writer& w) {
    if (o)
      Codec<X>::Write(*o, w);
    else
      w.Null();
  }
  static bool Empty(const std::optional<X>& o) { return !o.has_value(); }
};

template <Encodable X>
struct Codec<std::vector<X>> {
  static base::Error Read(Value& v, std::vector<X>& out, Mode mode) {
    if (!v.is_array()) return ErrType;
    auto& items = v.MutableItems();
    out.clear();
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      X x{};
      if (base::Error err = Codec<X>::Read(items[i], x, mode)) {
        return detail::AtPath(std::move(err), "[" + std::to_string(i) + "]");
      }
      out.push_back(std::move(x));
    }
    return {};
  }
  static void Write(const std::vector<X>& items, Writer& w) {
    w.BeginArray();
    for (const X& x : items) Codec<X>::Write(x, w);
    w.EndArray();
  }
  static bool Empty(const std::vector<X>& items) { return items.empty(); }
};

template <Record T>
struct Codec<T> {
  static base::Error Read(Value& v, T& out, Mode mode) { return detail::ReadRecord(v, out, mode); }
  static void Write(const T& t, Writer& w) { detail::WriteRecord(t, w); }
  static bool Empty(const T&) { return false; }  // a record is always written
};

// The enumerator whose text is text, or none when the table does not have it.
template <Enumeration E>
std::optional<E> EnumValue(std::string_view text) {
  for (const EnumText<E>& e : JsonEnum(Tag<E>{})) {
    if (e.text == text) return e.value;
  }
  return std::nullopt;
}

template <Enumeration E>
struct Codec<E> {
  static base::Error Read(Value& v, E& out, Mode) {
    if (!v.is_string()) return ErrType;
    std::optional<E> value = EnumValue<E>(v.AsString());
    if (!value) return ErrEnum;
    out = *value;
    return {};
  }
  static void Write(E value, Writer& w) {
    for (const EnumText<E>& e : JsonEnum(Tag<E>{})) {
      if (e.value == value) return w.String(e.text);
    }
    w.Fail(ErrNotEncodable);
  }
  static bool Empty(E value) {
    for (const EnumText<E>& e : JsonEnum(Tag<E>{})) {
      if (e.value == value) return e.text.empty();
    }
    return false;
  }
};

// The text of an enumerator, or "" when it has none.
template <Enumeration E>
std::string_view EnumName(E value) {
  for (const EnumText<E>& e : JsonEnum(Tag<E>{})) {
    if (e.value == value) return e.text;
  }
  return {};
}

// ---- Reading and writing records -------------------------------------------------------------

// A record from a parsed value. The value is consumed (its strings are moved into the record).
template <Record T>
base::Result<T> FromValue(Value value, Mode mode, const DecodeOptions& options = {}) {
  T out{};
  base::Error err = detail::ReadRecord(value, out, mode);
  if (options.wipe) Wipe(value);
  if (err) return base::Fail(detail::Finish(std::move(err), options));
  return out;
}

// Strict reading: bytes (at most max_bytes) hold exactly one JSON object, decoded into T strictly
// (see Mode). The document passes UniqueKeys too: that check is made while parsing, so callers
// need not run UniqueKeys before (it would cost a second pass over the bytes).
template <Record T>
base::Result<T> DecodeStrict(std::string_view bytes, size_t max_bytes,
                             const DecodeOptions& options = {}) {
  base::Result<Value> doc = Parse(bytes, ParseOptions{.max_bytes = max_bytes,
                                                      .max_depth = options.max_depth,
                                                      .unique_keys = true,
                                                      .wipe = options.wipe});
  if (!doc) return base::Fail(detail::Finish(doc.error(), options));
  return FromValue<T>(std::move(*doc), Mode::kStrict, options);
}

// Lenient reading, for answers of outside services: one JSON object (at most max_bytes), unknown
// keys ignored, every known field checked (see Mode).
template <Record T>
base::Result<T> DecodeLenient(std::string_view bytes, size_t max_bytes,
                              const DecodeOptions& options = {}) {
  base::Result<Value> doc = Parse(
      bytes,
      ParseOptions{.max_bytes = max_bytes, .max_depth = options.max_depth, .wipe = options.wipe});
  if (!doc) return base::Fail(detail::Finish(doc.error(), options));
  return FromValue<T>(std::move(*doc), Mode::kLenient, options);
}

// Compact JSON text of a record (or of any encodable value), members in table order. Text that
// holds a secret is the caller's to wipe (base::Wipe) once it has been sent.
template <Encodable T>
base::Result<std::string> Encode(const T& value) {
  Writer w;
  Codec<T>::Write(value, w);
  return w.Finish();
}

// The record as a json::Value (to merge it into a larger document).
template <Encodable T>
base::Result<Value> ToValue(const T& value) {
  base::Result<std::string> text = Encode(value);
  if (!text) return base::Fail(text.error());
  return Parse(*text, ParseOptions{.max_bytes = text->size(), .max_depth = SIZE_MAX});
}

// ---- Value templates -------------------------------------------------------------------------

template <std::integral I>
base::Result<I> Value::AsInteger() const {
  if (!is_number()) return base::Fail(ErrType);
  bool negative = false;
  uint64_t magnitude = 0;
  if (base::Error err = detail::ExactInteger(NumberText(), negative, magnitude)) {
    return base::Fail(err);
  }
  if constexpr (std::is_signed_v<I>) {
    using U = std::make_unsigned_t<I>;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<I>::max());
    if (!negative) {
      if (magnitude > limit) return base::Fail(ErrRange);
      return static_cast<I>(magnitude);
    }
    if (magnitude > limit + 1) return base::Fail(ErrRange);
    return static_cast<I>(static_cast<U>(0) - static_cast<U>(magnitude));
  } else {
    if (negative && magnitude != 0) return base::Fail(ErrRange);
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return base::Fail(ErrRange);
    }
    return static_cast<I>(magnitude);
  }
}

}  // namespace quilo::json
