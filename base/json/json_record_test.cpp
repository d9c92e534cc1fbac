// Records declared through field tables: strict and lenient reading, writing.
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace quilo::json {
namespace {

enum class Phase { kUnknown, kIdle, kProtected };
// kUnknown has no entry on purpose: no text reads as it, and Encode refuses a Snapshot whose phase
// was never set.
inline constexpr EnumText<Phase> kPhaseTexts[] = {{Phase::kIdle, "idle"},
                                                  {Phase::kProtected, "protected"}};
std::span<const EnumText<Phase>> JsonEnum(Tag<Phase>) { return kPhaseTexts; }

// Texts and enumerators map both ways through the one table; what it lacks has neither.
TEST(EnumTextTest, NamesAndValuesComeFromTheTable) {
  EXPECT_EQ(EnumName(Phase::kProtected), "protected");
  EXPECT_EQ(EnumName(Phase::kUnknown), "");
  EXPECT_EQ(EnumValue<Phase>("idle"), Phase::kIdle);
  EXPECT_EQ(EnumValue<Phase>("protected"), Phase::kProtected);
  // Near misses: lookup neither trims nor folds case. The empty text does not lead back to
  // kUnknown either, although EnumName gives an empty name for it.
  for (std::string_view text : {"", "Idle", "idle ", "unknown"}) {
    EXPECT_EQ(EnumValue<Phase>(text), std::nullopt) << text;
  }
}

// Tests build this by position, as in Selection{"country", "NL"}, so the member order matters to
// them.
struct Selection {
  std::string mode;
  std::string country_code;
  friend bool operator==(const Selection&, const Selection&) = default;
};
// mode has no flag and must be present when read. country_code may be missing, and an empty one is
// not written.
const Table<Selection>& JsonFields(Tag<Selection>) {
  static const Table<Selection> table{
      Field("mode", &Selection::mode),
      Field("country_code", &Selection::country_code, kOmitEmpty),
  };
  return table;
}

struct Candidate {
  std::string profile_id;
  std::string node_id;
};
// Both keys are required, which lets a list element with only one of them show how the path of a
// nested error is built.
const Table<Candidate>& JsonFields(Tag<Candidate>) {
  static const Table<Candidate> table{
      Field("profile_id", &Candidate::profile_id),
      Field("node_id", &Candidate::node_id),
  };
  return table;
}

// Members declared in another order than the table writes them.
struct Request {
  // Read and written as an ordinary JSON string; the tests look at the content through Reveal().
  base::Secret device_token;
  std::string command;
  int64_t version = 0;
  std::string account_origin;
  std::string epoch;
  int64_t generation = 0;
  std::optional<Selection> selection;
  bool map_origin = false;
};
// Writing follows this order, not that of the members. For selection, null and a missing key both
// read as nullopt, and nullopt is left out on writing.
const Table<Request>& JsonFields(Tag<Request>) {
  static const Table<Request> table{
      Field("account_origin", &Request::account_origin, kOmitEmpty),
      Field("version", &Request::version),
      Field("command", &Request::command),
      Field("epoch", &Request::epoch, kOmitEmpty),
      Field("generation", &Request::generation, kOmitEmpty),
      Field("device_token", &Request::device_token, kOmitEmpty),
      Field("selection", &Request::selection, kNullable | kOmitEmpty),
      Field("map_origin", &Request::map_origin, kOmitEmpty),
  };
  return table;
}

struct Snapshot {
  Phase phase = Phase::kUnknown;
  int32_t port = 0;
  uint8_t level = 0;
  double latitude = 0;
  std::vector<Candidate> candidates;
  std::optional<Candidate> candidate;
  std::vector<std::string> origins;
  Value extra;
  std::string note;
};
// The flags differ so that the tests can tell them apart. kOptional fields may be missing but are
// written even when empty, kOmitEmpty ones are left out. candidate is a std::optional without
// kNullable, so a null for it is refused in strict reading.
const Table<Snapshot>& JsonFields(Tag<Snapshot>) {
  static const Table<Snapshot> table{
      Field("phase", &Snapshot::phase),
      Field("port", &Snapshot::port, kOptional),
      Field("level", &Snapshot::level, kOptional),
      Field("latitude", &Snapshot::latitude, kOptional),
      Field("candidates", &Snapshot::candidates, kOptional),
      Field("candidate", &Snapshot::candidate, kOmitEmpty),
      Field("origins", &Snapshot::origins, kOmitEmpty),
      Field("extra", &Snapshot::extra, kNullable | kOmitEmpty),
      Field("note", &Snapshot::note, kNullable | kOmitEmpty),
  };
  return table;
}

// Two fields whose names differ only in case: the exact name wins.
struct Twins {
  int lower = 0;
  int upper = 0;
};
// The order counts: a key such as "Id" matches neither name exactly and goes to the first one
// listed, "id".
const Table<Twins>& JsonFields(Tag<Twins>) {
  static const Table<Twins> table{
      Field("id", &Twins::lower, kOptional),
      Field("ID", &Twins::upper, kOptional),
  };
  return table;
}

// Stands for the error a caller passes in the decode options, to be found again in front of the
// detailed reason.
const base::Error kRejected = base::Error::New("desktop command rejected");

// All eight keys are present with values other than the defaults, so a field that was skipped
// would show.
TEST(JsonRecord, StrictReadOfAFullRequest) {
  base::Result<Request> r = DecodeStrict<Request>(
      R"({"account_origin":"https://a.test","version":1,"command":"connect","epoch":"e1",)"
      R"("generation":7,"device_token":"tok","selection":{"mode":"country","country_code":"NL"},)"
      R"("map_origin":true})",
      4096);
  // An ASSERT, because the lines after it read through r, which holds no record if decoding
  // failed.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->account_origin, "https://a.test");
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->command, "connect");
  EXPECT_EQ(r->epoch, "e1");
  EXPECT_EQ(r->generation, 7);
  EXPECT_EQ(r->device_token.Reveal(), "tok");
  ASSERT_TRUE(r->selection.has_value());
  EXPECT_EQ(*r->selection, (Selection{"country", "NL"}));
  EXPECT_TRUE(r->map_origin);
}

// Each document breaks a single rule, so the error cannot stem from another one. The table gives
// the kind of error and, where the path matters, the whole text.
TEST(JsonRecord, StrictReadRefusals) {
  struct Case {
    std::string doc;
    base::Error err;
    std::string text;  // expected error text, when the path matters
  };
  // 9223372036854775808 is one more than the largest int64_t, hence out of range, while 1.5 fails
  // earlier as no integer. Keys differing only in case count as duplicates at the top level and
  // inside selection alike.
  const Case cases[] = {
      {R"({"version":1,"command":"stop","extra":1})", ErrUnknownKey, R"(unknown JSON key "extra")"},
      {R"({"version":1,"command":"x","selection":{"mode":"best","moda":1}})", ErrUnknownKey,
       R"(json field selection: unknown JSON key "moda")"},
      {R"({"version":"1","command":"stop"})", ErrType, "json field version: wrong JSON type"},
      {R"({"version":1,"command":7})", ErrType, ""},
      {R"({"version":1,"command":"x","selection":[]})", ErrType, ""},
      {R"({"version":1,"command":"x","map_origin":1})", ErrType, ""},
      {R"({"version":1.5,"command":"stop"})", ErrNotInteger, ""},
      {R"({"version":1,"command":"stop","generation":9223372036854775808})", ErrRange,
       "json field generation: JSON number out of range"},
      {R"({"version":1,"command":"stop","generation":1e300})", ErrRange, ""},
      {R"({"version":null,"command":"stop"})", ErrNull,
       "json field version: JSON null not allowed"},
      {R"({"version":1,"command":"stop","epoch":null})", ErrNull, ""},  // optional, not nullable
      {R"({"command":"stop"})", ErrMissing, "json field version: required JSON key missing"},
      {R"({"version":1,"command":"x","selection":{"country_code":"NL"}})", ErrMissing,
       "json field selection.mode: required JSON key missing"},
      {R"({"version":1,"command":"stop","Command":"stop"})", ErrDuplicateKey, ""},
      {R"({"version":1,"command":"stop","COMMAND":"x"})", ErrDuplicateKey, ""},
      {R"({"version":1,"command":"x","selection":{"mode":"a","Mode":"b"}})", ErrDuplicateKey, ""},
      {R"({"version":1,"command":"stop"} {})", ErrSyntax, ""},
      {R"({"version":1,"command":"stop"}x)", ErrSyntax, ""},
      {"{\"version\":1,\"command\":\"\xC3\x28\"}", ErrSyntax, ""},  // invalid UTF-8
      {R"([{"version":1,"command":"stop"}])", ErrType, ""},
      {R"("stop")", ErrType, ""},
      {"", ErrSyntax, ""},
  };
  for (const Case& c : cases) {
    base::Result<Request> r = DecodeStrict<Request>(c.doc, 4096);
    ASSERT_FALSE(r.has_value()) << c.doc;
    // Compared with Is, not ==, because an error inside a field comes wrapped in the path of that
    // field.
    EXPECT_TRUE(base::Is(r.error(), c.err)) << c.doc << ": " << r.error().Text();
    // An empty text means that only the kind of error is checked for this case.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.doc;
    }
  }
  // The document is valid and 30 bytes long, so with a cap of 10 its size is the only reason to
  // refuse it.
  base::Result<Request> big = DecodeStrict<Request>(R"({"version":1,"command":"stop"})", 10);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ErrTooLarge);
}

