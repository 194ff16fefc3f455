/*
 * Checks the JSON codec from the outside: fixture records are encoded and compared with exact
 * text, decoded again, and fed bad input whose error texts are compared word for word. A second
 * group decodes tables of cases in two ways, through a tree and through Unmarshal, and demands the
 * same record and error from both, while PullDocument tells whether the tree was needed. The rest
 * covers the number and string forms of Writer, duration and RFC 3339 text, and string lookup in a
 * tree.
 */
#include "com/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "com/duration.h"
#include "com/json_value.h"
#include "com/time.h"

namespace mv::testjson {

// Both members are omitted when empty, so Inner{} encodes as {}, which lets the tests tell a
// present record from an absent one.
struct Inner {
  std::string a;
  int32_t b = 0;
  bool operator==(const Inner&) const = default;
};
MV_JSON_DECLARE(Inner)
MV_JSON_DEFINE(Inner, json::Field("a", &Inner::a, json::kOmitEmpty), json::Field("b", &Inner::b, json::kOmitEmpty))

struct Meta {
  std::string kind;
  bool operator==(const Meta&) const = default;
};
MV_JSON_DECLARE(Meta)
MV_JSON_DEFINE(Meta, json::Field("kind", &Meta::kind, json::kOmitEmpty))

struct Outer {
  // Inlined: its kind appears among the members of Outer itself, ahead of name.
  Meta meta;
  std::string name;
  std::optional<int64_t> count;
  // An empty list is written as null; exact, being wrapped in optional, can tell null from [].
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> exact;
  std::map<std::string, std::string> labels;
  // kOmitEmpty does not drop an empty record: the zero value still writes "inner":{}.
  Inner inner;
  std::optional<Inner> ptr;
  double ratio = 0;
  // Goes up to 2^64 - 1, which neither int64_t nor a double can hold exactly.
  uint64_t big = 0;
  Duration every;
  // Marked kOmitEmpty as well, yet an unset time is written as null.
  Time at;
  // Written as base64: the two bytes of hi become aGk=.
  std::vector<uint8_t> bytes;
  json::RawJSON raw;
  nlohmann::json any;
  bool operator==(const Outer&) const = default;
};
MV_JSON_DECLARE(Outer)
MV_JSON_DEFINE(Outer, json::Inline(&Outer::meta), json::Field("name", &Outer::name),
               json::Field("count", &Outer::count), json::Field("tags", &Outer::tags),
               json::Field("exact", &Outer::exact), json::Field("labels", &Outer::labels, json::kOmitEmpty),
               json::Field("inner", &Outer::inner, json::kOmitEmpty), json::Field("ptr", &Outer::ptr, json::kOmitEmpty),
               json::Field("ratio", &Outer::ratio, json::kOmitEmpty), json::Field("big", &Outer::big, json::kOmitZero),
               json::Field("every", &Outer::every), json::Field("at", &Outer::at, json::kOmitEmpty),
               json::Field("bytes", &Outer::bytes, json::kOmitEmpty), json::Field("raw", &Outer::raw, json::kOmitEmpty),
               json::Field("any", &Outer::any, json::kOmitEmpty))

std::string Enc(const Outer& o) {
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. On failure the
  // empty string makes the caller's comparison fail too.
  auto s = json::Marshal(o);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// Compares whole texts, so member order, omission and number form are all pinned down. A field
// added to Outer without an omit option changes both expected texts.
TEST(JsonCodec, EncodingRules) {
  struct Case {
    const char* name;
    Outer value;
    const char* want;
  };
  Outer full;
  full.meta.kind = "K";
  full.name = "n";
  full.count = 3;
  full.tags = {"x"};
  full.exact = std::vector<std::string>{};
  full.labels = {{"b", "2"}, {"a", "1"}};
  full.inner = {"i", 0};
  // A present record with nothing in it gives "ptr":{}, while an absent one drops the key.
  full.ptr = Inner{};
  full.ratio = 0.5;
  full.big = 18446744073709551615ULL;
  full.every = Duration::Hours(72);
  full.at = Time::FromUnix(1781493964);
  full.bytes = {'h', 'i'};
  full.raw.text = R"({"z":1})";
  full.any = nlohmann::json{{"k", {1, 2.5}}};
  const Case cases[] = {
      {"zero value: required members written, absent optional and list as null",
       Outer{},
       R"({"name":"","count":null,"tags":null,"exact":null,"inner":{},"every":"0s","at":null})"},
      {"every member present, inline first, map keys sorted, present-empty list kept",
       full,
       R"({"kind":"K","name":"n","count":3,"tags":["x"],"exact":[],"labels":{"a":"1","b":"2"},)"
       R"("inner":{"a":"i"},"ptr":{},"ratio":0.5,"big":18446744073709551615,"every":"72h0m0s",)"
       R"("at":"2026-06-15T03:26:04Z","bytes":"aGk=","raw":{"z":1},"any":{"k":[1,2.5]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.value), c.want) << c.name;
}

// The values are picked for what the text could lose: characters that need escapes, a negative
// count, a fraction of a second, a list that is present but empty.
TEST(JsonCodec, RoundTrip) {
  Outer o;
  o.meta.kind = "K";
  o.name = "<tag> & \"q\"";
  o.count = -9;
  o.exact = std::vector<std::string>{};
  o.labels = {{"a", "1"}};
  o.ptr = Inner{"p", 7};
  o.ratio = 1e-7;
  o.every = Duration::Milliseconds(1500);
  o.at = Time::FromUnix(0);
  // 0 and 255 show that the bytes travel as binary data and not as text.
  o.bytes = {0, 255, 10};
  o.any = nlohmann::json{{"n", -3}, {"f", 2.0}};
  auto text = json::Marshal(o);
  ASSERT_TRUE(text.has_value());
  Outer back;
  auto r = json::Unmarshal(*text, back);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // 2.0 is written as 2 (as Go does), so the tree comes back with an integer.
  o.any["f"] = 2;
  EXPECT_EQ(back, o) << *text;
  ASSERT_TRUE(back.exact.has_value());
  EXPECT_TRUE(back.exact->empty());
}

// Unmarshal merges into the record it is given: a missing key leaves the member alone, null clears
// optionals and lists, and an unknown key is passed over.
TEST(JsonCodec, DecodeKeepsAbsentAndResetsOnNull) {
  Outer o;
  o.name = "keep";
  o.count = 5;
  o.tags = {"t"};
  o.ptr = Inner{"x", 1};
  ASSERT_TRUE(json::Unmarshal(R"({"count":null,"tags":null,"ptr":null,"unknown":{"deep":[1]}})", o).has_value());
  EXPECT_EQ(o.name, "keep");
  EXPECT_FALSE(o.count.has_value());
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.ptr.has_value());
  ASSERT_TRUE(json::Unmarshal(R"({"name":null})", o).has_value());
  EXPECT_EQ(o.name, "keep");  // null leaves a scalar as it was
}

TEST(JsonCodec, DecodeErrorsNameThePath) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Members are joined by dots and list items are given by index, so the {} in ["a",{}] is
  // tags[1]; at the top there is no field and the text says value. 4294967296 is 2^32, past int32,
  // and is reported by its digits.
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string"},
      {R"({"inner":{"b":"x"}})", "json: cannot unmarshal string into field inner.b of type int32"},
      {R"({"inner":{"b":1.5}})", "json: cannot unmarshal number 1.5 into field inner.b of type int32"},
      {R"({"inner":{"b":4294967296}})", "json: cannot unmarshal number 4294967296 into field inner.b of type int32"},
      {R"({"tags":["a",{}]})", "json: cannot unmarshal object into field tags[1] of type string"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field big of type uint64"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type Inner"},
      {R"([1])", "json: cannot unmarshal array into value of type Outer"},
      // A text that does not parse is named by its path too.
      {R"({"every":"5x"})", "json: field every: time: unknown unit \"x\" in duration \"5x\""},
      {R"({"at":"yesterday"})",
       "json: field at: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
  };
  for (const auto& c : cases) {
    // A new record per case, so that nothing written before a failure carries over to the next.
    Outer o;
    auto r = json::Unmarshal(c.input, o);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().Message(), c.want) << c.input;
  }
}

TEST(JsonCodec, MalformedInputIsAnError) {
  // Twenty times the depth Reader allows, so the tree path has to turn it down as well.
  const std::string deep(20000, '[');
  for (const std::string& bad : {std::string("{"), std::string("{\"a\":}"), std::string("[1,]"),
                                 std::string("{} trailing"), std::string(""), std::string("\"\\x\""), deep}) {
    Outer o;
    EXPECT_FALSE(json::Unmarshal(bad, o).has_value()) << bad.substr(0, 20);
  }
}

// Records that reach the corners of the straight-from-text reading: a key two
// fields share through an inline member, lists and maps of records, narrow
// numbers.
struct Shared {
  // Its kind and the field below answer to the same key; both ways of decoding have to treat that
  // key alike.
  Meta meta;
  std::string kind;
  std::map<std::string, Inner> by_name;
  std::vector<Inner> list;
  std::optional<std::vector<Inner>> maybe;
  int8_t small = 0;
  uint16_t port = 0;
  float f = 0;
  bool on = false;
  bool operator==(const Shared&) const = default;
};
MV_JSON_DECLARE(Shared)
MV_JSON_DEFINE(Shared, json::Inline(&Shared::meta), json::Field("kind", &Shared::kind),
               json::Field("byName", &Shared::by_name), json::Field("list", &Shared::list),
               json::Field("maybe", &Shared::maybe), json::Field("small", &Shared::small),
               json::Field("port", &Shared::port), json::Field("f", &Shared::f), json::Field("on", &Shared::on))

// The outcome of the tree path (parse, then decode the tree), the way the
// codec decoded every document before it read straight from the text.
template <class T>
Result<void> DecodeByTree(std::string_view text, T& v) {
  // When parsing fails, v is still the starting value; when Decode fails it may be partly written,
  // and the caller compares that too.
  auto doc = json::Parse(text);
  if (!doc) return Err(doc.error());
  return json::Decode(doc->root(), v);
}

// Puts success and failure into one comparable string, so a mismatch prints both outcomes.
template <class T>
std::string Outcome(const Result<void>& r, const T& v) {
  if (!r) return "error: " + r.error().Message();
  auto text = json::Marshal(v);
  return text ? *text : "unencodable: " + text.error().Message();
}

struct BothWaysCase {
  const char* name;
  std::string input;
  bool straight;  // read straight from the text, without the tree path
};

// Unmarshal must give what the tree path gives (record, partial record and
// error text alike) from the same starting value; `straight` tells which of
// the two did the work.
template <class T>
void ExpectBothWaysAlike(const std::vector<BothWaysCase>& cases, const T& start) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T by_tree = start;
    const auto tree = DecodeByTree(c.input, by_tree);
    T by_text = start;
    const auto text = json::Unmarshal(c.input, by_text);
    EXPECT_EQ(Outcome(text, by_text), Outcome(tree, by_tree));
    // Needed beside the text comparison: for a failed decode Outcome holds only the error, and
    // this compares what was written before it.
    EXPECT_TRUE(by_text == by_tree);
    T pulled = start;
    // Without this check, a change that sent every document to the tree would still pass, as the
    // results would be the same.
    EXPECT_EQ(json::PullDocument(c.input, pulled), c.straight);
    if (c.straight) {
      EXPECT_TRUE(pulled == by_tree);
    }
  }
}

