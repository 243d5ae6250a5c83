// The recursive folder watcher on a real folder tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "platform/watcher.hpp"
#include "test_util.hpp"

namespace ravik::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::waitFor;

class WatcherTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir.path() + "/root";
  std::unique_ptr<RecursiveWatcher> w;

  void SetUp() override {
    ASSERT_TRUE(makeDirs(root + "/a/b"));
    ASSERT_TRUE(makeDirs(root + "/.git/objects"));
    auto made = RecursiveWatcher::New(root);
    ASSERT_TRUE(made) << made.error().message();
    w = std::move(*made);
  }
  void drain() {
    while (w->Events().tryReceive()) {
    }
  }
  // Waits until the events of earlier writes have all been turned into
  // signals and taken (one write gives several events).
  void settle() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !quiet()) {
    }
  }
  // A signal arrives within the deadline.
  bool signalled() {
    return w->Events().receive(Context::background(), std::chrono::steady_clock::now() + 5s) ==
           SignalQueue::Wait::signal;
  }
  // Nothing arrives for a short while (used only where no signal is expected).
  bool quiet() {
    return w->Events().receive(Context::background(), std::chrono::steady_clock::now() + 300ms) ==
           SignalQueue::Wait::timeout;
  }
};

TEST_F(WatcherTest, WatchesEveryVisibleDirectoryAndSignalsWrites) {
  EXPECT_TRUE(w->watches(root));
  EXPECT_TRUE(w->watches(root + "/a/b"));
  EXPECT_FALSE(w->watches(root + "/.git"));
  EXPECT_FALSE(w->watches(root + "/.git/objects"));
  EXPECT_EQ(w->watchCount(), 3u);

  test::writeTextFile(root + "/a/b/f.txt", "x");
  EXPECT_TRUE(signalled());
  settle();
  test::writeTextFile(root + "/.git/objects/o", "x");
  test::writeTextFile(root + "/.hidden", "x");
  EXPECT_TRUE(quiet()) << "events under hidden names give no signal";
}

TEST_F(WatcherTest, TreesMovedInAreWatchedAtOnceAndRemovedOnesDropped) {
  std::string outside = dir.path() + "/incoming";
  ASSERT_TRUE(makeDirs(outside + "/x/y/z"));
  ASSERT_EQ(std::rename(outside.c_str(), (root + "/in").c_str()), 0);
  EXPECT_TRUE(signalled());
  EXPECT_TRUE(waitFor([&] { return w->watches(root + "/in/x/y/z"); }));
  EXPECT_EQ(w->Reconcile(), 0);

  std::filesystem::remove_all(root + "/in");
  EXPECT_TRUE(waitFor([&] { return !w->watches(root + "/in") && !w->watches(root + "/in/x/y/z"); }));

  // A tree moved out of the folder takes its watches with it.
  ASSERT_EQ(std::rename((root + "/a").c_str(), (dir.path() + "/away").c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return !w->watches(root + "/a/b"); }));
}

TEST_F(WatcherTest, BurstsQueueAtMost16SignalsAndCloseStopsThem) {
  for (int i = 0; i < 1000; ++i) test::writeTextFile(root + "/f" + std::to_string(i % 10), std::to_string(i));
  EXPECT_TRUE(waitFor([&] { return w->Events().pending() == 16; }));
  EXPECT_LE(w->Events().pending(), 16u);
  w->Close();
  drain();
  test::writeTextFile(root + "/after", "x");
  EXPECT_TRUE(quiet());
}

TEST_F(WatcherTest, ReconcileWatchesWhatWasMissed) {
  w->Close();  // no more events: every new folder is "missed"
  ASSERT_TRUE(makeDirs(root + "/n1/n2"));
  ASSERT_TRUE(makeDirs(root + "/.cache/n3"));
  EXPECT_EQ(w->Reconcile(), 2);
  EXPECT_TRUE(w->watches(root + "/n1/n2"));
  EXPECT_FALSE(w->watches(root + "/.cache/n3"));
  EXPECT_EQ(w->Reconcile(), 0);
}

// A folder left without a watch (the allowance was used up) is watched by the
// next Reconcile once watches are available again; until something is
// missed, Reconcile finds nothing to add.
TEST_F(WatcherTest, ReconcileAfterAFailedWatchAddsTheFolder) {
  EXPECT_FALSE(w->mayHaveMissed());
  EXPECT_EQ(w->Reconcile(), 0);
  platform::limitWatchesForTesting(w->watchCount());
  struct Restore {
    ~Restore() { platform::limitWatchesForTesting(std::nullopt); }
  } restore;
  ASSERT_TRUE(makeDirs(root + "/late"));
  // The change is signalled, and a receiver sleeping until its next re-check
  // is woken for one.
  std::multiset<SignalQueue::Wait> got;
  for (int i = 0; i < 2; ++i) got.insert(w->Events().receive(Context::background(), std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(got, (std::multiset<SignalQueue::Wait>{SignalQueue::Wait::signal, SignalQueue::Wait::woken}));
  EXPECT_FALSE(w->watches(root + "/late"));
  EXPECT_TRUE(w->mayHaveMissed());
  platform::limitWatchesForTesting(std::nullopt);
  EXPECT_EQ(w->Reconcile(), 1);
  EXPECT_TRUE(w->watches(root + "/late"));
  EXPECT_FALSE(w->mayHaveMissed());
  EXPECT_EQ(w->Reconcile(), 0);
}

// A wake ends one wait, before or during it, and is never taken for a signal.
TEST(SignalQueue, AWakeEndsOneWaitAndIsNoSignal) {
  const auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
  SignalQueue q;
  q.wake();
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_FALSE(q.tryReceive());
  EXPECT_EQ(q.receive(Context::background(), soon()), SignalQueue::Wait::woken) << "a wake before the wait is kept";
  EXPECT_EQ(q.receive(Context::background(), soon()), SignalQueue::Wait::timeout) << "and ends one wait only";

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    q.wake();
  });
  EXPECT_EQ(q.receive(Context::background(), std::chrono::steady_clock::now() + 10s), SignalQueue::Wait::woken);
  waker.join();

  // Signals that are waiting come first.
  q.wake();
  ASSERT_TRUE(q.trySend());
  EXPECT_EQ(q.receive(Context::background(), soon()), SignalQueue::Wait::signal);
  EXPECT_EQ(q.receive(Context::background(), soon()), SignalQueue::Wait::woken);
}

TEST(Watcher, RootNamedWithADotIsWatchedAndAMissingRootFails) {
  TempDir d;
  ASSERT_TRUE(makeDirs(d.path() + "/.dotroot/sub"));
  auto w = RecursiveWatcher::New(d.path() + "/.dotroot");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->watchCount(), 2u);
  EXPECT_FALSE(RecursiveWatcher::New(d.path() + "/missing"));
}

TEST(Watcher, HiddenPaths) {
  struct Case {
    const char* path;
    bool hidden;
  } cases[] = {
      {"/r/a/b", false}, {"/r/.git", true}, {"/r/a/.x/y", true}, {"/r", false}, {"/r/a/../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHiddenPath(c.path, "/r"), c.hidden) << c.path;
}

}  // namespace
}  // namespace ravik::platform