TEST(JsonRecord, KeysMatchExactlyFirstThenWithoutCase) {
  // None of these keys matches a field exactly, so each falls back to the match without case,
  // including MODE in the nested record.
  base::Result<Request> r =
      DecodeStrict<Request>(R"({"VERSION":1,"Command":"stop","Selection":{"MODE":"best"}})", 4096);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->command, "stop");
  EXPECT_EQ(r->selection->mode, "best");

  // "ID" goes to the field named exactly so, though "id" comes first and folds to it.
  base::Result<Twins> t = DecodeLenient<Twins>(R"({"ID":2,"id":1})", 64);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->lower, 1);
  EXPECT_EQ(t->upper, 2);
  // Strictly, the two keys are one key written twice.
  EXPECT_EQ(DecodeStrict<Twins>(R"({"ID":2,"id":1})", 64).error(), ErrDuplicateKey);
  // A key matching neither exactly takes the first field it folds to.
  t = DecodeLenient<Twins>(R"({"Id":3})", 64);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lower, 3);
  // Zero, not the 2 of the earlier read: decoding starts from a new record, and a folded key fills
  // one field only.
  EXPECT_EQ(t->upper, 0);
}

TEST(JsonRecord, NullableOptionalsAndTypes) {
  base::Result<Request> r =
      DecodeStrict<Request>(R"({"version":1,"command":"stop","selection":null})", 4096);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Null is accepted here because the field is nullable, and it gives the same nullopt as a
  // missing key.
  EXPECT_FALSE(r->selection.has_value());

  // Uses values at the edge of what must pass: 255 is the largest uint8_t. port is an int32_t, so
  // 65535 is no limit of the field.
  base::Result<Snapshot> s =
      DecodeStrict<Snapshot>(R"({"phase":"protected","port":65535,"level":255,"latitude":-33.5,)"
                             R"("candidates":[{"profile_id":"p","node_id":"n"}],)"
                             R"("candidate":{"profile_id":"q","node_id":"m"},)"
                             R"("origins":["a","b"],"extra":{"any":[1,"x"]},"note":null})",
                             4096);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->phase, Phase::kProtected);
  EXPECT_EQ(s->port, 65535);
  EXPECT_EQ(s->level, 255);
  EXPECT_DOUBLE_EQ(s->latitude, -33.5);
  ASSERT_EQ(s->candidates.size(), 1u);
  EXPECT_EQ(s->candidates[0].node_id, "n");
  EXPECT_EQ(s->candidate->profile_id, "q");
  EXPECT_EQ(s->origins, (std::vector<std::string>{"a", "b"}));
  // extra takes JSON of any shape and keeps it as a Value; writing it out is a short way to
  // compare the whole tree.
  EXPECT_EQ(Write(s->extra).value(), R"({"any":[1,"x"]})");
  // A plain string has no null state, so a nullable one reads null as the empty string.
  EXPECT_EQ(s->note, "");

  struct Case {
    std::string doc;
    base::Error err;
    std::string text;
  };
  // 256 and -1 lie just outside uint8_t, and 2147483648 is one past the largest int32_t. List
  // positions in a path count from zero, so the second candidate, which lacks node_id, is reported
  // as candidates[1].
  const Case cases[] = {
      {R"({"phase":"stopping"})", ErrEnum, "json field phase: JSON value not allowed"},
      {R"({"phase":"Idle"})", ErrEnum, ""},  // enumerations compare byte for byte
      {R"({"phase":1})", ErrType, ""},
      {R"({"phase":"idle","level":256})", ErrRange, ""},
      {R"({"phase":"idle","level":-1})", ErrRange, ""},
      {R"({"phase":"idle","port":2147483648})", ErrRange, ""},
      {R"({"phase":"idle","candidates":[{"profile_id":"p","node_id":"n"},{"profile_id":"p"}]})",
       ErrMissing, "json field candidates[1].node_id: required JSON key missing"},
      {R"({"phase":"idle","candidates":[null]})", ErrType, ""},
      {R"({"phase":"idle","origins":["a",1]})", ErrType, "json field origins[1]: wrong JSON type"},
      {R"({"phase":"idle","candidate":null})", ErrNull, ""},
  };
  for (const Case& c : cases) {
    base::Result<Snapshot> bad = DecodeStrict<Snapshot>(c.doc, 4096);
    ASSERT_FALSE(bad.has_value()) << c.doc;
    EXPECT_TRUE(base::Is(bad.error(), c.err)) << c.doc << ": " << bad.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(bad.error().Text(), c.text) << c.doc;
    }
  }
}