TEST(JsonPull, DecodesAsTheTreeDoes) {
  // 2^64 - 1, the largest uint64_t. With a 0 appended it is about 1.8e20, which overflows big but
  // is within the range of the double ratio.
  const std::string big_uint = "18446744073709551615";
  // False does not always mean an error. A repeated key that the record knows is decoded by the
  // tree path, where the last one counts, while a repeated unknown key stays on the straight way.
  // 1.0 and 1e2 are whole numbers, yet they are not read straight into count.
  const std::vector<BothWaysCase> cases = {
      {"every member", R"({"kind":"K","name":"n","count":-9223372036854775808,"tags":["a","b"],"exact":[],
        "labels":{"b":"2","a":"1"},"inner":{"a":"x","b":-2147483648},"ptr":{"b":2147483647},"ratio":1.5e-7,
        "big":)" + big_uint + R"(,"every":"1h2m","at":"2026-06-15T03:26:04Z","bytes":"aGk=",
        "raw":{"z":1, "a" : [true,null]},"any":{"n":1.0,"s":"\u00e9"}})", true},
      {"whitespace everywhere", " \n{ \"name\" :\t\"n\" , \"tags\" : [ ] ,\"labels\":{ }}\r\n", true},
      {"unknown members nested deep", R"({"x":{"y":[{"z":[1,2,{"w":null}]},"s\"",-0.5e+3]},"name":"n","q":[]})", true},
      {"nulls keep scalars and reset the rest",
       R"({"name":null,"count":null,"tags":null,"exact":null,"labels":null,"inner":null,"ptr":null,"ratio":null,
        "big":null,"every":null,"at":null,"bytes":null,"raw":null,"any":null})", true},
      {"escapes", R"({"name":"q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u20ac \ud83d\ude00 \u0000 end"})", true},
      {"escaped keys match", R"({"n\u0061me":"n","l\u0061bels":{"\u00e9":"v"}})", true},
      {"utf-8 as it comes", "{\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", true},
      {"integers into a double and -0", R"({"ratio":-0,"count":-0})", true},
      {"a big integer into a double", R"({"ratio":)" + big_uint + "0}", true},
      {"exponent forms", R"({"ratio":1E+2})", true},
      {"a repeated key: the last one wins", R"({"name":"a","count":1,"name":"b"})", false},
      {"a repeated record: only the last counts", R"({"inner":{"a":"x"},"inner":{"b":1}})", false},
      {"a repeated map key", R"({"labels":{"a":"1","a":"2"}})", false},
      {"a repeated unknown key is skipped", R"({"u":1,"u":2,"name":"n"})", true},
      {"a repeated value of the wrong type", R"({"count":"x","count":2})", false},
      {"a string into an integer", R"({"count":"1"})", false},
      {"a fraction into an integer", R"({"count":1.0})", false},
      {"an exponent into an integer", R"({"count":1e2})", false},
      {"out of range", R"({"inner":{"b":2147483648}})", false},
      {"negative into unsigned", R"({"big":-1})", false},
      {"too big for uint64", R"({"big":)" + big_uint + "0}", false},
      {"a number into a string", R"({"name":1})", false},
      {"an object into a list", R"({"tags":{}})", false},
      {"a list into a record", R"({"inner":[]})", false},
      {"bad base64", R"({"bytes":"***"})", false},
      {"a bad time", R"({"at":"yesterday"})", false},
      {"a lone low surrogate", R"({"name":"\udc00"})", false},
      {"a high surrogate alone", R"({"name":"\ud800x"})", false},
      {"a high surrogate and no low one", R"({"name":"\ud800\u0041"})", false},
      {"a bad escape", R"({"name":"\q"})", false},
      {"a control byte", "{\"name\":\"a\tb\"}", false},
      {"ill-formed utf-8", "{\"name\":\"\xc3\x28\"}", false},
      {"an overlong form", "{\"name\":\"\xc0\xaf\"}", false},
      {"an encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}", false},
      {"a leading zero", R"({"count":01})", false},
      {"a bare minus", R"({"count":-})", false},
      {"a trailing comma", R"({"name":"n",})", false},
      {"a missing colon", R"({"name" "n"})", false},
      {"a leading comma", R"({,"name":"n"})", false},
      {"cut short", R"({"name":"n")", false},
      {"trailing garbage", R"({"name":"n"} x)", false},
      {"not an object", R"(["name"])", false},
      {"null alone", "null", true},
      {"empty", "", false},
      {"bad input after good members", R"({"name":"n","tags":["a",tru]})", false},
  };
  // Starts from set values, so that keeping and clearing show up: with name null, "before" must
  // stay, while a null count must drop the 7.
  Outer start;
  start.name = "before";
  start.count = 7;
  start.tags = {"t"};
  start.inner = {"i", 1};
  start.ratio = 2;
  ExpectBothWaysAlike(cases, start);
}

