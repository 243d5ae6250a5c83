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
  for (const auto& tc : std::vector<Case>{{"  a b \n", "a b"},
                                          {"\t\r\n", ""},
                                          {"\xE3\x80\x80x\xC2\xA0", "x"},
                                          {"中文", "中文"}}) {
    EXPECT_EQ(trim(tc.in), tc.trimmed) << tc.in;
  }
  EXPECT_EQ(trimRightChars("http://x///", "/"), "http://x");
  EXPECT_EQ(quote("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(sanitizeUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Strings, ParseInt) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-3"), -3);
  EXPECT_EQ(parseInt("+7"), 7);
  for (auto bad : {"", "-", "+", "1.5", "12a", " 1", "99999999999999999999"}) EXPECT_FALSE(parseInt(bad)) << bad;
}

TEST(Env, IntegerAndDurationDefaults) {
  struct Case {
    std::optional<std::string> value;
    long long want;
  };
  for (const auto& tc : std::vector<Case>{{std::nullopt, 9}, {"", 9}, {"0", 9}, {"-4", 9}, {"abc", 9}, {"123", 123}}) {
    test::ScopedEnv e("RAVIK_TEST_INT", tc.value);
    EXPECT_EQ(envInt64Or("RAVIK_TEST_INT", 9), tc.want) << tc.value.value_or("<unset>");
  }
  struct DCase {
    std::string in;
    std::optional<std::chrono::nanoseconds> want;
  };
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
  EXPECT_EQ(envDurationOr("RAVIK_TEST_DUR", 300s), 300s);
}

TEST(Json, EncodeEscapesMarkupAndReplacesBadUTF8) {
  json v = {{"a", "<b>&"}, {"bad", std::string("x\xFFy")}};
  auto s = encodeJSON(v);
  EXPECT_EQ(s, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"bad\":\"x\xEF\xBF\xBDy\"}");
  json req = {{"SessionID", "s1"}, {"n", "7"}};
  std::string err;
  EXPECT_EQ(getString(req, "sessionId", &err), "s1");
  EXPECT_EQ(getInt(req, "n", &err), 0);
  EXPECT_FALSE(err.empty());
}

TEST(Time, RFC3339RoundTripKeepsNanoseconds) {
  test::ScopedEnv tz("TZ", "Asia/Shanghai");
  tzset();
  auto t = SystemTime(std::chrono::nanoseconds(1700000000123456789LL));
  auto s = formatRFC3339Nano(t);
  EXPECT_EQ(s, "2023-11-15T06:13:20.123456789+08:00");
  EXPECT_EQ(parseRFC3339(s), t);
  EXPECT_EQ(formatRFC3339Nano(SystemTime(std::chrono::seconds(1700000000))), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20Z"), SystemTime(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(parseRFC3339("2023-11-14 22:13:20"));
}
