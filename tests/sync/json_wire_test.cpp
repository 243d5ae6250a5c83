// Request bodies written as text and replies read member by member: the same
// bytes as the JSON encoder writes, and the same values and messages as a
// full parse of the reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/json.hpp"
#include "sync/json_body.hpp"
#include "sync/json_reply.hpp"

namespace ravik::sync {
namespace {

// Pairs each of the 8 texts with each of the 5 numbers, 40 bodies in all, and compares whole
// strings. A difference in member order, spacing or escaping therefore fails, even where both
// sides would parse to the same values.
TEST(JsonBodyTest, WritesTheEncodersBytes) {
  // The last text needs its length of 12 spelled out (4 characters, the NUL, 7 more); built from
  // the literal alone it would stop at the NUL. The one before it ends in the first two bytes of a
  // three-byte character, so a sequence cut short at the end of the input is covered too.
  const std::string texts[] = {
      "",
      "plain/path.txt",
      "quote \" and back\\slash",
      "<b>&amp;</b>",
      std::string("ctl \x01\x1f\b\f\n\r\t end"),
      "文件/报告.docx",
      "bad \xff\xfe utf-8 \xe6\x96",
      std::string("nul \0 inside", 12),
  };
  const std::int64_t numbers[] = {0, -1, 42, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};
  for (const auto& t : texts) {
    for (auto n : numbers) {
      SCOPED_TRACE("text [" + t + "] number " + std::to_string(n));
      // An ordered_json keeps members in the order they were set. A plain json sorts its keys and
      // would put checksum first, so the bytes could not match a body written in call order.
      ordered_json want;
      want["relativePath"] = t;
      want["fileSize"] = n;
      want["checksum"] = "sha256:" + t;
      want["paths"] = std::vector<std::string>{t, "x", t};
      JsonBody body;
      body.str("relativePath", t).num("fileSize", n).str("checksum", "sha256:" + t);
      body.strings("paths", {t, "x", t});
      EXPECT_EQ(body.take(), encodeJSON(want));
    }
  }
  // With no member added, take() still has to give a complete object.
  EXPECT_EQ(JsonBody().take(), "{}");
  // An empty list is written as [], neither left out nor turned into null.
  EXPECT_EQ(JsonBody().strings("paths", {}).take(), encodeJSON(json{{"paths", json::array()}}));
  // raw() puts in text that is already JSON, as it stands. The quote in e"1 is escaped once, by
  // the inner str(); a second escaping would break the nested objects.
  EXPECT_EQ(JsonBody().raw("parts", "[" + JsonBody().num("partNumber", 1).str("eTag", "e\"1").take() + "]").take(),
            R"({"parts":[{"partNumber":1,"eTag":"e\"1"}]})");
}

// The expected texts list keys in sorted order, not in the order of the reply: "Id" comes before
// "id" because capitals sort first, and "id" before "totalParts" though the reply has them the
// other way round. Keys differing only in case are both kept, while an exact repeat leaves one.
TEST(JsonReplyTest, KeepsTheNamedMembersOnly) {
  struct Case {
    std::string body;
    std::string want;  // the object kept, as JSON text
  } cases[] = {
      {R"({"id":7})", R"({"id":7})"},
      {R"({"ID":7,"name":"x"})", R"({"ID":7})"},  // any case, as findKey matches
      {R"({"id":7,"Id":8})", R"({"Id":8,"id":7})"},
      {R"({"id":1,"id":2})", R"({"id":2})"},  // the last of a repeated key, as a full parse keeps
      {R"({"other":{"id":1,"list":[1,{"a":[]}]},"id":3})", R"({"id":3})"},  // nested members are not top-level
      {R"({"received":[1,2,[3,{"x":null}]],"skip":[{"received":9}]})", R"({"received":[1,2,[3,{"x":null}]]})"},
      {R"({"uploadId":{"a":{"b":[true,false]},"c":"d"},"z":1})", R"({"uploadId":{"a":{"b":[true,false]},"c":"d"}})"},
      {R"({"chunkSize":1.5,"totalParts":18446744073709551615,"id":-3})",
       R"({"chunkSize":1.5,"id":-3,"totalParts":18446744073709551615})"},
      {R"({"id":"\u00e9\n"})", "{\"id\":\"\xc3\xa9\\n\"}"},
      {"  {\"id\" : null }\n", R"({"id":null})"},
      {"null", "{}"},
      {"{}", "{}"},
      {R"({"id":-0,"received":[-12,0,123456789012345678,1234567890123456789]})",
       R"({"id":0,"received":[-12,0,123456789012345678,1234567890123456789]})"},
      {R"({"id":"a\"b\\c\/d\te\u0041"})", R"({"id":"a\"b\\c/d\teA"})"},
      {R"({"received":)" + std::string(20, '[') + std::string(20, ']') + "}",
       R"({"received":)" + std::string(20, '[') + std::string(20, ']') + "}"},
      {"\xef\xbb\xbf{\"id\":1}", R"({"id":1})"},  // a byte order mark is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = decodeReplyObject(c.body, "T", {"id", "received", "uploadId", "chunkSize", "totalParts"});
    ASSERT_TRUE(v) << v.error().message();
    // Text is compared rather than values because the JSON library's == holds 7 and 7.0 equal; the
    // dump tells them apart, and shows that 18446744073709551615 kept all its digits.
    EXPECT_EQ(v->dump(), c.want);
  }
}

// The message depends on how far the text gets. Blank input has its own, and a first character
// that cannot begin a value is named. Anything that opens as an object and then breaks is reported
// at '{', wherever the fault lies, even after a complete object as in {"id":7} x. Valid JSON of
// another kind is named by its kind, except null, which the test above accepts as an empty object.
TEST(JsonReplyTest, RefusesWhatAFullParseRefuses) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"<html>busy</html>", "invalid character '<' looking for beginning of value"},
      {R"({"id":7)", "invalid character '{' looking for beginning of value"},
      {R"({"id":7,})", "invalid character '{' looking for beginning of value"},
      {R"({"id":7} x)", "invalid character '{' looking for beginning of value"},
      {R"({"id":7}{})", "invalid character '{' looking for beginning of value"},
      {R"({"skip":[1,],"id":7})", "invalid character '{' looking for beginning of value"},  // also in skipped members
      {"{\"skip\":\"\xff\",\"id\":7}", "invalid character '{' looking for beginning of value"},
      {R"({"id":07})", "invalid character '{' looking for beginning of value"},
      {R"({"id":tru})", "invalid character '{' looking for beginning of value"},
      {R"({"id":1 2})", "invalid character '{' looking for beginning of value"},
      {R"({"id":"a\x"})", "invalid character '{' looking for beginning of value"},
      {"{\"id\":\"tab\there\"}", "invalid character '{' looking for beginning of value"},
      {"[1,2]", "json: cannot unmarshal array into value of type T"},
      {R"("text")", "json: cannot unmarshal string into value of type T"},
      {"12", "json: cannot unmarshal number into value of type T"},
      {"true", "json: cannot unmarshal bool into value of type T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = decodeReplyObject(c.body, "T", {"id"});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ravik::sync
