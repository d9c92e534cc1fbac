/*
 * Tests JSON values apart from the record tables: parsing text into a Value, checking keys for
 * uniqueness, converting numbers, and writing a Value back to text. Most tests run a table of
 * cases through one call and compare either the result or the kind of error. Several feed written
 * text back into the parser, so reader and writer check each other. UniqueKeys works on raw text,
 * and one test runs it beside Parse with unique_keys, since the two must agree. The tests share a
 * parsing helper but no state, so their order does not matter.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quilo::json {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile here. On
// failure the test is marked as failed but goes on with a default Value, so callers still check
// the shape before they index into it.
Value MustParse(std::string_view text) {
  base::Result<Value> v = Parse(text, 1 << 20);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v ? std::move(*v) : Value();
}

TEST(JsonParse, KeepsOrderDuplicatesAndNumberText) {
  // Numbers are kept as text: 1.50 and 1E2 keep their spelling, and the 30-digit one loses
  // nothing. Only -0 changes, to 0. The key b occurs twice and both members stay, in their places.
  Value v = MustParse(R"( {"b":1,"a":[true,null,"x"],"b":1.50,"n":-0,)"
                      R"("big":123456789012345678901234567890,"e":1E2} )");
  ASSERT_TRUE(v.is_object());
  const auto& m = v.Members();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[0].value.NumberText(), "1");
  EXPECT_EQ(m[2].value.NumberText(), "1.50");
  EXPECT_EQ(m[3].value.NumberText(), "0");
  EXPECT_EQ(m[4].value.NumberText(), "123456789012345678901234567890");
  EXPECT_EQ(m[5].value.NumberText(), "1E2");
  EXPECT_EQ(v.Find("b")->NumberText(), "1");  // the first of two
  ASSERT_EQ(m[1].value.Items().size(), 3u);
  EXPECT_TRUE(m[1].value.Items()[0].AsBool());
  EXPECT_TRUE(m[1].value.Items()[1].is_null());
  EXPECT_EQ(m[1].value.Items()[2].AsString(), "x");
  EXPECT_EQ(
      Write(v).value(),
      R"({"b":1,"a":[true,null,"x"],"b":1.50,"n":0,"big":123456789012345678901234567890,"e":1E2})");
}

TEST(JsonParse, ResolvesEscapes) {
  // A raw literal, so the escapes reach the parser instead of being resolved by the compiler.
  Value v = MustParse(R"(["\u0041\n\"\\\/", "\ud83d\ude00", "\u00e9", "a\u0000b"])");
  ASSERT_EQ(v.Items().size(), 4u);
  EXPECT_EQ(v.Items()[0].AsString(), "A\n\"\\/");
  // The two escapes form a surrogate pair for one code point: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(v.Items()[1].AsString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(v.Items()[2].AsString(), "\xC3\xA9");
  // The length is given because a string built from the bare literal would end at the NUL.
  EXPECT_EQ(v.Items()[3].AsString(), std::string("a\0b", 3));
}

TEST(JsonParse, RefusesMalformedDocuments) {
  // Strings with a NUL inside need an explicit length. 1e400 is well formed as text but exceeds
  // the largest double, about 1.8e308, and Parse treats that as a syntax error as well.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      R"({"a":1,})",
      "{} {}",
      "{}x",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "tru",
      "'a'",
      "[1 2]",
      R"({"a" 1})",
      R"({a:1})",
      "/* c */ 1",
      "\"\xFF\"",          // invalid UTF-8 inside a string
      "\"\xED\xA0\x80\"",  // an encoded surrogate
      "\"a\tb\"",          // a raw control character
      R"("\ud800")",       // a lone surrogate escape
      R"("\x41")",
      "\xEF\xBB\xBF{}",  // a byte order mark is not white space
      "\f1",             // form feed is not JSON white space
      std::string("1\0", 2),
      std::string("{}\0{}", 5),  // the parser underneath would stop at the NUL
  };
  for (const std::string& c : cases) {
    base::Result<Value> v = Parse(c, 1024);
    EXPECT_FALSE(v.has_value()) << testing::PrintToString(c);
    if (!v) {
      EXPECT_TRUE(base::Is(v.error(), ErrSyntax)) << testing::PrintToString(c);
    }
  }
}

