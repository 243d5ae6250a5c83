#include <gtest/gtest.h>

#include "common/json.hpp"
#include "sync/results.hpp"

using namespace ravik;
using namespace ravik::sync;

namespace {

FileResult ok(std::string source, std::string target, std::int64_t bytes) {
  return FileResult{std::move(source), std::move(target), true, {}, bytes};
}

}  // namespace

// The text written straight from the records must be the bytes the JSON tree
// of the same results gives, whatever the paths hold.
TEST(ResultsText, SameBytesAsTheJsonTree) {
  struct Case {
    const char* name;
    std::vector<FileResult> files;
  };
  const Case cases[] = {
      {"none", {}},
      {"plain", {ok("/src/a.txt", "Bench/src/a.txt", 3), ok("d/.tolvo-empty-dir", "Bench/src/d/.tolvo-empty-dir", 0)}},
      {"wide characters", {ok("/数据/报告.docx", "文件夹#12/数据/报告.docx", 7'000'000'000LL)}},
      {"markup", {ok("/a<b>&c", "T/a<b>&c", 1)}},
      {"quote, backslash, controls", {ok("/a\"b\\c", "T/tab\there\nnew\x01\x1f\x7f", 2)}},
      {"malformed UTF-8", {ok("/bad\xff\xfe.txt", "T/\xe6\x96", 4), ok("/over\xc0\xaf", "T/sur\xed\xa0\x80", 5)}},
      {"failed", {FileResult{"/x", "T/x", false, "report 500: <nope> \"x\"", -1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(resultsText(c.files), encodeJSON(resultsJson(c.files))) << c.name;
}
