/*
 * Checks the file helpers and digests on real files in a temporary folder: a write replaces the
 * whole file or leaves no trace, and digests agree with published values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "test_util.hpp"

using namespace ravik;

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
  test::TempDir d;
  std::string p = d / "state.json";
  ASSERT_TRUE(writeFileAtomic(p, "first"));
  ASSERT_TRUE(writeFileAtomic(p, "second"));
  EXPECT_EQ(*readFile(p), "second");
  struct stat sb {};
  ASSERT_EQ(stat(p.c_str(), &sb), 0);
  // Read and write for the owner, nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(p + ".tmp"));
}

TEST(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  test::TempDir d;
  std::string p = d / "sub/state.json";
  ASSERT_TRUE(makeDirs(d / "sub"));
  ASSERT_TRUE(writeFileAtomic(p, "keep"));
  // A folder in the way of the rename target makes the rename fail.
  ASSERT_TRUE(makeDirs(d / "sub/dir.json"));
  // Something inside keeps the folder from being an empty one that could simply be replaced.
  test::writeTextFile(d / "sub/dir.json/x", "x");
  EXPECT_FALSE(writeFileAtomic(d / "sub/dir.json", "new"));
  EXPECT_FALSE(pathExists(d / "sub/dir.json.tmp"));
  EXPECT_EQ(*readFile(p), "keep");
  auto missing = readFile(d / "nope");
  ASSERT_FALSE(missing);
  // A missing file has its own error kind, so callers can tell it from other failures.
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound));
}

TEST(Hash, DigestsMatchKnownValues) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  test::TempDir d;
  std::string big(3 << 20, 'z');
  test::writeTextFile(d / "f", big);
  // Hashing 3 MiB from disk must equal hashing the same bytes in memory.
  EXPECT_EQ(*fileDigestHex(Context::background(), d / "f", Digest::Algo::sha256), sha256Hex(big));
}
