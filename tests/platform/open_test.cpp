#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "fake_program.hpp"
#include "platform/open.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::platform;

namespace {

// A fake xdg-open that appends its arguments to opened.txt, one run per
// line. The daemon does not wait for it, so tests wait for the line. Where
// nothing may be opened, PATH holds no xdg-open at all: an attempt to start
// one would then come back as a start error.
class Open : public ::testing::Test {
 protected:
  test::TempDir bin;
  test::TempDir noPrograms;
  test::TempDir data;
  test::ScopedEnv path{"PATH", test::pathWithFirst(bin.path())};
  std::string log = bin / "opened.txt";

  void SetUp() override {
    test::writeFakeProgram(bin.path(), "xdg-open", "echo \"$#:$*\" >> '" + log + "'");
  }
  std::vector<std::string> opened() {
    auto lines = split(test::readTextFile(log), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Waits for the fake to have logged one run, and returns the log.
  std::vector<std::string> openedOnce() {
    EXPECT_TRUE(test::waitFor([&] { return !opened().empty(); }));
    auto l = opened();
    std::filesystem::remove(log);
    return l;
  }
};

}  // namespace

TEST_F(Open, TargetsAreTrimmedAndBlanksHandled) {
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string error;   // "" = succeeds
    std::string opened;  // "" = nothing may be started
  };
  const std::vector<Case> cases = {
      {"url", [] { return openBrowser("  http://127.0.0.1:38734/?connect=1 \n"); }, "",
       "1:http://127.0.0.1:38734/?connect=1"},
      {"blank url", [] { return openBrowser(" \t\u3000"); }, "", ""},
      {"file", [&] { return openLocalFile(" " + data.path() + "/报告 1.pdf "); }, "",
       "1:" + data.path() + "/报告 1.pdf"},
      {"blank file", [] { return openLocalFile("   "); }, "路径为空", ""},
      {"file named like an option", [] { return openLocalFile("-h"); }, "", "1:./-h"},
      {"blank folder", [] { return openLocalPath(""); }, "", ""},
      // An argument ends at a NUL: nothing shorter may be opened instead.
      {"url with NUL", [] { return openBrowser(std::string("http://a/\0x", 11)); },
       "exec: xdg-open: invalid argument", ""},
      {"file with NUL", [&] { return openLocalFile(data.path() + std::string("/\0x", 3)); },
       "exec: xdg-open: invalid argument", ""},
      {"folder with NUL", [&] { return openLocalPath(data.path() + std::string("/\0x", 3)); },
       "mkdir " + data.path() + std::string("/\0x", 3) + ": Invalid argument", ""},
  };
  for (const auto& c : cases) {
    std::optional<test::ScopedEnv> bare;
    if (c.opened.empty()) bare.emplace("PATH", noPrograms.path());
    auto st = c.call();
    if (c.error.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    if (!c.opened.empty()) { EXPECT_EQ(openedOnce(), std::vector<std::string>{c.opened}) << c.name; }
  }
}

TEST_F(Open, LocalPathCreatesMissingFolderAndRefusesAFile) {
  const std::string missing = data / "a/b/c";
  ASSERT_TRUE(openLocalPath(missing + "  "));
  EXPECT_TRUE(isDir(missing));
  struct stat sb {};
  ASSERT_EQ(stat((data / "a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0700, 0700u);
  EXPECT_EQ(openedOnce(), std::vector<std::string>{"1:" + missing});

  ASSERT_TRUE(openLocalPath(missing));  // existing folder: just opened
  EXPECT_EQ(openedOnce(), std::vector<std::string>{"1:" + missing});

  test::writeTextFile(data / "file.txt", "keep");
  test::ScopedEnv bare("PATH", noPrograms.path());
  auto st = openLocalPath(data / "file.txt");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Not a directory"), std::string::npos) << st.error().message();
  EXPECT_EQ(test::readTextFile(data / "file.txt"), "keep");
}

TEST(OpenMissingProgram, StartErrorIsReturned) {
  test::TempDir empty;
  test::ScopedEnv p("PATH", empty.path());
  auto st = openBrowser("http://x/");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("xdg-open"), std::string::npos);
}
