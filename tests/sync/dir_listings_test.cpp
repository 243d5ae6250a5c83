// Folder names kept from one scan for the next: a scan that takes them must
// find exactly what a scan reading every folder finds, whatever changed in
// between, and a folder changed just before it was read is never kept.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/files.hpp"
#include "sync/dir_listings.hpp"
#include "sync/sync_pass.hpp"
#include "test_util.hpp"

namespace ravik::sync {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Puts a path's modification time ten seconds into the past (its change time
// becomes now); sec, when given, is the time to put instead.
void age(const std::string& path, std::optional<time_t> sec = std::nullopt) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec ? *sec : ::time(nullptr) - 10;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a scan found, in a form that compares as a whole.
std::string describe(const ScanResult& r) {
  std::string out = "files=" + std::to_string(r.sourceFiles.value_or(-1)) + "\n";
  for (const auto& [key, snap] : r.snapshot) out += std::string(key) + " " + std::to_string(snap.Size) + "\n";
  out += "changed:";
  for (const auto& c : r.changed) out += " " + c.Rel;
  return out;
}

class ListingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string src = dir.path() + "/tree";
  Context ctx = Context::background();
  // The listings' wall clock runs `ahead` of the real one, so that what the
  // tests just made already counts as old enough to keep.
  std::atomic<long long> aheadMs{10'000};
  DirListings listings{[this] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    long long ns = t.tv_nsec + aheadMs.load() % 1000 * 1'000'000;
    t.tv_sec += aheadMs.load() / 1000 + ns / 1'000'000'000;
    t.tv_nsec = ns % 1'000'000'000;
    return t;
  }};
  SnapshotTable prev;

  void put(const std::string& rel, const std::string& content = "x") {
    std::string p = src + "/" + rel;
    ASSERT_TRUE(makeDirs(p.substr(0, p.rfind('/'))));
    test::writeTextFile(p, content);
  }
  // Ages every folder of the tree, so the next scan may keep its names.
  void ageFolders() {
    age(src);
    for (const auto& e : fs::recursive_directory_iterator(src))
      if (e.is_directory() && !e.is_symlink()) age(e.path().string());
  }
  std::string scanKeeping() {
    auto r = scanDirectory(ctx, src, prev, {}, &listings);
    EXPECT_TRUE(r);
    return r ? describe(*r) : std::string();
  }
  std::string scanReading() {
    auto r = scanDirectory(ctx, src, prev, {});
    EXPECT_TRUE(r);
    return r ? describe(*r) : std::string();
  }
  // Whether this file system is one the listings trust (so a test that
  // expects names kept can tell).
  bool trusted() const {
    int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool yes = fd >= 0 && DirListings::restampsFolders(fd);
    if (fd >= 0) ::close(fd);
    return yes;
  }

  void SetUp() override {
    put("a.txt");
    put("sub/b.txt");
    put("sub/c.txt");
    put("sub/deep/d.txt");
    put("gone/e.txt");
    ASSERT_TRUE(makeDirs(src + "/empty"));
    put(".hidden/f.txt");
    ASSERT_EQ(::symlink("a.txt", (src + "/link").c_str()), 0);
    ageFolders();
    auto first = scanDirectory(ctx, src, prev, {}, &listings);
    ASSERT_TRUE(first);
    prev = first->snapshot;
  }
  // root, sub, sub/deep, gone, empty (hidden folders are not walked)
  static constexpr std::size_t kFolders = 5;
};