TEST(JsonParse, ErrorTextGivesOffsetNotInput) {
  // The fault, a stray x, comes after the secret value, so an error that quoted the nearby input
  // would expose it in logs.
  base::Result<Value> v = Parse(R"({"token":"secret-value" x})", 1024);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text().find("secret"), std::string::npos) << v.error().Text();
  EXPECT_NE(v.error().Text().find("at byte"), std::string::npos) << v.error().Text();
}

TEST(JsonParse, SizeCapAndDepthLimit) {
  // The cap is inclusive: three bytes pass under a cap of 3. White space counts too, so the
  // trailing blank below makes the same array too large.
  EXPECT_TRUE(Parse("[1]", 3).has_value());
  base::Result<Value> big = Parse("[1] ", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ErrTooLarge);

  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deepest nesting allowed must pass and one level more must fail, which pins the limit to
  // the exact level.
  EXPECT_TRUE(Parse(nested(kMaxDepth), 1 << 20).has_value());
  base::Result<Value> deep = Parse(nested(kMaxDepth + 1), 1 << 20);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), ErrTooDeep);
  // The deepest a 4 MiB account answer could be: refused, not a stack overflow.
  base::Result<Value> deepest = Parse(std::string(4 << 20, '['), 4 << 20);
  ASSERT_FALSE(deepest.has_value());
  EXPECT_EQ(deepest.error(), ErrTooDeep);
  // Two arrays make depth 2; the number inside adds no level.
  EXPECT_TRUE(Parse("[[1]]", ParseOptions{.max_bytes = 5, .max_depth = 2}).has_value());
  EXPECT_FALSE(Parse("[[1]]", ParseOptions{.max_bytes = 5, .max_depth = 1}).has_value());
}

TEST(JsonParse, UniqueKeysOption) {
  ParseOptions strict{.max_bytes = 1024, .unique_keys = true};
  // Uniqueness holds within one object, so the same key may return in a nested object or in the
  // next list element.
  EXPECT_TRUE(Parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", strict).has_value());
  base::Result<Value> dup = Parse(R"({"x":[{"Epoch":1,"epoch":2}]})", strict);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), ErrDuplicateKey);
  // Without the option the same pair of keys is accepted; the check is opt-in.
  EXPECT_TRUE(Parse(R"({"Epoch":1,"epoch":2})", 1024).has_value());
}

TEST(JsonUniqueKeys, Cases) {
  struct Case {
    std::string doc;
    bool unique;
  };
  // True means a complete, valid document without repeated keys, so malformed text gives false as
  // well. Keys are compared after resolving escapes and folding case: the Kelvin sign U+212A folds
  // to k and meets the plain k. The last document is two objects of 7 bytes with a NUL between
  // them, 15 bytes in all.
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {"true", true},
      {"\"s\"", true},
      {"  {\"a\":1} \n\t\r ", true},
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", true},  // same key in other objects
      {R"([{"b":1},{"b":2}])", true},
      {R"({"a":{"b":1},"c":{"b":2}})", true},
      {R"({"command":"stop","COMMAND":"stop"})", false},
      {R"({"state":{"Epoch":"x","epoch":"y"}})", false},   // depth 2, another case
      {R"([1,{"k":1,"x":[{"k":1,"\u212a":2}]}])", false},  // Kelvin sign via escape
      {"[{\"k\":1,\"\xE2\x84\xAA\":2}]", false},           // Kelvin sign as UTF-8
      {R"({"a":1,"\u0041":2})", false},                    // escapes resolved first
      {R"({"\u0061":1,"a":2})", false},
      {R"({"a":1,"b":2,"a":3})", false},
      {R"({"ab":1,"a":2,"b":3})", true},
      {R"({"":1,"":2})", false},
      {"", false},
      {"   \n", false},
      {"{}{}", false},
      {"{} []", false},
      {"{} x", false},
      {"1 2", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[", false},
      {"]", false},
      {"{]", false},
      {"[}", false},
      {R"({"a":[1}])", false},
      {"[1e400]", false},
      {R"({"a":1e400})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\":\"\xFF\"}", false},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), false},
  };
  for (const Case& c : cases) EXPECT_EQ(UniqueKeys(c.doc), c.unique) << c.doc;
}