TEST(JsonPull, RecordsInListsAndMapsAndSharedKeys) {
  // -128 and 65535 are ends of the int8_t and uint16_t ranges, and 128 is one too many for small.
  // The last case nests 2000 arrays under a key Shared does not have, past the reader's limit of
  // 1000, so the tree path has to settle it.
  const std::vector<BothWaysCase> cases = {
      {"a key two fields share", R"({"kind":"K"})", true},
      {"records in lists and maps", R"({"byName":{"b":{"a":"2"},"a":{"b":1}},"list":[{"a":"x"},{}],"maybe":[]})", true},
      {"narrow numbers at their bounds", R"({"small":-128,"port":65535,"f":0.1,"on":true})", true},
      {"a narrow number out of range", R"({"small":128})", false},
      {"a bool of the wrong type", R"({"on":1})", false},
      {"bad input mid-list", R"({"list":[{"a":"x"},{"a":"y","b":"z"},{"a":"w"}]})", false},
      {"bad input in a map of records", R"({"byName":{"a":{"b":[]}}})", false},
      {"deep unknown nesting", R"({"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}", false},
  };
  Shared start;
  // Old entries in both containers show whether decoding replaces or extends them; the two ways
  // must agree.
  start.list = {{"old", 1}};
  start.by_name = {{"old", {}}};
  ExpectBothWaysAlike(cases, start);
}

