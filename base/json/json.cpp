#include "base/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/unicode.h"

namespace quilo::json {
namespace {

using Json = nlohmann::json;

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
// is compared with every earlier key of its object (payloads are capped); a hash of each folded
// key keeps that comparison to one word in all but the matching cases.
class FoldedKeys {
 public:
  void Open() { starts_.push_back(keys_.size()); }

  void Close() {
    const size_t start = starts_.back();
    starts_.pop_back();
    if (start < keys_.size()) arena_.resize(keys_[start].offset);
    keys_.resize(start);
  }

  // Adds key to the innermost open object; false when an equal key is already there.
  bool Insert(std::string_view key) {
    const size_t offset = arena_.size();
    base::AppendFoldCase(arena_, key);
    const std::string_view folded(arena_.data() + offset, arena_.size() - offset);
    const size_t hash = std::hash<std::string_view>()(folded);
    for (size_t i = starts_.back(); i < keys_.size(); ++i) {
      const Key& k = keys_[i];
      if (k.hash == hash && std::string_view(arena_.data() + k.offset, k.length) == folded) {
        arena_.resize(offset);
        return false;
      }
    }
    keys_.push_back({offset, folded.size(), hash});
    return true;
  }

 private:
  struct Key {
    size_t offset;
    size_t length;
    size_t hash;
  };
  std::string arena_;
  std::vector<Key> keys_;
  std::vector<size_t> starts_;
};

base::Error SyntaxAt(size_t position) {
  return base::Wrap(ErrSyntax, "%w at byte " + std::to_string(position));
}

// The offset of a byte the parser would not refuse itself although no JSON text holds it: a
// leading byte order mark (it skips one), or a NUL byte (it takes one for the end of input, so
// whatever followed would pass unseen). npos when there is none.
size_t BadFraming(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) return 0;
  const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes.data())
             : std::string_view::npos;
}

// Runs nlohmann's iterative SAX parser over bytes: one value, then only white space.
template <class Handler>
bool RunSax(std::string_view bytes, Handler& handler) {
  try {
    return Json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &handler,
                           Json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
  } catch (...) {
    // Allocation failure or anything unexpected inside the parser: the document is refused.
    return false;
  }
}

// The duplicate-key walk: validates syntax through the parser, checks keys per object. Nesting
// costs one bit in the parser and one entry per open object here.
class UniqueKeysHandler {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    keys_.Open();
    return true;
  }
  bool key(Json::string_t& k) { return keys_.Insert(k); }
  bool end_object() {
    keys_.Close();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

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

// Builds a Value from parser events. The stack holds the open containers; a pointer into a
// parent stays valid because a parent grows only after its open child has been closed.
class Builder {
 public:
  explicit Builder(const ParseOptions& options) : options_(options) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Json::number_integer_t i) {
    return Put(Value(Value::Number{Value::SignedText(i)}));
  }
  bool number_unsigned(Json::number_unsigned_t u) {
    return Put(Value(Value::Number{Value::UnsignedText(u)}));
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return Put(Value(Value::Number{text}));
  }
  bool string(Json::string_t& s) { return Put(Value(std::string(s))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (!Enter()) return false;
    Value* v = Slot();
    v->v_.emplace<Value::Object>();
    stack_.push_back(v);
    if (options_.unique_keys) keys_.Open();
    return true;
  }
  bool key(Json::string_t& k) {
    if (options_.unique_keys && !keys_.Insert(k)) {
      fault_ = ErrDuplicateKey;
      return false;
    }
    std::get<Value::Object>(stack_.back()->v_).push_back(Member{std::string(k), Value()});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    if (options_.unique_keys) keys_.Close();
    return true;
  }
  bool start_array(std::size_t) {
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
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the input; only the offset is kept.
    fault_ = SyntaxAt(position);
    return false;
  }

  Value& root() { return root_; }
  const base::Error& fault() const { return fault_; }

 private:
  bool Enter() {
    if (stack_.size() >= options_.max_depth) {
      fault_ = ErrTooDeep;
      return false;
    }
    return true;
  }

  // Where the next value goes: the root, a new array element, or the last member's value.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (auto* items = std::get_if<Value::Array>(&top->v_)) return &items->emplace_back();
    return &std::get<Value::Object>(top->v_).back().value;
  }

  bool Put(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (auto* items = std::get_if<Value::Array>(&stack_.back()->v_)) {
      items->push_back(std::move(v));
    } else {
      std::get<Value::Object>(stack_.back()->v_).back().value = std::move(v);
    }
    return true;
  }

  const ParseOptions& options_;
  Value root_;
  std::vector<Value*> stack_;
  FoldedKeys keys_;
  base::Error fault_;
};

base::Result<Value> Parse(std::string_view bytes, const ParseOptions& options) {
  if (bytes.size() > options.max_bytes) return base::Fail(ErrTooLarge);
  if (const size_t at = BadFraming(bytes); at != std::string_view::npos) {
    return base::Fail(SyntaxAt(at));
  }
  Builder builder(options);
  if (!RunSax(bytes, builder)) {
    return base::Fail(builder.fault() ? builder.fault() : ErrSyntax);
  }
  return std::move(builder.root());
}

bool UniqueKeys(std::string_view bytes) {
  if (BadFraming(bytes) != std::string_view::npos) return false;
  UniqueKeysHandler handler;
  return RunSax(bytes, handler);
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
