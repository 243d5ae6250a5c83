/*
 * Checks the path rules of sync with tables of literal inputs, without touching the disk. The
 * functions share one normal form: forward slashes, with no blanks or slashes at the ends.
 * Exclusion, splitting and the mapping between source files and report paths build on it, so a
 * change to the normal form shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include "sync/paths.hpp"

namespace ravik::sync {
namespace {

// Blanks go first, then outer slashes: " /a/b/ " becomes "/a/b/" and then "a/b". Input made of
// nothing else ends up empty.
TEST(PathRules, NormalizeRelPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a/b", "a/b"},
      {" /a/b/ ", "a/b"},
      {"\\a\\b\\", "a/b"},
      {"///", ""},
      {"a//b", "a//b"},  // inner separators are kept
      {"\t a\\b/c.txt\n", "a/b/c.txt"},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},  // ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRelPath(c.in), c.want) << "in=[" << c.in << "]";
}

// An exclusion matches whole path segments: "a/b" covers "a/b/c.txt" but not "a/bc". Entries that
// normalize to nothing are ignored; taken as a prefix they would exclude every path.
TEST(PathRules, ShouldExcludeRel) {
  struct Case {
    std::string path;
    std::vector<std::string> excludes;
    bool want;
  } cases[] = {
      {" /a/b/", {"a\\b"}, true},
      {"a/bc", {"a/b"}, false},
      {"a/b", {"a/b"}, true},
      {"a/b/c.txt", {"a/b"}, true},
      {"a", {"a/b"}, false},
      {"anything", {}, false},
      {"", {"a"}, false},
      {"a/b", {"", "  ", "/"}, false},
      {"A/b", {"a/b"}, false},  // case-sensitive
      {"x/y", {"q", "x/"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldExcludeRel(c.path, c.excludes), c.want) << "path=[" << c.path << "]";
}

// Duplicates are found after normalizing: " b/" and "/b" both become "b", which keeps the place of
// the first.
TEST(PathRules, NormalizeExcludesKeepsFirstOccurrenceOrder) {
  EXPECT_EQ(normalizeExcludes({" b/", "a\\x", "", "/b", "a/x", "c"}), (std::vector<std::string>{"b", "a/x", "c"}));
  EXPECT_TRUE(normalizeExcludes({"", " / "}).empty());
  EXPECT_TRUE(normalizeExcludes({}).empty());
}

// The parent comes back in normal form too, so "/home/u/proj/" gives "home/u" without its leading
// slash and cannot serve as an absolute path.
TEST(PathRules, BaseNameAndParent) {
  struct Case {
    std::string in, base, parent;
  } cases[] = {
      {"D:\\work\\proj\\", "proj", "D:/work"},
      {"/home/u/proj/", "proj", "home/u"},
      {"proj", "proj", ""},
      {"a/b/c.txt", "c.txt", "a/b"},
      {"", "", ""},
      {"/", "", ""},
      {"C:\\", "C:", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(parentRel(c.in), c.parent) << c.in;
  }
}

// A report path is target, base name of the source and relative path, each normalized. Empty
// pieces are left out together with their slash: "/t/", "" and "\x\y" give "t/x/y".
TEST(PathRules, ReportPathAndItsInverse) {
  EXPECT_EQ(reportRelativePath("team/docs", "D:\\work\\proj", "a/b.txt"), "team/docs/proj/a/b.txt");
  EXPECT_EQ(reportRelativePath("", "C:\\data\\proj\\", "x.txt"), "proj/x.txt");
  EXPECT_EQ(reportRelativePath("/t/", "", "\\x\\y"), "t/x/y");
  EXPECT_EQ(reportRelativePath("", "", ""), "");
  EXPECT_EQ(reportRelativePath(" \\t\\ ", "/home/u/proj//", " /a\\b c/ "), "t/proj/a/b c");
  EXPECT_EQ(reportRelativePath("t", "/", "x"), "t/x");
  // The joined-once form agrees with the one-off form, empty pieces included.
  for (const auto& [t, src] : std::vector<std::pair<std::string, std::string>>{
           {"team/docs", "D:\\work\\proj"}, {"", ""}, {" /t/ ", "/"}, {"", "/home/u/proj/"}, {"t", ""}})
    for (const char* rel : {"a/b.txt", "", " / ", "\\x\\y ", "~$a.docx"})
      EXPECT_EQ(ReportPaths(t, src)(rel), reportRelativePath(t, src, rel)) << t << " | " << src << " | " << rel;

  // An empty result with found set means the report names the source folder itself, so callers
  // must look at found and not at the string.
  struct Case {
    std::string target, source, report, want;
    bool found;
  } cases[] = {
      {"team/docs", "D:\\work\\proj", "team/docs/proj/a/b.txt", "a/b.txt", true},
      {"team/docs", "D:\\work\\proj", "other/proj/a/b.txt", "", false},
      {"team/docs", "D:\\work\\proj", "team/docs/proj", "", true},
      {"team/docs", "D:\\work\\proj", "team/docs", "", false},
      {"team/docs", "D:\\work\\proj", "team/docsx/proj/a", "", false},
      {"", "/home/u/proj/", "proj/x.txt", "x.txt", true},
      {"", "/home/u/proj", "projx/x.txt", "", false},
      {"", "", "a/b", "a/b", true},
      {"t", "", "t", "", true},
      {"t", "/p", "  ", "", false},
  };
  for (const auto& c : cases) {
    auto [rel, found] = sourceRelativePathFromReport(c.target, c.source, c.report);
    EXPECT_EQ(rel, c.want) << c.report;
    EXPECT_EQ(found, c.found) << c.report;
  }
}

// An absolute path replaces the label, and its own style picks the joining separator: a backslash
// for "E:\backup", a slash once it contains one. The report part keeps forward slashes either way.
TEST(PathRules, FormatTargetPath) {
  struct Case {
    std::string label;
    long long id;
    std::string report, abs, want;
  } cases[] = {
      {"  ", 12, "proj/a.txt", "", "文件夹#12/proj/a.txt"},
      {" Docs ", 12, "proj/a.txt", "", "Docs/proj/a.txt"},
      {"Docs", 12, "proj/a.txt", "/apps/sync/", "/apps/sync/proj/a.txt"},
      {"Docs", 12, "proj/a.txt", "E:\\backup", "E:\\backup\\proj/a.txt"},
      {"Docs", 12, "proj\\a.txt", "E:\\backup\\", "E:\\backup\\proj/a.txt"},
      {"", 3, "x", "/mixed\\path", "/mixed\\path/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTargetPath(c.label, c.id, c.report, c.abs), c.want) << c.abs;
}

}  // namespace
}  // namespace ravik::sync