TEST(JsonPull, SlicesDecodeStraightWithTheSameErrors) {
  // The second text repeats a, and the last value, z, has to win.
  const std::vector<json::RawJSON> good = {{R"({"a":"x"})"}, {R"({"b":2,"a":"y","a":"z"})"}};
  std::vector<Inner> out;
  ASSERT_TRUE(json::UnmarshalSlice(good, &out));
  EXPECT_EQ(out, (std::vector<Inner>{{"x", 0}, {"z", 2}}));

  // The failure comes on the second item, by which time a decoder that filled out directly would
  // already have changed it.
  const std::vector<json::RawJSON> bad = {{R"({"a":"x"})"}, {R"({"b":"2"})"}};
  auto r = json::UnmarshalSlice(bad, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal string into field b of type int32");
  EXPECT_EQ(out.size(), 2u);  // left as it was
}

// Every fixture the codec tests encode reads back straight from its text.
TEST(JsonPull, EncodedRecordsReadBackStraight) {
  Outer full;
  full.meta.kind = "K";
  // The quote needs an escape in JSON, so this string cannot be viewed in place when read back.
  // The last three bytes are U+2028.
  full.name = "<n>&\"\xe2\x80\xa8";
  full.count = -3;
  full.tags = {"x", ""};
  full.exact = std::vector<std::string>{};
  full.labels = {{"b", "2"}, {"a", "1"}};
  full.inner = {"i", -5};
  full.ptr = Inner{};
  full.ratio = 1e21;
  full.big = 18446744073709551615ULL;
  full.every = Duration::Hours(72);
  full.at = Time::FromUnix(1781493964);
  full.bytes = {0, 1, 255};
  full.raw.text = R"({"a":[1,2.5,"s"]})";
  full.any = nlohmann::json::parse(R"({"k":[null,true,{"d":-1}]})");
  for (const Outer& v : {Outer{}, full}) {
    const std::string text = Enc(v);
    Outer back;
    // PullDocument and not Unmarshal, which would hide a failed straight read behind the tree
    // path.
    ASSERT_TRUE(json::PullDocument(text, back)) << text;
    EXPECT_EQ(back, v) << text;
  }
}

TEST(JsonWriter, StringsAndNumbersInGoForm) {
  struct Case {
    double d;
    const char* want;
  };
  // Plain digits reach down to 1e-6 and up to 1e20; the exponent form begins at 1e-7 and 1e21. A
  // positive exponent carries its plus sign, and a short one gets no padding zero.
  const Case doubles[] = {{0, "0"},          {1, "1"},         {-2.5, "-2.5"},     {1e20, "100000000000000000000"},
                          {1e21, "1e+21"},   {1e-6, "0.000001"}, {1e-7, "1e-7"},   {123456789.125, "123456789.125"},
                          {1.5e-10, "1.5e-10"}, {0.1, "0.1"}};
  for (const auto& c : doubles) {
    json::Writer w;
    w.Double(c.d);
    EXPECT_EQ(*std::move(w).Finish(), c.want) << c.d;
  }
  json::Writer html;
  // The characters <, & and > and U+2028 are escaped although JSON allows them raw, and the stray
  // byte FF, which is not UTF-8, becomes U+FFFD.
  html.String("<a&b>\n\x01\xe2\x80\xa8\xff");
  EXPECT_EQ(*std::move(html).Finish(), R"("\u003ca\u0026b\u003e\n\u0001\u2028\ufffd")");
  json::Writer plain(json::Writer::Options{.escape_html = false});
  plain.String("<a&b>");
  EXPECT_EQ(*std::move(plain).Finish(), R"("<a&b>")");
  json::Writer nan;
  // JSON has no NaN; the error is looked for in Finish, after Double has taken the value.
  nan.Double(std::nan(""));
  EXPECT_FALSE(std::move(nan).Finish().has_value());
}

TEST(Duration, GoText) {
  struct Case {
    Duration d;
    const char* text;
  };
  // A bare number in braces counts nanoseconds, so 1500 is 1.5 microseconds. From a minute up the
  // smaller units are kept even at zero, as in 5m0s; below a second a single unit is used. The
  // bytes c2 b5 are the micro sign.
  const Case cases[] = {
      {Duration::Hours(72), "72h0m0s"},       {Duration::Minutes(5), "5m0s"},
      {Duration::Milliseconds(1500), "1.5s"}, {Duration::Milliseconds(100), "100ms"},
      {Duration{0}, "0s"},                    {Duration{2}, "2ns"},
      {Duration{1500}, "1.5\xc2\xb5s"},       {Duration::Minutes(-90), "-1h30m0s"},
      {Duration::Seconds(30), "30s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  // Spellings that String does not produce: a 0 without a unit, a leading point, us for
  // microseconds, and a repeated unit, where 1h1h adds up to two hours.
  const std::pair<const char*, Duration> parsed[] = {
      {"1h30m", Duration::Minutes(90)}, {"0", Duration{0}}, {"-1.5h", Duration::Minutes(-90)},
      {".5s", Duration::Milliseconds(500)}, {"2us", Duration{2000}}, {"1h1h", Duration::Hours(2)}};
  for (const auto& [text, want] : parsed) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // 99999999999h is about 3.6e23 ns, far beyond the 9.2e18 of a signed 64-bit count, and must be
  // refused instead of wrapping round.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(Time, RFC3339) {
  struct Case {
    const char* text;
    int64_t unix;
  };
  // 05:26:04 at +02:00 is 03:26:04Z, so the second and third rows share a value; the .999 is cut
  // off, not rounded up to 1797305165. The -1 is the second before the epoch, and 2024-02-29 needs
  // the leap year rule.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T03:26:04Z", 1797305164},
      {"2026-12-15T05:26:04.999+02:00", 1797305164},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
  }
  EXPECT_EQ(Time::FromUnix(1797305164).RFC3339(), "2026-12-15T03:26:04Z");
  EXPECT_EQ(MicroTime::FromUnixMicro(1797305164000123).RFC3339Micro(), "2026-12-15T03:26:04.000123Z");
  // In order: no time, month 13, a leap day in a common year, no zone, text after the zone, and a
  // blank in place of the T.
  for (const char* bad : {"2026-12-15", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-15T03:26:04",
                          "2026-12-15T03:26:04Zjunk", "2026-12-15 03:26:04Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(JsonTree, StrReadsOnlyStringMembers) {
  // Only name holds a string; count is a number and tags an array, and both must read as empty,
  // like the absent key.
  const nlohmann::json obj = {{"name", "a"}, {"count", 3}, {"tags", {"x"}}};
  EXPECT_EQ(json::Str(obj, "name"), "a");
  for (const char* key : {"count", "tags", "absent"}) EXPECT_EQ(json::Str(obj, key), "") << key;
  // An array that contains the word name has no member of that name, and neither has a null value;
  // both give an empty string.
  EXPECT_EQ(json::Str(nlohmann::json::array({"name"}), "name"), "");
  EXPECT_EQ(json::Str(nlohmann::json(), "name"), "");
}

}  // namespace mv::testjson