TEST(JsonUniqueKeys, DeepNestingWithoutRecursion) {
  // The deepest a control frame can hold, balanced and not.
  EXPECT_TRUE(UniqueKeys(std::string(2048, '[') + std::string(2048, ']')));
  EXPECT_TRUE(UniqueKeys(std::string(4096, '[') + std::string(4096, ']')));
  EXPECT_FALSE(UniqueKeys(std::string(4096, '[')));
  // Far deeper than any stack allows, with a duplicate at the bottom or not.
  const size_t depth = 100000;
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += R"({"a":[)";
    close += "]}";
  }
  EXPECT_TRUE(UniqueKeys(open + R"({"x":1,"y":2})" + close));
  // The repeat sits in the innermost object, so it is found only if the check really gets to the
  // bottom.
  EXPECT_FALSE(UniqueKeys(open + R"({"x":1,"X":2})" + close));
  EXPECT_FALSE(UniqueKeys(std::string(4 << 20, '[')));
}

// Objects with many keys are checked through a set: what the set holds must follow the objects
// as they open and close, and keys equal under case folding must still meet.
TEST(JsonUniqueKeys, ManyKeysInOneObject) {
  // Builds members without the braces, so that cases can add more: keys(0, 2) gives "k0":0,"k1":1.
  auto keys = [](int from, int to, std::string_view prefix = "k") {
    std::string out;
    for (int i = from; i < to; ++i) {
      if (!out.empty()) out += ",";
      out += "\"" + std::string(prefix) + std::to_string(i) + "\":" + std::to_string(i);
    }
    return out;
  };
  auto object = [](const std::string& members) { return "{" + members + "}"; };
  struct Case {
    std::string what;
    std::string doc;
    bool unique;
  };
  // Repeats are tried right after 15, 16, 100 and 2000 keys. In the case of an inner object with
  // the outer's keys, the outer has k0 to k49, the inner k0 to k99, and then the outer goes on
  // with k50 to k99. If the inner keys were not forgotten when that object closes, k50 would
  // wrongly count as a repeat.
  const Case cases[] = {
      {"15 keys", object(keys(0, 15)), true},
      {"16 keys", object(keys(0, 16)), true},
      {"2000 keys", object(keys(0, 2000)), true},
      {"the 16th repeats the first", object(keys(0, 15) + ",\"k0\":0"), false},
      {"the 17th repeats the 16th", object(keys(0, 16) + ",\"k15\":0"), false},
      {"the last of 2000 repeats the first", object(keys(0, 2000) + ",\"k0\":0"), false},
      {"a repeat in another letter case", object(keys(0, 100) + ",\"K50\":0"), false},
      {"a repeat written with an escape", object(keys(0, 100) + ",\"\\u006b7\":0"), false},
      {"sibling objects with the same keys",
       "[" + object(keys(0, 100)) + "," + object(keys(0, 100)) + "]", true},
      {"an inner object with the outer's keys",
       object(keys(0, 50) + ",\"inner\":" + object(keys(0, 100)) + "," + keys(50, 100)), true},
      {"an outer key repeated after a large inner object",
       object(keys(0, 50) + ",\"inner\":" + object(keys(100, 200)) + ",\"k3\":0"), false},
      {"a repeat inside an inner object",
       object(keys(0, 50) + ",\"inner\":" + object(keys(0, 30) + ",\"k29\":1")), false},
      {"deep objects of many keys each",
       object(keys(0, 20) + ",\"a\":" + object(keys(0, 20) + ",\"a\":" + object(keys(0, 20)))),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UniqueKeys(c.doc), c.unique) << c.what;
    base::Result<Value> parsed =
        Parse(c.doc, ParseOptions{.max_bytes = 1 << 20, .unique_keys = true});
    // Parsing with unique_keys has to reach the same verdict as the check on the raw text.
    EXPECT_EQ(parsed.has_value(), c.unique) << c.what;
    if (!parsed) {
      // These documents are otherwise well formed, so a repeated key is the only error that fits.
      EXPECT_EQ(parsed.error(), ErrDuplicateKey) << c.what;
    }
  }
}