TEST_F(ListingsTest, ScansTakingKeptNamesFindWhatReadingFindsAfterEveryChange) {
  if (!trusted()) GTEST_SKIP() << "folder names are kept only on file systems known to restamp folders";
  ASSERT_EQ(listings.size(), kFolders);
  scanKeeping();
  ASSERT_EQ(listings.taken(), kFolders) << "an unchanged tree is not read again";

  struct Case {
    const char* name;
    std::function<void(const std::string& src)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}},
      {"file added", [](const std::string& s) { test::writeTextFile(s + "/sub/new.txt", "n"); }},
      {"file removed", [](const std::string& s) { ASSERT_EQ(::unlink((s + "/sub/c.txt").c_str()), 0); }},
      {"file renamed", [](const std::string& s) {
         ASSERT_EQ(::rename((s + "/sub/b.txt").c_str(), (s + "/sub/b2.txt").c_str()), 0);
       }},
      {"file moved between folders", [](const std::string& s) {
         ASSERT_EQ(::rename((s + "/sub/deep/d.txt").c_str(), (s + "/empty/d.txt").c_str()), 0);
       }},
      {"folder added", [](const std::string& s) {
         ASSERT_TRUE(makeDirs(s + "/sub/more"));
         test::writeTextFile(s + "/sub/more/g.txt", "g");
       }},
      {"folder removed", [](const std::string& s) { fs::remove_all(s + "/gone"); }},
      {"file replaced by a folder of the same name", [](const std::string& s) {
         ASSERT_EQ(::unlink((s + "/a.txt").c_str()), 0);
         ASSERT_TRUE(makeDirs(s + "/a.txt"));
         test::writeTextFile(s + "/a.txt/h.txt", "h");
       }},
      {"entry added, then the folder's modification time put back", [](const std::string& s) {
         struct stat sb {};
         ASSERT_EQ(::stat((s + "/sub").c_str(), &sb), 0);
         test::writeTextFile(s + "/sub/sneaky.txt", "s");
         age(s + "/sub", sb.st_mtim.tv_sec);
       }},
      {"entry added, the time put back, then another added in the same moment", [this](const std::string& s) {
         struct stat sb {};
         ASSERT_EQ(::stat((s + "/sub").c_str(), &sb), 0);
         test::writeTextFile(s + "/sub/first.txt", "1");
         age(s + "/sub", sb.st_mtim.tv_sec);
         aheadMs = 0;  // the scan comes right after the changes
         scanKeeping();
         test::writeTextFile(s + "/sub/second.txt", "2");
         age(s + "/sub", sb.st_mtim.tv_sec);
         aheadMs = 10'000;
       }},
      {"folder replaced by another with the same name and times", [](const std::string& s) {
         struct stat sb {};
         ASSERT_EQ(::stat((s + "/sub/deep").c_str(), &sb), 0);
         fs::remove_all(s + "/sub/deep");
         ASSERT_TRUE(makeDirs(s + "/sub/deep"));
         test::writeTextFile(s + "/sub/deep/other.txt", "o");
         age(s + "/sub/deep", sb.st_mtim.tv_sec);
         age(s + "/sub", sb.st_mtim.tv_sec);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(src);
    const std::string reading = scanReading();
    EXPECT_EQ(scanKeeping(), reading);
    // And once more, now that the changed folders were read again.
    ageFolders();
    EXPECT_EQ(scanKeeping(), reading);
  }
}

TEST_F(ListingsTest, AFolderChangedJustBeforeItsReadIsReadAgainNextTime) {
  if (!trusted()) GTEST_SKIP() << "folder names are kept only on file systems known to restamp folders";
  ASSERT_EQ(listings.size(), kFolders);
  // Changed a moment before the scan: its times may still be those of a
  // change right after it, so its names are not kept...
  aheadMs = 0;
  test::writeTextFile(src + "/sub/now.txt", "1");
  EXPECT_EQ(scanKeeping(), scanReading());
  // (The other folders were made a moment before too, unless the machine
  // stalled: only the one just changed is certain to be read again.)
  EXPECT_LT(listings.size(), kFolders) << "the folder changed a moment ago is not kept";
  // ...and a change within the same clock tick is still found.
  test::writeTextFile(src + "/sub/same-tick.txt", "2");
  EXPECT_EQ(scanKeeping(), scanReading());
}

TEST_F(ListingsTest, AClockSetBackOrAClearReadsEveryFolderAgain) {
  if (!trusted()) GTEST_SKIP() << "folder names are kept only on file systems known to restamp folders";
  struct Case {
    const char* name;
    std::function<void()> before;
    std::size_t taken;
  } cases[] = {
      {"clock as it was", [] {}, kFolders},
      {"clock slewed back a little", [this] { aheadMs -= 100; }, kFolders},
      {"clock set back a second", [this] { aheadMs -= 1000; }, 0},
      {"kept names cleared", [this] { listings.clear(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanKeeping();  // keeps every folder again
    ASSERT_EQ(listings.size(), kFolders);
    c.before();
    EXPECT_EQ(scanKeeping(), scanReading());
    EXPECT_EQ(listings.taken(), c.taken);
  }
}

TEST_F(ListingsTest, AnotherTreeOrAVanishedFolderDropsWhatWasKept) {
  if (!trusted()) GTEST_SKIP() << "folder names are kept only on file systems known to restamp folders";
  fs::remove_all(src + "/gone");
  ageFolders();
  EXPECT_EQ(scanKeeping(), scanReading());
  EXPECT_EQ(listings.size(), kFolders - 1);

  // The same keys below another root are not this tree's folders.
  const std::string other = dir.path() + "/other";
  ASSERT_TRUE(makeDirs(other + "/sub"));
  test::writeTextFile(other + "/sub/z.txt", "z");
  test::writeTextFile(other + "/y.txt", "y");
  age(other + "/sub");
  age(other);
  auto a = scanDirectory(ctx, other, {}, {}, &listings);
  auto b = scanDirectory(ctx, other, {}, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(describe(*a), describe(*b));
}

}  // namespace
}  // namespace ravik::sync
