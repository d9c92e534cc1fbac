#include "base/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/ascii.h"
#include "base/unicode.h"

namespace quilo::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberText(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && base::IsAsciiDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !base::IsAsciiDigit(t[i])) return false;
    while (i < n && base::IsAsciiDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !base::IsAsciiDigit(t[i])) return false;
    while (i < n && base::IsAsciiDigit(t[i])) ++i;
  }
  return i == n;
}

// The power of ten of the first significant digit of valid number text that is not zero
// (0 for 1.5, -1 for 0.25, 2 for 1e2), saturated.
int64_t DecimalExponent(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  int64_t position = 0;  // power of ten of the digit at i
  bool found = false;
  size_t int_end = i;
  while (int_end < t.size() && base::IsAsciiDigit(t[int_end])) ++int_end;
  position = static_cast<int64_t>(int_end - i) - 1;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') continue;
    if (t[i] != '0') {
      found = true;
      break;
    }
    --position;
  }
  if (!found) return INT64_MIN;
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  int64_t exponent = 0;
  if (i < t.size()) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exponent < 100'000'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

// Appends s as the inside of a JSON string (s is valid UTF-8).
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* short_form = nullptr;
    bool escape = true;
    switch (c) {
      case '"':
        short_form = "\\\"";
        break;
      case '\\':
        short_form = "\\\\";
        break;
      case '\n':
        short_form = "\\n";
        break;
      case '\r':
        short_form = "\\r";
        break;
      case '\t':
        short_form = "\\t";
        break;
      case '<':
      case '>':
      case '&':
        break;
      default:
        escape = c < 0x20;
    }
    if (!escape) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (short_form) {
      out.append(short_form);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Simple-case-folded keys of the objects that are open, innermost last, in one buffer. A new key
// is compared with the earlier keys of its object: one by one while the object is small, through
// a hash set once it has many keys, so that one object of many keys costs one lookup per key.
class FoldedKeys {
 public:
  FoldedKeys() : set_(0, KeyHash{this}, KeyEqual{this}) {}
  FoldedKeys(const FoldedKeys&) = delete;  // the set's functions point at this
  FoldedKeys& operator=(const FoldedKeys&) = delete;

  void Open() { objects_.push_back({keys_.size(), false}); }

  void Close() {
    const Object o = objects_.back();
    objects_.pop_back();
    if (o.hashed) {
      for (size_t i = o.start; i < keys_.size(); ++i) set_.erase(i);
    }
    if (o.start < keys_.size()) arena_.resize(keys_[o.start].offset);
    keys_.resize(o.start);
  }

  // Adds key to the innermost open object; false when an equal key is already there.
  bool Insert(std::string_view key) {
    const size_t offset = arena_.size();
    base::AppendFoldCase(arena_, key);
    const std::string_view folded(arena_.data() + offset, arena_.size() - offset);
    Object& o = objects_.back();
    keys_.push_back(
        {offset, folded.size(), std::hash<std::string_view>()(folded), objects_.size()});
    const size_t index = keys_.size() - 1;
    bool fresh = true;
    if (o.hashed) {
      fresh = set_.insert(index).second;
    } else {
      for (size_t i = o.start; i < index && fresh; ++i) fresh = !KeyEqual{this}(i, index);
      if (fresh && index - o.start + 1 >= kHashFrom) {
        for (size_t i = o.start; i <= index; ++i) set_.insert(i);
        o.hashed = true;
      }
    }
    if (!fresh) {
      keys_.pop_back();
      arena_.resize(offset);
    }
    return fresh;
  }

 private:
  // Objects with fewer keys are searched one key after the other.
  static constexpr size_t kHashFrom = 16;

  struct Key {
    size_t offset;
    size_t length;
    size_t hash;
    size_t object;  // the depth of its object: only one object per depth is open
  };
  struct Object {
    size_t start;  // its first key in keys_
    bool hashed;   // its keys are in set_
  };
  struct KeyHash {
    const FoldedKeys* self;
    size_t operator()(size_t i) const {
      const Key& k = self->keys_[i];
      return k.hash ^ (k.object * 0x9E3779B97F4A7C15ull);
    }
  };
  struct KeyEqual {
    const FoldedKeys* self;
    bool operator()(size_t a, size_t b) const {
      const Key& x = self->keys_[a];
      const Key& y = self->keys_[b];
      return x.object == y.object && x.hash == y.hash && x.length == y.length &&
             std::string_view(self->arena_).substr(x.offset, x.length) ==
                 std::string_view(self->arena_).substr(y.offset, y.length);
    }
  };

  std::string arena_;
  std::vector<Key> keys_;
  std::vector<Object> objects_;
  std::unordered_set<size_t, KeyHash, KeyEqual> set_;
};

base::Error SyntaxAt(size_t position) {
  return base::Wrap(ErrSyntax, "%w at byte " + std::to_string(position));
}

// The offset of a byte no JSON text holds although the reader would not see it as a fault at
// once: a leading byte order mark, or a NUL byte (some readers take it for the end of input, so
// the check is kept in one place for every reader of ours). npos when there is none.
size_t BadFraming(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) return 0;
  if (bytes.empty()) return std::string_view::npos;  // memchr wants a real pointer
  const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes.data())
             : std::string_view::npos;
}