TEST(JsonRecord, LenientReadIgnoresUnknownKeysOnly) {
  // Unknown keys appear at the top level and inside candidate, and two known keys are repeated,
  // one of them in another case. None of this stops a lenient read.
  base::Result<Snapshot> s = DecodeLenient<Snapshot>(
      R"({"phase":"idle","new_field":{"deep":[1,2]},"candidate":{"profile_id":"p","node_id":"n",)"
      R"("extra_inner":true},"port":null,"PORT":null,"note":"a","note":"b"})",
      1 << 22);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->phase, Phase::kIdle);
  EXPECT_EQ(s->candidate->node_id, "n");
  // Null for the optional port is let through here and leaves the default. For the required phase,
  // further down, null is still an error.
  EXPECT_EQ(s->port, 0);
  EXPECT_EQ(s->note, "b");  // a later key wins

  // Known fields are still checked.
  EXPECT_TRUE(
      base::Is(DecodeLenient<Snapshot>(R"({"phase":"idle","port":"80"})", 1024).error(), ErrType));
  // Leniency does not extend to required keys: phase is missing here and null in the next line,
  // and both are refused.
  EXPECT_TRUE(base::Is(DecodeLenient<Snapshot>(R"({"port":80})", 1024).error(), ErrMissing));
  EXPECT_TRUE(base::Is(DecodeLenient<Snapshot>(R"({"phase":null})", 1024).error(), ErrNull));
  EXPECT_TRUE(base::Is(DecodeLenient<Snapshot>(R"({"phase":"idle","port":1.5})", 1024).error(),
                       ErrNotInteger));
  // Text after the end of the document stays a syntax error in lenient reading too.
  EXPECT_TRUE(base::Is(DecodeLenient<Snapshot>(R"({"phase":"idle"} 1)", 1024).error(), ErrSyntax));
}

