#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "common/context.hpp"
#include "common/task_group.hpp"
#include "test_util.hpp"

#include <atomic>

using namespace ravik;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto parent = Context::background().withCancel();
  auto child = parent.withCancel();
  auto grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(ErrorKind::cancelled));
  auto late = child.withCancel();  // a child of an ended context starts ended
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsContextAndSleep) {
  auto ctx = Context::background().withTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleepFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::deadline));
  // A child cannot outlive its parent's deadline.
  auto child = ctx.withTimeout(1h);
  EXPECT_TRUE(child.done());
}

TEST(Context, SleepWakesOnCancelAndCallbacksRunOnce) {
  auto ctx = Context::background().withCancel();
  int calls = 0;
  auto cb = ctx.onDone([&] { ++calls; });
  std::thread t([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(10s));
  t.join();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto cb2 = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto ctx = Context::background().withCancel();
  int calls = 0;
  { auto cb = ctx.onDone([&] { ++calls; }); }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Context::background().sleepFor(1ms));
  EXPECT_FALSE(Context::background().done());
}

// A handle dropped while the context ends, before its callback's turn: the
// callback is not run.
TEST(Context, HandleDroppedDuringTheEndTakesItsCallbackOut) {
  auto ctx = Context::background().withCancel();
  Latch firstRuns, release;
  std::atomic<bool> secondRan{false};
  // Callbacks run in the order they were registered.
  auto first = ctx.onDone([&] {
    firstRuns.set();
    release.wait();
  });
  std::optional<Context::Callback> second;
  second.emplace(ctx.onDone([&] { secondRan = true; }));
  std::thread t([ctx] { ctx.cancel(); });
  firstRuns.wait();
  second.reset();
  release.set();
  t.join();
  EXPECT_FALSE(secondRan);
}

TEST(Latch, WaitsUntilSet) {
  Latch l;
  EXPECT_FALSE(l.waitFor(10ms));
  std::thread t([&] { l.set(); });
  l.wait();
  t.join();
  EXPECT_TRUE(l.isSet());
}

TEST(Context, WaitUntilReturnsForEndedContextAndOnCancel) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto ended = Context::background().withCancel();
  ended.cancel();
  {
    std::unique_lock lk(mu);
    EXPECT_FALSE(ended.waitUntil(cv, lk, [&] { return ready; }));
  }
  auto ctx = Context::background().withCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  std::unique_lock lk(mu);
  EXPECT_FALSE(ctx.waitUntil(cv, lk, [&] { return ready; }));
  lk.unlock();
  t.join();
}

// Every task gets a context that Stop cancels, and Stop returns only after
// each task has returned; a stopped group starts nothing more.
TEST(TaskGroup, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  TaskGroup g;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
      ctx.wait();
      finished++;
    }));
  ASSERT_TRUE(test::waitFor([&] { return g.Running() == 4; }));
  EXPECT_TRUE(g.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.Spawn([](const Context&) {}));
}

TEST(TaskGroup, OwnerContextReachesTasksAndBoundRefusesExtraTasks) {
  Context owner = Context::background().withCancel();
  TaskGroup g(owner, 2);
  Latch ended;
  ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
    ctx.wait();
    ended.set();
  }));
  ASSERT_TRUE(g.Spawn([](const Context& ctx) { ctx.wait(); }));
  EXPECT_FALSE(g.Spawn([](const Context&) {})) << "at its bound";
  owner.cancel();
  EXPECT_TRUE(ended.waitFor(std::chrono::seconds(10)));
  // Finished tasks make room again only while the group runs: the owner's
  // end stops nothing by itself, so Spawn still works until Stop.
  ASSERT_TRUE(test::waitFor([&] { return g.Running() == 0; }));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(g.Spawn([&](const Context& ctx) { ran = ctx.done(); }));
  g.Stop();
  EXPECT_TRUE(ran.load()) << "a task started after the owner ended sees an ended context";
}

// Short tasks one after another run on the thread the last one finished on,
// each with a fresh context; an idle thread ends with Stop at once.
TEST(TaskGroup, FinishedThreadRunsTheNextTaskWithAFreshContext) {
  TaskGroup g;
  std::thread::id first, second;
  bool secondCancelled = true;
  ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
    first = std::this_thread::get_id();
    ctx.cancel();  // ends this task's context only
  }));
  ASSERT_TRUE(test::waitFor([&] { return g.Running() == 0; }));
  Latch ran;
  ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
    second = std::this_thread::get_id();
    secondCancelled = ctx.done();
    ran.set();
  }));
  ASSERT_TRUE(ran.waitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(test::waitFor([&] { return g.Running() == 0; }));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(secondCancelled);
  EXPECT_TRUE(g.Stop(std::chrono::seconds(10)));
}

// A task that starts another while the group is stopping is refused, and the
// finished task that refusal found is still joined (an unjoined thread ends
// the process).
TEST(TaskGroup, SpawnRefusedDuringStopJoinsFinishedTasks) {
  TaskGroup g;
  std::atomic<int> refused{0};
  ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
    ctx.wait();
    if (!g.Spawn([](const Context&) {})) refused++;
  }));
  // A quick task that has finished and waits to be reaped.
  ASSERT_TRUE(g.Spawn([](const Context&) {}));
  ASSERT_TRUE(test::waitFor([&] { return g.Running() == 1; }));
  EXPECT_TRUE(g.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(refused.load(), 1);
}

// A task that ignores cancellation past the deadline is still joined before
// Stop returns, so nothing it uses can be gone under it.
TEST(TaskGroup, LateTaskIsReportedAndStillJoined) {
  std::atomic<bool> release{false}, done{false};
  TaskGroup g;
  ASSERT_TRUE(g.Spawn([&](const Context&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
  }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  g.Stop(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
  releaser.join();
}
