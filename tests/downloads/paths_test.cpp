/*
 * Checks how download names become safe paths and how downloaded bytes reach their final file. The
 * first tests cover pure string work: cleaning one segment, joining a relative path below a base,
 * numbering a duplicate and claiming names within one batch. The PartFile tests then follow the
 * order create or reserveFree, write, commit, and look at the disk between steps. Each test that
 * touches the disk works in its own TempDir, so no files are shared between tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "test_util.hpp"
#include "transfers/downloads_paths.hpp"

namespace ravik::transfers {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(SanitizePathSegment, CleansHostileNames) {
  const std::string longStem(300, 'a');
  // 100 three-byte characters: a cut must not split one.
  std::string longCJK;
  for (int i = 0; i < 100; ++i) longCJK += "\xe6\x96\x87";
  // Device names match in any letter case and with an extension, but only as the whole stem, so
  // "CONSOLE" stays. The last row keeps the extension when cutting: 251 + 4 bytes make 255.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"con.txt", "_con.txt"},
      {"Lpt3", "_Lpt3"},
      {"CONSOLE", "CONSOLE"},
      {"CON1", "CON1"},
      {"com0", "com0"},
      {"nul", "_nul"},
      {"a/b\\c", "a_b_c"},
      {"<>|\"*", "_____"},
      {"  name.txt  ", "name.txt"},
      {"", "_"},
      {"   ", "_"},
      {".", "_"},
      {"..", "_"},
      {"bell\x07tab\tnl\n.txt", "bell_tab_nl_.txt"},
      {"del\x7f", "del_"},
      {"报告 2024.docx", "报告 2024.docx"},
      {longStem + ".pdf", std::string(251, 'a') + ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePathSegment(c.in), c.want) << "input: " << c.in;

  // The input is 100 * 3 + 4 = 304 bytes. The result may end a little below the limit, because the
  // cut has to fall between characters.
  std::string cut = sanitizePathSegment(longCJK + ".txt");
  EXPECT_LE(cut.size(), kMaxSegmentBytes);
  EXPECT_TRUE(cut.ends_with(".txt"));
  // Taking off the 4 bytes of ".txt" leaves only three-byte characters, so any remainder means a
  // partial one.
  EXPECT_EQ((cut.size() - 4) % 3, 0u) << "a character was split";
}

TEST(SafeJoinRelative, KeepsEveryPathInsideTheBase) {
  TempDir dir;
  const std::string base = dir.path();
  // Both slash kinds separate segments. Empty, "." and ".." segments are dropped, not resolved:
  // "a/../../b.txt" gives "a/b.txt", not "b.txt". It is an error only when no segment is left.
  struct Case {
    std::string rel;
    std::string want;  // below base; empty = the error
    std::string err;
  } cases[] = {
      {"docs/a.txt", "docs/a.txt", ""},
      {"docs\\sub\\a.txt", "docs/sub/a.txt", ""},
      {"../../x.txt", "x.txt", ""},
      {"a/../../b.txt", "a/b.txt", ""},
      {"/etc/passwd", "etc/passwd", ""},
      {"C:\\Windows\\evil.exe", "C_/Windows/evil.exe", ""},
      {" a / ./b ", "a/b", ""},
      {"sub/CON/aux.txt", "sub/_CON/_aux.txt", ""},
      {"./..", "", kErrEmptyPath},
      {"", "", kErrEmptyPath},
      {"\\\\..\\.", "", kErrEmptyPath},
  };
  for (const auto& c : cases) {
    auto r = safeJoinRelative(base, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, base + "/" + c.want) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Only the last dot of the file name counts, so ".tar" stays in the stem. A dot in a folder name
// or at the start of the name begins no extension.
TEST(NumberedName, PutsTheCounterBeforeTheExtension) {
  EXPECT_EQ(numberedName("/d/a.txt", 1), "/d/a (1).txt");
  EXPECT_EQ(numberedName("/d/a.tar.gz", 2), "/d/a.tar (2).gz");
  EXPECT_EQ(numberedName("/d.x/noext", 1), "/d.x/noext (1)");
  EXPECT_EQ(numberedName("/d/.hidden", 1), "/d/.hidden (1)");
}

TEST(NameClaims, SecondEntryOfOneNameGetsANewNameButOldFilesAreReplaced) {
  TempDir dir;
  test::writeTextFile(dir / "old.txt", "before");
  test::writeTextFile(dir / "a_b (1).txt", "before");
  NameClaims c;
  EXPECT_EQ(c.claim(dir / "old.txt"), dir / "old.txt");  // re-download replaces it
  EXPECT_EQ(c.claim(dir / "a_b.txt"), dir / "a_b.txt");
  // "a?b.txt" cleans to the same name: skips the claimed one and the file on disk.
  EXPECT_EQ(c.claim(dir / "a_b.txt"), dir / "a_b (2).txt");
  // No "a_b (2).txt" exists on disk here; it is skipped because the previous call claimed it.
  EXPECT_EQ(c.claim(dir / "a_b.txt"), dir / "a_b (3).txt");
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permission bits.
  return st.st_mode & 07777;
}

TEST(PartFile, ReplacesOnlyWhenCompleteAndNeverMakesAnExecutable) {
  TempDir dir;
  const std::string dest = dir / "f.sh";
  test::writeTextFile(dest, "old");
  ::chmod(dest.c_str(), 0755);
  // The old file is executable at this point, so a commit that carried its mode over would fail
  // the mode check below.
  auto p = PartFile::create(dest);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->write("new content"));
  EXPECT_EQ(test::readTextFile(dest), "old");  // nothing under the final name yet
  EXPECT_TRUE(fs::exists(dest + ".part"));
  auto done = p->commit(CommitMode::replace);
  ASSERT_TRUE(done);
  EXPECT_EQ(test::readTextFile(dest), "new content");
  EXPECT_EQ(modeOf(dest) & 0111, 0u);
  EXPECT_FALSE(fs::exists(dest + ".part"));
}

TEST(PartFile, DroppedWithoutCommitLeavesNothing) {
  TempDir dir;
  {
    auto p = PartFile::create(dir / "f.bin");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->write("half"));
  }
  // An empty folder proves that both the part file and the final name are absent once p has left
  // its scope.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PartFile, TwoLiveDownloadsOfOneNameNeverShareAPartFile) {
  TempDir dir;
  const std::string dest = dir / "f.bin";
  auto a = PartFile::create(dest);
  auto b = PartFile::create(dest);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->partPath(), b->partPath());
  ASSERT_TRUE(a->write("AAAA"));
  ASSERT_TRUE(b->write("BB"));
  // Committing a while b is still open must not disturb b's bytes, which then replace a's.
  ASSERT_TRUE(a->commit(CommitMode::replace));
  EXPECT_EQ(test::readTextFile(dest), "AAAA");
  ASSERT_TRUE(b->commit(CommitMode::replace));
  EXPECT_EQ(test::readTextFile(dest), "BB");
}

TEST(PartFile, PartLeftByAKilledProcessIsTakenOver) {
  TempDir dir;
  test::writeTextFile(dir / "f.bin.part", "stale bytes from an earlier run");
  auto p = PartFile::create(dir / "f.bin");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->partPath(), dir / "f.bin.part");
  // One byte is shorter than the stale text, so any old content not discarded would show up after
  // the commit.
  ASSERT_TRUE(p->write("x"));
  ASSERT_TRUE(p->commit(CommitMode::replace));
  EXPECT_EQ(test::readTextFile(dir / "f.bin"), "x");
}

TEST(PartFile, FreeNameReservationNeverOverwrites) {
  TempDir dir;
  test::writeTextFile(dir / "a.txt", "mine");
  // Two downloads pick a free name at the same moment.
  auto x = PartFile::reserveFree(dir / "a.txt");
  // x has written nothing yet, but its reservation already counts, so y moves on to the next
  // number.
  auto y = PartFile::reserveFree(dir / "a.txt");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->dest(), dir / "a (1).txt");
  EXPECT_EQ(y->dest(), dir / "a (2).txt");
  ASSERT_TRUE(x->write("x"));
  ASSERT_TRUE(y->write("y"));
  // Someone else creates x's name before it finishes: x moves on.
  test::writeTextFile(dir / "a (1).txt", "other");
  auto xd = x->commit(CommitMode::noReplace);
  auto yd = y->commit(CommitMode::noReplace);
  ASSERT_TRUE(xd && yd);
  EXPECT_EQ(test::readTextFile(dir / "a.txt"), "mine");
  EXPECT_EQ(test::readTextFile(dir / "a (1).txt"), "other");
  EXPECT_EQ(test::readTextFile(*yd), "y");
  EXPECT_EQ(test::readTextFile(*xd), "x");
  // The path returned by commit is the one to use, since with noReplace it can differ from the
  // dest() seen earlier.
  EXPECT_NE(*xd, *yd);
  EXPECT_NE(*xd, dir / "a (1).txt");
}

TEST(PartFile, ErrorsWhenTheFolderCannotTakeFiles) {
  TempDir dir;
  test::writeTextFile(dir / "file", "x");
  // Here the parent is a regular file; in the next check it does not exist, and reserveFree fails
  // instead of creating it.
  EXPECT_FALSE(PartFile::create(dir / "file/inner.txt"));
  EXPECT_FALSE(PartFile::reserveFree(dir / "missing/inner.txt"));
}

}  // namespace
}  // namespace ravik::transfers