// The result must answer to the caller's error under Is and still carry the path and reason in its
// text.
TEST(JsonRecord, CallerErrorValueWrapsTheReason) {
  base::Result<Request> r = DecodeStrict<Request>(
      R"({"version":1,"command":"x","selection":{"mode":2}})", 4096, {.error = kRejected});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kRejected));
  EXPECT_EQ(r.error().Text(),
            "desktop command rejected: json field selection.mode: wrong JSON type");
  // A syntax error arises before any field is reached, and it has to be wrapped in the caller's
  // error just the same.
  r = DecodeStrict<Request>("{", 4096, {.error = kRejected});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kRejected));
}

TEST(JsonRecord, UnknownKeyTextIsEscapedAndShort) {
  // The key decodes to a line feed, a percent sign, w and a quote, followed by 100 times x. The
  // message shows those four characters and 36 of the x, 40 in all, and then dots. It escapes the
  // line feed and the quote, and %w passes through as plain text.
  base::Result<Selection> r = DecodeStrict<Selection>(
      "{\"mode\":\"a\",\"\\n%w\\\"" + std::string(100, 'x') + "\":1}", 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(unknown JSON key "\n%w\")" + std::string(36, 'x') + R"(...")");
  EXPECT_TRUE(base::Is(r.error(), ErrUnknownKey));
}

TEST(JsonRecord, WritesTableOrderAndOmitsEmpty) {
  Request r;
  r.version = 1;
  r.command = "stop";
  // Only the two fields without kOmitEmpty appear; the empty strings, the zero generation, nullopt
  // and false are left out.
  EXPECT_EQ(Encode(r).value(), R"({"version":1,"command":"stop"})");

  r.account_origin = "https://a.test/?a=<b>&c";
  r.command = "connect";
  r.epoch = "e";
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minus sign could not be applied to it.
  r.generation = -9223372036854775807 - 1;
  r.device_token = base::Secret("tok");
  // The empty country_code shows that omission also works inside a nested record.
  r.selection = Selection{"best", ""};
  r.map_origin = true;
  const std::string text = Encode(r).value();
  EXPECT_EQ(text, R"({"account_origin":"https://a.test/?a=\u003cb\u003e\u0026c","version":1,)"
                  R"("command":"connect","epoch":"e","generation":-9223372036854775808,)"
                  R"("device_token":"tok","selection":{"mode":"best"},"map_origin":true})");
  base::Result<Request> back = DecodeStrict<Request>(text, 4096);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->account_origin, r.account_origin);
  EXPECT_EQ(back->generation, r.generation);
  EXPECT_EQ(back->device_token.Reveal(), "tok");

  // Required and plain optional fields are written even when empty; nullopt without
  // kOmitEmpty is null.
  Snapshot s;
  // Has to be set before Encode, as the default kUnknown has no text and would make it fail.
  s.phase = Phase::kIdle;
  EXPECT_EQ(Encode(s).value(),
            R"({"phase":"idle","port":0,"level":0,"latitude":0,"candidates":[]})");
  s.candidates.push_back({"p", "n"});
  s.origins = {"o"};
  s.extra = Value::MakeObject({{"k", Value::MakeArray({1})}});
  EXPECT_EQ(
      Encode(s).value(),
      R"({"phase":"idle","port":0,"level":0,"latitude":0,)"
      R"("candidates":[{"profile_id":"p","node_id":"n"}],"origins":["o"],"extra":{"k":[1]}})");
  // An enumerator without a text cannot be written.
  s.phase = Phase::kUnknown;
  // One field that cannot be written fails the whole record; no partial text is returned.
  EXPECT_EQ(Encode(s).error(), ErrNotEncodable);
  // Put back to a valid value so that the next refusal can only come from note, whose byte 0xFF is
  // not valid UTF-8.
  s.phase = Phase::kIdle;
  s.note = "\xFF";
  EXPECT_EQ(Encode(s).error(), ErrNotEncodable);
}