// Bytes a string copies as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The JSON reader under Parse and UniqueKeys: one value and nothing but white space around it,
// read without recursion, as events to a handler in document order:
//   null(), boolean(bool), number(text), string(text), key(text), start_object(), end_object(),
//   start_array(), end_array()
// each returning false to stop. Number texts follow the grammar and fit a double; string and key
// texts have their escapes resolved and are valid UTF-8. They live in the reader's one buffer
// until the next event. With wipe set (documents that may hold secrets) that buffer never
// reallocates and is wiped before it is freed, so no copy of a string stays behind in the heap.
class TextReader {
 public:
  TextReader(std::string_view in, bool wipe) : in_(in), wipe_(wipe) {
    if (wipe_) text_.reserve(in.size());  // no string is longer than the document
  }
  ~TextReader() {
    if (wipe_) base::Wipe(text_);
  }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // False on a syntax fault (syntax_fault() then says so and position() is near it) or when
  // the handler stopped.
  template <class Handler>
  bool Read(Handler& h);

  bool syntax_fault() const { return syntax_; }
  size_t position() const { return at_; }

 private:
  bool Fail() {
    syntax_ = true;
    return false;
  }
  bool AtEnd() const { return at_ >= in_.size(); }
  char Peek() const { return AtEnd() ? '\0' : in_[at_]; }
  void SkipSpace() {
    while (!AtEnd()) {
      const char c = in_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }
  bool Literal(std::string_view word) {
    if (in_.substr(at_, word.size()) != word) return Fail();
    at_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t start = at_;
    while (!AtEnd() && base::IsAsciiDigit(in_[at_])) ++at_;
    return at_ > start;
  }
  bool Number(std::string_view& text);
  bool Hex4(char32_t& out);
  bool Escape();
  bool String();  // at the opening quote; the text goes to text_

  // A value's first token: a scalar is passed to h whole, a container is opened.
  template <class Handler>
  bool Value(Handler& h);
  // A key, its colon, and the white space before the value.
  template <class Handler>
  bool Key(Handler& h);

  std::string_view in_;
  size_t at_ = 0;
  bool wipe_;
  bool syntax_ = false;
  std::string text_;
  std::vector<bool> open_;  // the open containers, innermost last: true for an object
};

bool TextReader::Number(std::string_view& text) {
  const size_t start = at_;
  if (Peek() == '-') ++at_;
  if (Peek() == '0') {
    ++at_;
  } else if (Peek() < '1' || Peek() > '9') {
    return Fail();
  } else {
    Digits();
  }
  bool plain = true;  // digits only: an integer however large
  if (Peek() == '.') {
    ++at_;
    if (!Digits()) return Fail();
    plain = false;
  }
  if (Peek() == 'e' || Peek() == 'E') {
    ++at_;
    if (Peek() == '+' || Peek() == '-') ++at_;
    if (!Digits()) return Fail();
    plain = false;
  }
  text = in_.substr(start, at_ - start);
  // 18 digits always fit; anything else must not overflow a double (1e400 is refused, 1e-400
  // reads as zero).
  if (plain && text.size() <= 18) return true;
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range && DecimalExponent(text) >= 0) {
    at_ = start;
    return Fail();
  }
  return true;
}

bool TextReader::Hex4(char32_t& out) {
  if (in_.size() - at_ < 4) return Fail();
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = in_[at_++];
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      out |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      out |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      --at_;
      return Fail();
    }
  }
  return true;
}

