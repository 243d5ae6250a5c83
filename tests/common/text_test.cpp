/*
 * Checks the text helpers: trimming and quoting, integer and duration parsing with environment
 * fallbacks, JSON encoding and decoding, and RFC 3339 times. Most tests walk a table of inputs and
 * print the failing one with the assertion. The decoding tests share Sample, whose decodeFields
 * overload tells decodeJSONBody which members to fill. The tests that format times set TZ and call
 * tzset first, because the offset in the text depends on the process's zone.
 */
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace std::chrono_literals;

TEST(Strings, TrimAndQuote) {
  struct Case {
    std::string in, trimmed;
  };
  // Unicode blanks count too: E3 80 80 is U+3000 and C2 A0 is U+00A0, so only x remains. The last
  // row guards against cutting into multi-byte letters.
  for (const auto& tc : std::vector<Case>{{"  a b \n", "a b"},
                                          {"\t\r\n", ""},
                                          {"\xE3\x80\x80x\xC2\xA0", "x"},
                                          {"中文", "中文"}}) {
    EXPECT_EQ(trim(tc.in), tc.trimmed) << tc.in;
  }
  // Only the run at the right end goes; the slashes after "http:" stay because x stands behind
  // them.
  EXPECT_EQ(trimRightChars("http://x///", "/"), "http://x");
  EXPECT_EQ(quote("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(quote(""), "\"\"");
  // FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are split
  // because a b right after \xFF would be read as another hex digit.
  EXPECT_EQ(sanitizeUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Strings, ParseInt) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-3"), -3);
  EXPECT_EQ(parseInt("+7"), 7);
  // The whole text has to be a number. A lone sign, a fraction, trailing letters, a leading blank
  // and a value beyond 64 bits all give no result instead of a partial one.
  for (auto bad : {"", "-", "+", "1.5", "12a", " 1", "99999999999999999999"}) EXPECT_FALSE(parseInt(bad)) << bad;
}

TEST(Env, IntegerAndDurationDefaults) {
  struct Case {
    std::optional<std::string> value;
    long long want;
  };
  // Zero and negative numbers get the fallback 9 just like unset, empty or non-numeric text, so a
  // caller cannot use 0 to switch something off.
  for (const auto& tc : std::vector<Case>{{std::nullopt, 9}, {"", 9}, {"0", 9}, {"-4", 9}, {"abc", 9}, {"123", 123}}) {
    test::ScopedEnv e("RAVIK_TEST_INT", tc.value);
    EXPECT_EQ(envInt64Or("RAVIK_TEST_INT", 9), tc.want) << tc.value.value_or("<unset>");
  }
  struct DCase {
    std::string in;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Parts add up, so 1m30s is 60 + 30 = 90 seconds, and a fraction scales its unit. A number needs
  // a unit, except the bare 0.
  for (const auto& tc : std::vector<DCase>{{"90s", 90s},
                                           {"1m30s", 90s},
                                           {"250ms", 250ms},
                                           {"1.5h", 90min},
                                           {"2h45m", 165min},
                                           {"0", 0s},
                                           {"10", std::nullopt},
                                           {"s", std::nullopt},
                                           {"", std::nullopt},
                                           {"3x", std::nullopt}}) {
    EXPECT_EQ(parseGoDuration(tc.in), tc.want) << tc.in;
  }
  test::ScopedEnv e("RAVIK_TEST_DUR", "0s");
  // "0s" parses, yet a zero duration counts as not set here, so the fallback wins.
  EXPECT_EQ(envDurationOr("RAVIK_TEST_DUR", 300s), 300s);
}

TEST(Json, EncodeEscapesMarkupAndReplacesBadUTF8) {
  json v = {{"a", "<b>&"}, {"bad", std::string("x\xFFy")}};
  auto s = encodeJSON(v);
  EXPECT_EQ(s, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"bad\":\"x\xEF\xBF\xBDy\"}");
  json req = {{"SessionID", "s1"}, {"n", "7"}};
  std::string err;
  EXPECT_EQ(getString(req, "sessionId", &err), "s1");
  // The string "7" is not converted. The returned 0 looks like a real value, so a caller has to
  // check err to tell them apart.
  EXPECT_EQ(getInt(req, "n", &err), 0);
  EXPECT_FALSE(err.empty());
}

namespace {

// Holds one member for each kind of target the decoding tests need. Size and Count differ in width
// so that the range check can be seen.
struct Sample {
  std::string Name;
  std::int64_t Size = 0;
  int Count = 0;
  bool On = false;
  std::vector<std::string> Tags;
};

// The key names given here are the ones the expected type errors quote.
void decodeFields(JsonReader& r, Sample& s) {
  r.field("name", s.Name);
  r.field("size", s.Size);
  r.field("count", s.Count);
  r.field("on", s.On);
  r.field("tags", s.Tags);
}

}  // namespace

TEST(Json, DecodeBodyIsLenientAboutKeysAndStrictAboutTypes) {
  struct Case {
    std::string body;
    std::string err;  // empty: decodes
    std::string name;
    std::int64_t size = 0;
    std::vector<std::string> tags;
  };
  // Rows with an error leave out the later members, which the loop then never compares. 6.0 passes
  // as an integer because its fraction is zero, 1.5 does not, and 4294967296 is 2^32, too large
  // for a 32-bit int. A null leaves a member at its default, and inside a list it becomes an empty
  // element.
  const Case cases[] = {
      {R"({"name":"a","size":5})", "", "a", 5},
      {R"({"NAME":"b","Size":6.0,"extra":{"x":1}})", "", "b", 6},  // any case; unknown keys skipped
      {R"({"name":null,"tags":["x",null]})", "", "", 0, {"x", ""}},
      {"null", "", "", 0},
      {R"({"size":"5"})", "json: cannot unmarshal string into field size of type int64"},
      {R"({"size":1.5})", "json: cannot unmarshal number into field size of type int64"},
      {R"({"count":4294967296})", "json: cannot unmarshal number into field count of type int"},
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
      // The first wrong member names the error.
      {R"({"name":1,"size":"x"})", "json: cannot unmarshal number into field name of type string"},
      {"[1]", "json: cannot unmarshal array into value of type Sample"},
      {R"("text")", "json: cannot unmarshal string into value of type Sample"},
  };
  for (const auto& c : cases) {
    // The second argument is the type name quoted when the body itself is of the wrong kind, such
    // as "[1]".
    auto got = decodeJSONBody<Sample>(c.body, "Sample");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message(), c.err) << c.body;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->Name, c.name) << c.body;
    EXPECT_EQ(got->Size, c.size) << c.body;
    EXPECT_EQ(got->Tags, c.tags) << c.body;
  }
}