// An empty view may have no storage at all: nothing reads through its null pointer.
TEST(JsonParse, EmptyViewWithoutStorage) {
  const std::string_view none;
  // Confirms the premise: a view made from an empty literal would have a non-null pointer and test
  // nothing new.
  ASSERT_EQ(none.data(), nullptr);
  base::Result<Value> v = Parse(none, 16);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::Is(v.error(), ErrSyntax));
  EXPECT_FALSE(UniqueKeys(none));
  EXPECT_FALSE(Parse(none, ParseOptions{.max_bytes = 16, .unique_keys = true, .wipe = true}));
}

// A document that may hold a secret reads as any other; json::Wipe empties every string of it.
TEST(JsonParse, WipedDocumentsReadTheSame) {
  const std::string text = R"({"token":"abcdefghijklmnopqrstuvwxyz","list":["a","bb",{"k":"v"}],)"
                           R"("n":-0,"e":"\u00e9"})";
  base::Result<Value> plain = Parse(text, 1024);
  base::Result<Value> wiped = Parse(text, ParseOptions{.max_bytes = 1024, .wipe = true});
  ASSERT_TRUE(plain && wiped);
  // wipe must not change what is read, whether strings are short or long, are keys, or contain
  // escapes.
  EXPECT_EQ(*plain, *wiped);
  Wipe(*wiped);
  // Keys and string values are emptied while the nesting and the number of members stay. The keys
  // are now all equal, which Write accepts.
  EXPECT_EQ(Write(*wiped).value(), R"({"":"","":["","",{"":""}],"":0,"":""})");
}

TEST(JsonValue, IntegersAreExactAndInRange) {
  struct Case {
    std::string text;
    // Left empty when the conversion should succeed; the loop branches on that.
    base::Error err;  // for int64
    int64_t value = 0;
  };
  // What counts is the numeric value, not the spelling: 1.5E1 is 15 and 100e-2 is 1, while 1e-1
  // has a fraction. Zero stays zero under any exponent, and exponents too long for an integer must
  // still give the right kind of error. The int64_t limits must come out exactly, which a detour
  // through double would not allow.
  const Case cases[] = {
      {"0", {}, 0},
      {"-0", {}, 0},
      {"42", {}, 42},
      {"1.0", {}, 1},
      {"1e2", {}, 100},
      {"1.5E1", {}, 15},
      {"100e-2", {}, 1},
      {"0.0e999999999999999999999", {}, 0},
      {"9223372036854775807", {}, INT64_MAX},
      {"-9223372036854775808", {}, INT64_MIN},
      {"1.5", ErrNotInteger},
      {"1e-1", ErrNotInteger},
      {"123.0001", ErrNotInteger},
      {"1e-999999999999999999999", ErrNotInteger},
      {"9223372036854775808", ErrRange},
      {"-9223372036854775809", ErrRange},
      {"1e19", ErrRange},
      {"1e999999999999999999999", ErrRange},
      {"123456789012345678901234567890", ErrRange},
  };
  for (const Case& c : cases) {
    // Each text is a valid number by itself, so a later failure belongs to the conversion.
    base::Result<Value> v = Value::NumberFromText(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    base::Result<int64_t> i = v->AsInt64();
    if (c.err) {
      ASSERT_FALSE(i.has_value()) << c.text;
      EXPECT_EQ(i.error(), c.err) << c.text << ": " << i.error().Text();
    } else {
      ASSERT_TRUE(i.has_value()) << c.text << ": " << i.error().Text();
      EXPECT_EQ(*i, c.value) << c.text;
    }
  }
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).AsInteger<uint64_t>().value(), UINT64_MAX);
  // 1e19 is too large for int64_t, as the table shows, but fits uint64_t, which ends near 1.8e19.
  EXPECT_EQ(Value::NumberFromText("1e19")->AsInteger<uint64_t>().value(), 10000000000000000000u);
  // A negative number is refused for an unsigned type instead of wrapping round to a large one.
  EXPECT_EQ(Value(-1).AsInteger<uint32_t>().error(), ErrRange);
  EXPECT_EQ(Value(128).AsInteger<int8_t>().error(), ErrRange);
  EXPECT_EQ(Value(-128).AsInteger<int8_t>().value(), -128);
  // No conversion between kinds: digits in a string and a boolean are type errors.
  EXPECT_EQ(Value("1").AsInt64().error(), ErrType);
  EXPECT_EQ(Value(true).AsInt64().error(), ErrType);
  EXPECT_FALSE(Value::NumberFromText("01").has_value());
  EXPECT_FALSE(Value::NumberFromText("inf").has_value());
}