bool TextReader::Escape() {
  ++at_;  // the backslash
  if (AtEnd()) return Fail();
  const char e = in_[at_++];
  switch (e) {
    case '"':
    case '\\':
    case '/':
      text_.push_back(e);
      return true;
    case 'b':
      text_.push_back('\b');
      return true;
    case 'f':
      text_.push_back('\f');
      return true;
    case 'n':
      text_.push_back('\n');
      return true;
    case 'r':
      text_.push_back('\r');
      return true;
    case 't':
      text_.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      --at_;
      return Fail();
  }
  char32_t cp = 0;
  if (!Hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail();  // a low surrogate first
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate needs its low half at once.
    char32_t low = 0;
    if (in_.substr(at_, 2) != "\\u") return Fail();
    at_ += 2;
    if (!Hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return Fail();
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  base::AppendUTF8(text_, cp);
  return true;
}

bool TextReader::String() {
  ++at_;  // the opening quote
  text_.clear();
  for (;;) {
    const size_t run = at_;
    while (!AtEnd() && kPlainStringBytes[static_cast<unsigned char>(in_[at_])]) ++at_;
    text_.append(in_.data() + run, at_ - run);
    if (AtEnd()) return Fail();
    const unsigned char c = static_cast<unsigned char>(in_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c == '\\') {
      if (!Escape()) return false;
      continue;
    }
    if (c < 0x80) return Fail();  // a raw control character
    const size_t n = base::UTF8SequenceLength(in_.substr(at_));
    if (n == 0) return Fail();
    text_.append(in_.data() + at_, n);
    at_ += n;
  }
}

template <class Handler>
bool TextReader::Value(Handler& h) {
  SkipSpace();
  switch (Peek()) {
    case '{':
      ++at_;
      open_.push_back(true);
      return h.start_object();
    case '[':
      ++at_;
      open_.push_back(false);
      return h.start_array();
    case '"':
      return String() && h.string(std::string_view(text_));
    case 't':
      return Literal("true") && h.boolean(true);
    case 'f':
      return Literal("false") && h.boolean(false);
    case 'n':
      return Literal("null") && h.null();
    default: {
      std::string_view text;
      return Number(text) && h.number(text);
    }
  }
}

template <class Handler>
bool TextReader::Key(Handler& h) {
  SkipSpace();
  if (Peek() != '"') return Fail();
  if (!String() || !h.key(std::string_view(text_))) return false;
  SkipSpace();
  if (Peek() != ':') return Fail();
  ++at_;
  return true;
}

template <class Handler>
bool TextReader::Read(Handler& h) {
  for (;;) {
    // A value: a scalar is whole at once; a container is empty or starts its first entry.
    const size_t depth = open_.size();
    if (!Value(h)) return false;
    if (open_.size() > depth) {
      const bool object = open_.back();
      SkipSpace();
      if (Peek() != (object ? '}' : ']')) {
        if (object && !Key(h)) return false;
        continue;
      }
      ++at_;
      open_.pop_back();
      if (!(object ? h.end_object() : h.end_array())) return false;
    }
    // After a value: a comma and the next entry, or the ends of containers, or the end.
    for (;;) {
      SkipSpace();
      if (open_.empty()) return AtEnd() || Fail();
      const bool object = open_.back();
      const char c = Peek();
      if (c == ',') {
        ++at_;
        if (object && !Key(h)) return false;
        break;
      }
      if (c != (object ? '}' : ']')) return Fail();
      ++at_;
      open_.pop_back();
      if (!(object ? h.end_object() : h.end_array())) return false;
    }
  }
}

// The duplicate-key walk: the reader checks the syntax, this the keys of each object. Nesting
// costs one bit in the reader and one entry per open object here.
class UniqueKeysHandler {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number(std::string_view) { return true; }
  bool string(std::string_view) { return true; }
  bool start_object() {
    keys_.Open();
    return true;
  }
  bool key(std::string_view k) { return keys_.Insert(k); }
  bool end_object() {
    keys_.Close();
    return true;
  }
  bool start_array() { return true; }
  bool end_array() { return true; }

 private:
  FoldedKeys keys_;
};

}  // namespace

// ---- Value -----------------------------------------------------------------------------------

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value::Value(double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  // A non-finite double keeps its name as text; the writer refuses it.
  v_ = Number{std::string(buf, r.ptr)};
}

std::string Value::SignedText(int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

std::string Value::UnsignedText(uint64_t u) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  return std::string(buf, r.ptr);
}

Value Value::MakeArray(std::initializer_list<Value> items) { return Value(Array(items)); }
Value Value::MakeObject(std::initializer_list<Member> members) { return Value(Object(members)); }

base::Result<Value> Value::NumberFromText(std::string_view text) {
  if (!ValidNumberText(text)) return base::Fail(ErrType);
  return Value(Number{std::string(text)});
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

const std::string& Value::AsString() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : EmptyString();
}

std::string& Value::MutableString() {
  if (!is_string()) v_ = std::string();
  return std::get<std::string>(v_);
}

std::string_view Value::NumberText() const {
  const Number* n = std::get_if<Number>(&v_);
  return n ? std::string_view(n->text) : std::string_view();
}

const Value::Array& Value::Items() const {
  static const Array empty;
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : empty;
}

Value::Array& Value::MutableItems() {
  if (!is_array()) v_ = Array();
  return std::get<Array>(v_);
}

const Value::Object& Value::Members() const {
  static const Object empty;
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : empty;
}

Value::Object& Value::MutableMembers() {
  if (!is_object()) v_ = Object();
  return std::get<Object>(v_);
}

base::Result<double> Value::AsDouble() const {
  if (!is_number()) return base::Fail(ErrType);
  const std::string_view text = NumberText();
  if (!ValidNumberText(text)) return base::Fail(ErrType);
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero, too large is refused; the two lie far either side of 1.
    if (DecimalExponent(text) >= 0) return base::Fail(ErrRange);
    return text.starts_with('-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(d)) return base::Fail(ErrRange);
  return d;
}

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : Members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

Value& Value::Add(std::string key, Value value) {
  Object& o = MutableMembers();
  o.push_back(Member{std::move(key), std::move(value)});
  return o.back().value;
}

Value& Value::Set(std::string_view key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return Add(std::string(key), std::move(value));
}

Value& Value::Push(Value value) {
  Array& a = MutableItems();
  a.push_back(std::move(value));
  return a.back();
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kNumber:
      return a.NumberText() == b.NumberText();
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kArray:
      return a.Items() == b.Items();
    case Kind::kObject:
      return a.Members() == b.Members();
  }
  return false;
}

// ---- Parsing ---------------------------------------------------------------------------------

// Builds a Value from reader events. The stack holds the open containers; a pointer into a
// parent stays valid because a parent grows only after its open child has been closed. With
// options.wipe the containers grow by hand, wiping what the moved elements leave behind (a short
// string moves by copy), and a document refused part-way is wiped before it goes.
class Builder {
 public:
  explicit Builder(const ParseOptions& options) : options_(options) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    if (options_.wipe && !taken_) Wipe(root_);
  }

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  // "-0" is the one integer whose text differs from the integer's own ("0").
  bool number(std::string_view text) {
    return Put(Value(Value::Number{std::string(text == "-0" ? "0" : text)}));
  }
  bool string(std::string_view s) {
    Slot()->v_.emplace<std::string>(s);  // in place: no temporary copy to leave behind
    return true;
  }

  bool start_object() {
    if (!Enter()) return false;
    Value* v = Slot();
    v->v_.emplace<Value::Object>();
    stack_.push_back(v);
    if (options_.unique_keys) keys_.Open();
    return true;
  }
  bool key(std::string_view k) {
    if (options_.unique_keys && !keys_.Insert(k)) {
      fault_ = ErrDuplicateKey;
      return false;
    }
    auto& members = std::get<Value::Object>(stack_.back()->v_);
    Reserve(members);
    members.push_back(Member{std::string(k), Value()});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    if (options_.unique_keys) keys_.Close();
    return true;
  }
  bool start_array() {
    if (!Enter()) return false;
    Value* v = Slot();
    v->v_.emplace<Value::Array>();
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // The document, once the reading succeeded.
  Value Take() {
    taken_ = true;
    return std::move(root_);
  }
  const base::Error& fault() const { return fault_; }

 private:
  bool Enter() {
    if (stack_.size() >= options_.max_depth) {
      fault_ = ErrTooDeep;
      return false;
    }
    return true;
  }

  // Room for one more element. Growing by hand keeps the moved-from elements in reach to wipe.
  template <class Vector>
  void Reserve(Vector& v) {
    if (!options_.wipe || v.size() < v.capacity()) return;
    Vector grown;
    grown.reserve(std::max<size_t>(4, 2 * v.capacity()));
    for (auto& e : v) grown.push_back(std::move(e));
    for (auto& e : v) WipeElement(e);
    v.swap(grown);
  }
  static void WipeElement(Value& v) { Wipe(v); }
  static void WipeElement(Member& m) {
    base::Wipe(m.key);
    Wipe(m.value);
  }

  // Where the next value goes: the root, a new array element, or the last member's value.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (auto* items = std::get_if<Value::Array>(&top->v_)) {
      Reserve(*items);
      return &items->emplace_back();
    }
    return &std::get<Value::Object>(top->v_).back().value;
  }

  bool Put(Value&& v) {
    *Slot() = std::move(v);
    return true;
  }

  const ParseOptions& options_;
  Value root_;
  bool taken_ = false;
  std::vector<Value*> stack_;
  FoldedKeys keys_;
  base::Error fault_;
};

