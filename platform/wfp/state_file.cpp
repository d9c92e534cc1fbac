// The state file: one record a line, fields separated by single spaces, every field
// percent-encoded so that names may hold any byte. Parsing rebuilds the state through the same
// checks as the engine's changes, so a damaged or hand-edited file is refused as a whole rather
// than half loaded.
//
//   wfp-state 1
//   boot <boot id>
//   next-filter <id>
//   session <key> <pid> <start time> <boot id> <name>
//   provider <key> <flags> <life> <name> <service name>
//   sublayer <key> <flags> <life> <provider key or -> <weight> <name>
//   filter <key> <id> <flags> <life> <provider key or -> <layer> <sublayer key> <weight>
//          <action> <name> <condition count> then per condition <field> <match> <type> <value>
//
// <life> is "persistent", "boot" or "session:<key>"; values are decimal numbers or hex bytes.
#include <charconv>
#include <type_traits>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "platform/wfp/state.h"

namespace quilo::wfp {
namespace {

// Turns a State into text of one record per line and rebuilds it, and does the same for single
// objects carried in messages. Writers and readers come in mirrored pairs: each line writer fixes
// a field order that its reader must follow. Fields walks a line and remembers a failure, so
// readers need no check after each field and the caller judges the line once. State::Parse fills a
// local State record by record and returns it only when the last line has passed, which is why
// Serialize must write records before those that refer to them.
constexpr std::string_view kMagic = "wfp-state";
constexpr std::string_view kVersion = "1";

// These bytes stand for themselves in a field. Space, newline and '%' must stay out of the set,
// since they separate fields, end records and start escapes.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':' || c == '{' || c == '}';
}

// A byte outside the plain set becomes '%' and two hex digits, so "a b" is written "a%20b" and a
// literal "%" becomes "%25". A lone "%" is therefore free to mean the empty string.
std::string encode(std::string_view s) {
  if (s.empty()) return "%";  // an empty field still takes a place
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (plain(c)) {
      out += c;
    } else {
      // A plain char may be negative for bytes above 0x7F and would then index outside kHex.
      // Unsigned, 0xFE gives 15 and 14, written "%FE".
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Escapes are written with upper-case digits only.
int hexVal(char c) { return base::IsAsciiLower(c) ? -1 : base::HexDigitValue(c); }

std::optional<std::string> decode(std::string_view s) {
  if (s == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (plain(s[i])) {
      out += s[i];
      continue;
    }
    // An escape needs two more characters: in "%41" i + 2 is 2, below the size 3, while "%4" stops
    // here. A raw byte outside the plain set, such as a tab, is refused by the same test.
    if (s[i] != '%' || i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    // The loop's own increment then steps past the last digit of the escape.
    i += 2;
  }
  return out;
}

std::string guidText(const Guid& g) { return g.String(); }

std::string lifeText(const Lifetime& l) {
  switch (l.kind) {
    case Lifetime::Kind::kPersistent:
      return "persistent";
    case Lifetime::Kind::kBoot:
      return "boot";
    case Lifetime::Kind::kSession:
      return "session:" + l.session.String();
  }
  return {};
}

// An absent key still takes up a field, so the fields after it keep their positions.
std::string optGuid(const std::optional<Guid>& g) { return g ? g->String() : "-"; }

// filterLine indexes these tables with the enum value, and readFilter casts the position it finds
// back to the enum. Their order must therefore match MatchType and ValueType, and renaming an
// entry makes files written with the old name unreadable.
constexpr std::string_view kMatchNames[] = {"equal", "flags-all-set"};
constexpr std::string_view kTypeNames[] = {"u8", "u16", "u32", "u64", "blob", "array16"};

// Reads the fields of one line in order; any malformed field marks the whole reader bad.
class Fields {
 public:
  // The parts are views into the line, so the text behind it must outlive the reader.
  explicit Fields(std::string_view line) {
    size_t i = 0;
    // With <=, a space at the end of the line still yields its empty last field: "a " gives "a"
    // and "". An empty line gives one empty field.
    while (i <= line.size()) {
      size_t sp = line.find(' ', i);
      if (sp == std::string_view::npos) sp = line.size();
      parts_.push_back(line.substr(i, sp - i));
      i = sp + 1;
    }
  }
  bool ok() const { return ok_; }
  // True once the fields are used up, which catches surplus ones. It stays true after a read past
  // the end, so callers must test ok() as well.
  bool done() const { return at_ == parts_.size(); }

  // Reading past the end returns an empty view and marks the reader bad instead of stopping it.
  // Once false, ok_ is not set back, so later good fields cannot hide an earlier failure.
  std::string_view raw() {
    if (at_ >= parts_.size()) {
      ok_ = false;
      return {};
    }
    return parts_[at_++];
  }
  std::string text() {
    auto d = decode(raw());
    if (!d) ok_ = false;
    return d.value_or(std::string());
  }
  template <typename T>
  T number() {
    std::string_view r = raw();
    if constexpr (std::is_signed_v<T>) {
      // A signed field (the owner's process id) has always been read with its sign.
      T v{};
      auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
      // The whole field must be consumed: "12x" leaves p at the 'x' and is refused. A value too
      // large for T is reported through ec.
      if (ec != std::errc() || p != r.data() + r.size() || r.empty()) ok_ = false;
      return v;
    } else {
      const std::optional<T> v = base::ParseUint<T>(r);
      if (!v) ok_ = false;
      return v.value_or(T{});
    }
  }
  Guid guid() {
    auto g = base::ParseUuid(raw());
    if (!g) ok_ = false;
    return g.value_or(Guid{});
  }
  std::optional<Guid> optionalGuid() {
    // The bounds test comes first because parts_ is indexed directly. At the end of the line
    // guid() runs instead and marks the reader bad through raw().
    if (at_ < parts_.size() && parts_[at_] == "-") {
      ++at_;
      return std::nullopt;
    }
    return guid();
  }
  Lifetime life() {
    std::string_view r = raw();
    if (r == "persistent") return {Lifetime::Kind::kPersistent, {}};
    if (r == "boot") return {Lifetime::Kind::kBoot, {}};
    if (r.starts_with("session:")) {
      // Eight is the length of "session:". A key that does not parse falls through to the failure
      // below.
      auto g = base::ParseUuid(r.substr(8));
      if (g) return {Lifetime::Kind::kSession, *g};
    }
    ok_ = false;
    return {};
  }
  template <size_t N>
  size_t pick(const std::string_view (&names)[N]) {
    std::string_view r = raw();
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == r) return i;
    }
    ok_ = false;
    // Position 0 keeps the caller's cast on a listed entry; ok_ is what tells that nothing
    // matched.
    return 0;
  }

 private:
  std::vector<std::string_view> parts_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Carries ErrEngineFailure through %w, so callers can still recognise it with base::Is.
base::Error bad(std::string_view what) {
  return base::Wrap(ErrEngineFailure, "state file: " + std::string(what) + ": %w");
}

std::string providerLine(const Provider& p, const Lifetime& life) {
  return "provider " + guidText(p.key) + " " + std::to_string(p.flags) + " " + lifeText(life) +
         " " + encode(p.name) + " " + encode(p.service_name);
}

std::string sublayerLine(const Sublayer& s, const Lifetime& life) {
  return "sublayer " + guidText(s.key) + " " + std::to_string(s.flags) + " " + lifeText(life) +
         " " + optGuid(s.provider_key) + " " + std::to_string(s.weight) + " " + encode(s.name);
}

// The condition count precedes the conditions because their number varies; each one then adds
// exactly four fields.
std::string filterLine(const Filter& f, const Lifetime& life) {
  std::string out = "filter " + guidText(f.key) + " " + std::to_string(f.id) + " " +
                    std::to_string(f.flags) + " " + lifeText(life) + " " +
                    optGuid(f.provider_key) + " " + std::string(LayerName(f.layer)) + " " +
                    guidText(f.sublayer_key) + " " + std::to_string(f.weight) + " " +
                    (f.action == Action::kBlock ? "block" : "permit") + " " + encode(f.name) +
                    " " + std::to_string(f.conditions.size());
  for (const Condition& c : f.conditions) {
    out += " " + std::string(FieldName(c.field)) + " " +
           std::string(kMatchNames[static_cast<size_t>(c.match)]) + " " +
           std::string(kTypeNames[static_cast<size_t>(c.value.type)]) + " ";
    if (c.value.type == ValueType::kByteBlob || c.value.type == ValueType::kByteArray16) {
      // Hex of no bytes would leave an empty field, so "%" marks it here as it does in encode.
      out += c.value.bytes.empty() ? "%" : base::HexEncode(c.value.bytes);
    } else {
      out += std::to_string(c.value.number);
    }
  }
  return out;
}

// The fields after the record kind; f.ok() tells whether they were well formed.
void readProvider(Fields& f, Provider& p, Lifetime& life) {
  // One statement per field keeps the reads in the order in which providerLine writes them.
  p.key = f.guid();
  p.flags = f.number<uint32_t>();
  life = f.life();
  p.name = f.text();
  p.service_name = f.text();
}

void readSublayer(Fields& f, Sublayer& s, Lifetime& life) {
  s.key = f.guid();
  s.flags = f.number<uint32_t>();
  life = f.life();
  s.provider_key = f.optionalGuid();
  s.weight = f.number<uint16_t>();
  s.name = f.text();
}

// An error names what was wrong; malformed fields otherwise show in f.ok().
base::Error readFilter(Fields& f, Filter& x, Lifetime& life) {
  x.key = f.guid();
  x.id = f.number<uint64_t>();
  x.flags = f.number<uint32_t>();
  life = f.life();
  x.provider_key = f.optionalGuid();
  auto layer = LayerFromName(f.raw());
  // The fallback only fills the member so that reading can go on. The unknown name is refused
  // after the conditions, and an unknown action likewise.
  x.layer = layer.value_or(Layer::kAleAuthConnectV4);
  x.sublayer_key = f.guid();
  x.weight = f.number<uint64_t>();
  std::string_view action = f.raw();
  x.action = action == "permit" ? Action::kPermit : Action::kBlock;
  x.name = f.text();
  const auto count = f.number<uint32_t>();
  // Testing ok() on each pass ends the loop when a large count meets a short line. A count that is
  // too small leaves fields unread, which the callers' done() test catches.
  for (uint32_t i = 0; f.ok() && i < count; ++i) {
    Condition c;
    auto field = FieldFromName(f.raw());
    c.field = field.value_or(Field::kFlags);
    c.match = static_cast<MatchType>(f.pick(kMatchNames));
    c.value.type = static_cast<ValueType>(f.pick(kTypeNames));
    std::string_view v = f.raw();
    if (c.value.type == ValueType::kByteBlob || c.value.type == ValueType::kByteArray16) {
      auto bytes = v == "%" ? base::Result<std::string>("") : base::HexDecode(v);
      if (!bytes) return base::Error::New("condition value");
      c.value.bytes = *bytes;
    } else {
      const std::optional<uint64_t> number = base::ParseUint<uint64_t>(v);
      if (!number) return base::Error::New("condition value");
      c.value.number = *number;
    }
    if (!field) return base::Error::New("condition field");
    x.conditions.push_back(std::move(c));
  }
  if (!layer || (action != "permit" && action != "block")) {
    return base::Error::New("layer or action");
  }
  return {};
}

template <typename T, typename Read>
base::Result<T> parseLine(std::string_view line, std::string_view kind, Read read) {
  Fields f(line);
  if (f.raw() != kind) return base::Fail(bad(std::string(kind) + " line: wrong record"));
  T object;
  // The lifetime field is read so that its form is checked and the later fields line up, then
  // dropped: only the object is returned.
  Lifetime life;
  base::Error err;
  // readFilter returns an error while the other two readers return nothing, so the call depends on
  // the reader's return type.
  if constexpr (std::is_same_v<decltype(read(f, object, life)), void>) {
    read(f, object, life);
  } else {
    err = read(f, object, life);
  }
  if (err) return base::Fail(bad(std::string(kind) + " line: " + err.Text()));
  if (!f.ok() || !f.done()) return base::Fail(bad(std::string(kind) + " line: malformed"));
  return object;
}

// An object passed to ObjectLine comes without a lifetime, yet the form has a field for one. It is
// written as "persistent" whatever the object's flags say.
constexpr Lifetime kLineLife{Lifetime::Kind::kPersistent, {}};

}  // namespace

std::string ObjectLine(const Provider& p) { return providerLine(p, kLineLife); }
std::string ObjectLine(const Sublayer& s) { return sublayerLine(s, kLineLife); }
std::string ObjectLine(const Filter& f) { return filterLine(f, kLineLife); }

base::Result<Provider> ParseProviderLine(std::string_view line) {
  return parseLine<Provider>(line, "provider", readProvider);
}
base::Result<Sublayer> ParseSublayerLine(std::string_view line) {
  return parseLine<Sublayer>(line, "sublayer", readSublayer);
}
base::Result<Filter> ParseFilterLine(std::string_view line) {
  return parseLine<Filter>(line, "filter", readFilter);
}

// Parse checks each record against those already read, so a provider must come before its
// sublayers, and both before the filters that name them. Within a kind the vector order is kept,
// which preserves the order of enumerations.
std::string State::Serialize() const {
  std::string out;
  out.append(kMagic).append(" ").append(kVersion).append("\n");
  out += "boot " + encode(boot_id_) + "\n";
  out += "next-filter " + std::to_string(next_filter_id_) + "\n";
  for (const auto& s : sessions_) {
    out += "session " + guidText(s.key) + " " + std::to_string(s.owner.pid) + " " +
           std::to_string(s.owner.start_time) + " " + encode(s.owner.boot_id) + " " +
           encode(s.name) + "\n";
  }
  for (const auto& [p, life] : providers_) out += providerLine(p, life) + "\n";
  for (const auto& [s, life] : sublayers_) out += sublayerLine(s, life) + "\n";
  for (const auto& [f, life] : filters_) out += filterLine(f, life) + "\n";
  return out;
}

base::Result<State> State::Parse(std::string_view text) {
  State st;
  size_t pos = 0;
  int line_no = 0;
  bool saw_next = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Serialize ends every record with a newline, so a missing one means the text was cut, even if
    // the last record looks whole.
    if (nl == std::string_view::npos) return base::Fail(bad("last line not terminated"));
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    const std::string where = "line " + std::to_string(line_no);
    Fields f(line);
    std::string_view kind = f.raw();
    if (line_no == 1) {
      if (kind != kMagic || f.raw() != kVersion || !f.done()) {
        return base::Fail(bad("not a state file of this version"));
      }
      continue;
    }
    base::Error err;
    if (kind == "boot") {
      st.boot_id_ = f.text();
    } else if (kind == "next-filter") {
      st.next_filter_id_ = f.number<uint64_t>();
      saw_next = true;
    } else if (kind == "session") {
      SessionRecord r;
      r.key = f.guid();
      r.owner.pid = f.number<int64_t>();
      r.owner.start_time = f.number<uint64_t>();
      r.owner.boot_id = f.text();
      r.name = f.text();
      // The rules are checked only on a well-formed record. Otherwise they would judge the
      // fallback values that failed reads leave behind; the malformed error below reports such a
      // line.
      if (f.ok() && f.done()) err = st.AddSession(r);
    } else if (kind == "provider") {
      Provider p;
      Lifetime life;
      readProvider(f, p, life);
      if (f.ok() && f.done()) err = st.insertProvider(p, life);
    } else if (kind == "sublayer") {
      Sublayer s;
      Lifetime life;
      readSublayer(f, s, life);
      if (f.ok() && f.done()) err = st.insertSublayer(s, life);
    } else if (kind == "filter") {
      Filter x;
      Lifetime life;
      if (auto e = readFilter(f, x, life)) return base::Fail(bad(where + ": " + e.Text()));
      // The insert calls take key, id and lifetime as read, so a reload neither renumbers filters
      // nor works out lifetimes again.
      if (f.ok() && f.done()) err = st.insertFilter(x, life);
    } else {
      return base::Fail(bad(where + ": unknown record"));
    }
    if (!f.ok() || !f.done()) return base::Fail(bad(where + ": malformed"));
    // Wrapping err itself, not ErrEngineFailure as bad() does, keeps the code of the broken rule
    // and adds the line number.
    if (err) return base::Fail(base::Wrap(err, "state file: " + where + ": %w"));
  }
  if (line_no == 0) return base::Fail(bad("empty"));
  // Without this record the counter would stay at its default of 1, and new filters could get ids
  // that loaded ones already hold.
  if (!saw_next) return base::Fail(bad("no filter counter"));
  return st;
}

}  // namespace quilo::wfp