// A field reached through functions, refusing values it does not accept.
struct Port {
  // An int in the program but a string of digits in JSON; the accessor below converts between
  // them.
  int value = 0;
};
// The getter supplies the text to write and the setter takes the text read. The setter reports
// failure through its return value, and an empty Error means success.
const Table<Port>& JsonFields(Tag<Port>) {
  static const Table<Port> table{
      Accessor<Port>(
          "port", [](const Port& p) { return std::to_string(p.value); },
          [](Port& p, std::string text) -> base::Error {
            // Must come before stoi, which throws on an empty string and would read "4x" as 4.
            // Five digits give at most 99999, so the conversion cannot overflow an int.
            if (text.empty() || text.size() > 5 ||
                text.find_first_not_of("0123456789") != text.npos) {
              // Returns before the assignment, so a refused text leaves the value as it was.
              return ErrRange;
            }
            p.value = std::stoi(text);
            return {};
          }),
  };
  return table;
}

TEST(JsonRecord, AccessorFields) {
  base::Result<Port> p = DecodeStrict<Port>(R"({"port":"443"})", 64);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->value, 443);
  EXPECT_EQ(Encode(*p).value(), R"({"port":"443"})");
  base::Result<Port> bad = DecodeStrict<Port>(R"({"port":"4x"})", 64);
  ASSERT_FALSE(bad.has_value());
  // The setter returned a bare ErrRange; the reader has put the field's path in front of it.
  EXPECT_EQ(bad.error().Text(), "json field port: JSON number out of range");
}

TEST(JsonRecord, FromValueAndToValue) {
  // Decoding can also start from a tree that is already parsed, and the mode again decides about
  // the unknown key "extra".
  Value v = Parse(R"({"mode":"best","extra":1})", 1024).value();
  EXPECT_TRUE(base::Is(FromValue<Selection>(v, Mode::kStrict).error(), ErrUnknownKey));
  base::Result<Selection> s = FromValue<Selection>(v, Mode::kLenient);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mode, "best");
  // A single member is expected: the lenient read dropped "extra", and the empty country_code is
  // omitted as it is by Encode.
  EXPECT_EQ(ToValue(*s).value(), Value::MakeObject({{"mode", "best"}}));
}

}  // namespace
}  // namespace quilo::json