base::Result<Value> Parse(std::string_view bytes, const ParseOptions& options) {
  if (bytes.size() > options.max_bytes) return base::Fail(ErrTooLarge);
  if (const size_t at = BadFraming(bytes); at != std::string_view::npos) {
    return base::Fail(SyntaxAt(at));
  }
  try {
    Builder builder(options);
    TextReader reader(bytes, options.wipe);
    if (!reader.Read(builder)) {
      if (builder.fault()) return base::Fail(builder.fault());
      return base::Fail(SyntaxAt(reader.position()));
    }
    return builder.Take();
  } catch (...) {
    // Allocation failure or anything unexpected: the document is refused.
    return base::Fail(ErrSyntax);
  }
}

bool UniqueKeys(std::string_view bytes) {
  if (BadFraming(bytes) != std::string_view::npos) return false;
  try {
    UniqueKeysHandler handler;
    TextReader reader(bytes, false);
    return reader.Read(handler);
  } catch (...) {
    return false;
  }
}

void Wipe(Value& value) {
  switch (value.kind()) {
    case Kind::kString:
      base::Wipe(value.MutableString());
      return;
    case Kind::kArray:
      for (Value& item : value.MutableItems()) Wipe(item);
      return;
    case Kind::kObject:
      for (Member& m : value.MutableMembers()) {
        base::Wipe(m.key);
        Wipe(m.value);
      }
      return;
    default:
      return;
  }
}