TEST(Json, DecodeBodyTakesExactlyOneValue) {
  // A number too large for a double is refused like any other bad body,
  // never thrown past the decoder.
  for (std::string body : {R"({"name":"a"} {"name":"b"})", R"({"name":"a"}x)", "", "  ", R"({"name":)",
                           R"({"name":"a","n":1e3081})"}) {
    auto got = decodeJSONBody<Sample>(body);
    ASSERT_FALSE(got) << body;
    EXPECT_FALSE(got.error().message().empty());
  }
  // Blanks around the single value are allowed; a second value or other text after it is not.
  EXPECT_TRUE(decodeJSONBody<Sample>(" {\"name\":\"a\"}\n"));
}

TEST(Time, RFC3339RoundTripKeepsNanoseconds) {
  test::ScopedEnv tz("TZ", "Asia/Shanghai");
  // The C library keeps the zone it last read, so the changed TZ counts only after this call.
  tzset();
  auto t = SystemTime(std::chrono::nanoseconds(1700000000123456789LL));
  auto s = formatRFC3339Nano(t);
  // The instant is 22:13:20 UTC on 14 November; eight hours more give 06:13:20 on the 15th.
  EXPECT_EQ(s, "2023-11-15T06:13:20.123456789+08:00");
  EXPECT_EQ(parseRFC3339(s), t);
  // A zero fraction is left out altogether, not written as zeros.
  EXPECT_EQ(formatRFC3339Nano(SystemTime(std::chrono::seconds(1700000000))), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20Z"), SystemTime(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(parseRFC3339("2023-11-14 22:13:20"));
}

TEST(Time, RFC3339CalendarEdges) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::int64_t unixSecs;
  };
  // 1900 and 2100 are not leap years while 2000 is. 30 February 2023 comes out as 2 March, two
  // days past the 28th. The two rows with offsets name the same instant, midnight UTC on 1 January
  // 2024.
  for (Case c : {Case{"1970-01-01T00:00:00Z", 0}, Case{"1969-12-31T23:59:59Z", -1},
                 Case{"1900-01-01T00:00:00Z", -2208988800}, Case{"2000-02-29T12:00:00Z", 951825600},
                 Case{"2100-03-01T00:00:00Z", 4107542400}, Case{"2023-02-30T00:00:00Z", 1677715200},  // rolls into March
                 Case{"2024-01-01T08:00:00+08:00", 1704067200}, Case{"2023-12-31T19:00:00-05:00", 1704067200}}) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(unixSeconds(*t), c.unixSecs) << c.text;
  }
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(formatRFC3339Nano(SystemTime(-milliseconds(1500))), "1969-12-31T23:59:58.5Z");
}
