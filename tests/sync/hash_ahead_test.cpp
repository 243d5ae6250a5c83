// Files hashed ahead of their upload: every take gives what hashing the file
// at that moment would give, whatever the thread ahead has seen.

#include "sync/hash_ahead.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/hash.hpp"
#include "sync/sync_pass.hpp"
#include "test_util.hpp"

namespace ravik::sync {
namespace {

using test::TempDir;
using test::writeTextFile;

ChangedFile fileAt(const std::string& abs, std::string checksum = {}, bool isVirtual = false) {
  ChangedFile f;
  f.Abs = abs;
  f.Rel = abs;
  f.Checksum = std::move(checksum);
  f.Virtual = isVirtual;
  return f;
}

std::string outcome(const Result<std::string>& r) { return r ? "hex " + *r : "error " + r.error().message(); }

TEST(HashAhead, EachTakeGivesWhatAHashNowGives) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');  // more than one read block
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  writeTextFile(dir / "empty", "");
  writeTextFile(dir / "small", "hello");
  writeTextFile(dir / "big", big);
  writeTextFile(dir / "known", "has a checksum already");
  struct Case {
    ChangedFile file;
    bool hashed;  // false: no hash is made for it, the take gives an empty hex
  };
  std::vector<Case> cases = {
      {fileAt(dir / "empty"), true},
      {fileAt(dir / "small"), true},
      {fileAt(dir / "missing"), true},  // the error of a hash made now
      {fileAt(dir / "big"), true},
      {fileAt(dir / "known", "sha256:" + std::string(64, 'a')), false},
      {fileAt("a/.tolvo-empty-dir", "", true), false},
      {fileAt(dir / "small", "sha256:"), true},  // a prefix without hex counts as none
      {fileAt(dir / "big"), true},
  };
  std::vector<ChangedFile> files;
  for (const auto& c : cases) files.push_back(c.file);
  for (std::size_t window : {2u, 16u}) {
    HashAhead ahead(Context::background(), files, window);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(files[i].Abs + " window " + std::to_string(window));
      auto want = cases[i].hashed ? outcome(sha256OfFile(Context::background(), files[i].Abs)) : "hex ";
      EXPECT_EQ(outcome(ahead.take(i)), want);
    }
  }
}

TEST(HashAhead, AFileChangedAfterItWasReadAheadIsHashedAgain) {
  TempDir dir;
  std::vector<ChangedFile> files;
  for (int i = 0; i < 6; ++i) {
    writeTextFile(dir / std::to_string(i), "old content " + std::to_string(i));
    files.push_back(fileAt(dir / std::to_string(i)));
  }
  HashAhead ahead(Context::background(), files);
  ASSERT_TRUE(ahead.take(0));
  // Give the thread time to read the rest ahead; the outcome is the same if
  // it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct stat before {};
  ASSERT_EQ(::stat(files[1].Abs.c_str(), &before), 0);
  // Same size, and the modification time put back: only the change time
  // tells.
  writeTextFile(files[1].Abs, "new content 1");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, files[1].Abs.c_str(), times, 0), 0);
  // Removed after it was read ahead: the take fails as a hash now would.
  ASSERT_EQ(::unlink(files[2].Abs.c_str()), 0);

  EXPECT_EQ(outcome(ahead.take(1)), "hex " + sha256Hex("new content 1"));
  EXPECT_EQ(outcome(ahead.take(2)), outcome(sha256OfFile(Context::background(), files[2].Abs)));
  EXPECT_EQ(outcome(ahead.take(3)), "hex " + sha256Hex("old content 3"));
}

TEST(HashAhead, EndsEarlyAndTakesOnlyInOrder) {
  TempDir dir;
  writeTextFile(dir / "big", std::string(8 * 1024 * 1024, 'z'));
  std::vector<ChangedFile> files(8, fileAt(dir / "big"));
  {
    HashAhead ahead(Context::background(), files);
    EXPECT_FALSE(ahead.take(1));  // out of order
    EXPECT_EQ(outcome(ahead.take(0)), "hex " + sha256Hex(std::string(8 * 1024 * 1024, 'z')));
  }  // left with files still being read: the thread ends without them

  auto ctx = Context::background().withCancel();
  HashAhead ahead(ctx, files);
  ctx.cancel();
  auto r = ahead.take(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Error::cancelled().message());
}

}  // namespace
}  // namespace ravik::sync