// ---- Writer ----------------------------------------------------------------------------------

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  if (!std::isfinite(d)) return Fail(ErrNotEncodable);
  BeforeValue();
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
}

void Writer::Number(std::string_view text) {
  if (!ValidNumberText(text)) return Fail(ErrNotEncodable);
  BeforeValue();
  out_.append(text);
}

void Writer::String(std::string_view s) {
  if (!base::ValidUTF8(s)) return Fail(ErrNotEncodable);
  BeforeValue();
  out_.push_back('"');
  AppendEscaped(out_, s);
  out_.push_back('"');
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_ = true;
}

void Writer::Key(std::string_view key) {
  if (!base::ValidUTF8(key)) return Fail(ErrNotEncodable);
  if (!first_) out_.push_back(',');
  first_ = false;
  out_.push_back('"');
  AppendEscaped(out_, key);
  out_.append("\":");
  after_key_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  first_ = false;
  after_key_ = false;
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_ = true;
}

void Writer::EndArray() {
  out_.push_back(']');
  first_ = false;
}

void Writer::Write(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return Null();
    case Kind::kBool:
      return Bool(value.AsBool());
    case Kind::kNumber:
      return Number(value.NumberText());
    case Kind::kString:
      return String(value.AsString());
    case Kind::kArray:
      BeginArray();
      for (const Value& item : value.Items()) Write(item);
      return EndArray();
    case Kind::kObject:
      BeginObject();
      for (const Member& m : value.Members()) {
        Key(m.key);
        Write(m.value);
      }
      return EndObject();
  }
}

void Writer::Fail(base::Error err) {
  if (err_.ok()) err_ = std::move(err);
}

base::Result<std::string> Writer::Finish() {
  base::Error err = std::move(err_);
  std::string out = std::move(out_);
  err_ = {};
  out_.clear();
  first_ = true;
  after_key_ = false;
  if (err) {
    base::Wipe(out);  // a partial text may hold a secret
    return base::Fail(std::move(err));
  }
  return out;
}