TEST(JsonValue, Doubles) {
  EXPECT_DOUBLE_EQ(Value::NumberFromText("-1.25e2")->AsDouble().value(), -125.0);
  // A number too small for a double becomes zero without an error, whereas one too large is
  // refused.
  EXPECT_EQ(Value::NumberFromText("1e-400")->AsDouble().value(), 0.0);
  EXPECT_EQ(Value::NumberFromText("1e400")->AsDouble().error(), ErrRange);
  EXPECT_EQ(Write(Value(0.1)).value(), "0.1");
  EXPECT_EQ(Write(Value(1e21)).value(), "1e+21");
  // JSON has no text for infinity or NaN, so writing fails.
  EXPECT_EQ(Write(Value(std::numeric_limits<double>::infinity())).error(), ErrNotEncodable);
  EXPECT_EQ(Write(Value(std::nan(""))).error(), ErrNotEncodable);
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\"\\/", R"("\"\\/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> out = Write(Value(c.in));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.out);
    // What we write reads back as what we had.
    EXPECT_EQ(MustParse(*out).AsString(), c.in);
  }
  EXPECT_EQ(Write(Value("\xFF")).error(), ErrNotEncodable);
  Value bad_key = Value::MakeObject();
  // 0xC3 starts a two-byte UTF-8 sequence that is cut short here; keys are checked on writing just
  // as values are.
  bad_key.Add("\xC3", 1);
  EXPECT_EQ(Write(bad_key).error(), ErrNotEncodable);
}

TEST(JsonWriter, BuildsDocumentsInOrder) {
  Value config = Value::MakeObject(
      {{"log", Value::MakeObject({{"disabled", true}})}, {"inbounds", Value::MakeArray()}});
  // Must be a reference: it points at the element inside config, so the calls below fill the
  // document itself, not a copy.
  Value& inbound = config.Find("inbounds")->Push(Value::MakeObject());
  inbound.Add("type", "tun");
  inbound.Add("mtu", 1500);
  inbound.Add("address", Value::MakeArray({"172.19.0.1/30", "fdfe::1/126"}));
  inbound.Add("weight", uint64_t{18446744073709551615u});
  // Replaces the existing value in place: log stays first in the output and does not appear twice.
  config.Set("log", nullptr);
  config.Add("route", Value::MakeObject({{"final", "proxy"}, {"auto_detect", false}}));
  EXPECT_EQ(Write(config).value(),
            R"({"log":null,"inbounds":[{"type":"tun","mtu":1500,)"
            R"("address":["172.19.0.1/30","fdfe::1/126"],"weight":18446744073709551615}],)"
            R"("route":{"final":"proxy","auto_detect":false}})");
  // Numbers built from C++ integers must compare equal to the same numbers parsed from text.
  EXPECT_EQ(MustParse(Write(config).value()), config);
  EXPECT_EQ(Write(Value::MakeObject()).value(), "{}");
  EXPECT_EQ(Write(Value::MakeArray({Value::MakeArray(), Value::MakeObject()})).value(), "[[],{}]");
}

}  // namespace
}  // namespace quilo::json