base::Result<std::string> Write(const Value& value) {
  Writer w;
  w.Write(value);
  return w.Finish();
}

// ---- Record support --------------------------------------------------------------------------

namespace detail {

std::string PathFault::Text() const { return "json field " + path_ + ": " + cause_.Text(); }

base::Error AtPath(base::Error err, std::string_view segment) {
  if (const auto* inner = dynamic_cast<const PathFault*>(err.Detail())) {
    std::string path(segment);
    if (!inner->path().starts_with('[')) path.push_back('.');
    path += inner->path();
    return base::Error::FromDetail(std::make_shared<PathFault>(inner->cause(), std::move(path)));
  }
  return base::Error::FromDetail(std::make_shared<PathFault>(std::move(err), std::string(segment)));
}

base::Error Finish(base::Error err, const DecodeOptions& options) {
  if (const auto* fault = dynamic_cast<const PathFault*>(err.Detail())) {
    // Field names come from the tables, so the format holds no stray "%w" before the cause's.
    err = base::Wrap(fault->cause(), "json field " + fault->path() + ": %w");
  }
  if (options.error) err = base::Wrap(options.error, "%w: " + err.Text());
  return err;
}

base::Error UnknownKey(std::string_view key) {
  // The key comes from outside: escaped, and cut at a code point boundary.
  constexpr size_t kShown = 40;
  std::string_view shown = key;
  bool cut = false;
  if (shown.size() > kShown) {
    size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
    shown = key.substr(0, end);
    cut = true;
  }
  std::string text = "%w \"";
  AppendEscaped(text, shown);
  text += cut ? "...\"" : "\"";
  return base::Wrap(ErrUnknownKey, text);
}

int MatchField(std::span<const std::string_view> names, std::string_view key, size_t hint) {
  const size_t n = names.size();
  if (hint > n) hint = 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = hint + k;
    if (i >= n) i -= n;
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (base::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

base::Error ExactInteger(std::string_view t, bool& negative, uint64_t& magnitude) {
  if (!ValidNumberText(t)) return ErrNotInteger;
  size_t i = 0;
  negative = t[0] == '-';
  if (negative) ++i;
  magnitude = 0;
  if (t.find_first_of(".eE") == std::string_view::npos) {
    // Plain digits, the form every writer of ours uses.
    const auto r = std::from_chars(t.data() + i, t.data() + t.size(), magnitude);
    return r.ec == std::errc() ? base::Error() : ErrRange;
  }
  const size_t int_begin = i;
  while (i < t.size() && base::IsAsciiDigit(t[i])) ++i;
  const std::string_view int_digits = t.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < t.size() && t[i] == '.') {
    const size_t b = ++i;
    while (i < t.size() && base::IsAsciiDigit(t[i])) ++i;
    frac_digits = t.substr(b, i - b);
  }
  // The exponent, saturated far beyond anything that could still give a 64-bit integer.
  int64_t exponent = 0;
  if (i < t.size()) {
    ++i;  // 'e' or 'E'
    bool exp_negative = false;
    if (t[i] == '+' || t[i] == '-') exp_negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exponent < 100'000'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }

  // The digits int_digits + frac_digits times 10^(exponent - |frac_digits|), as one sequence.
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits);
  digits.append(frac_digits);
  int64_t scale = exponent - static_cast<int64_t>(frac_digits.size());
  const size_t first = digits.find_first_not_of('0');
  magnitude = 0;
  if (first == std::string::npos) return {};  // zero, whatever the exponent
  size_t last = digits.find_last_not_of('0');
  scale += static_cast<int64_t>(digits.size() - 1 - last);
  if (scale < 0) return ErrNotInteger;  // non-zero digits after the decimal point
  const size_t significant = last - first + 1;
  if (static_cast<int64_t>(significant) + scale > 20) return ErrRange;
  uint64_t value = 0;
  for (size_t k = first; k <= last; ++k) {
    const uint64_t d = static_cast<uint64_t>(digits[k] - '0');
    if (value > (UINT64_MAX - d) / 10) return ErrRange;
    value = value * 10 + d;
  }
  for (int64_t k = 0; k < scale; ++k) {
    if (value > UINT64_MAX / 10) return ErrRange;
    value *= 10;
  }
  magnitude = value;
  return {};
}

}  // namespace detail
}  // namespace quilo::json
