// The pass runner and the session runtime: what a pass leaves in the record
// and the store, what clients are told, and when the runtime runs passes.

#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/watcher.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "pass_fixture.hpp"
#include "sync/runtime.hpp"

namespace ravik::sync {
namespace {

using fixture::PassTest;
using test::BackendFault;
using test::waitFor;
using Clock = std::chrono::steady_clock;

class RunnerTest : public PassTest {
 protected:
  std::string storePath = dir.path() + "/data/sessions.json";
  std::shared_ptr<Store> store;
  Hub hub;
  std::shared_ptr<HubClient> client = hub.Subscribe();
  std::unique_ptr<ConfigStore> cfg;
  std::unique_ptr<PassRunner> runner;
  std::vector<Envelope> seen;  // everything drained so far

  void SetUp() override {
    PassTest::SetUp();
    ASSERT_TRUE(makeDirs(dir.path() + "/data"));
    auto s = Store::open(storePath);
    ASSERT_TRUE(s);
    store = *s;
    ASSERT_TRUE(store->Upsert(rec));
    cfg = std::make_unique<ConfigStore>(dir.path() + "/data");
    makeRunner(cfg.get());
  }
  void makeRunner(ConfigStore* c) {
    runner = std::make_unique<PassRunner>(*store, hub, up, c, [](const RecordPtr& r, std::optional<std::int64_t>) {
      ordered_json o;
      o["id"] = r->ID;
      return o;
    });
    runner->env() = env;
  }
  std::vector<std::string> drainTypes() {
    std::vector<std::string> out;
    for (auto& e : client->drain()) {
      out.push_back(e.Type + (e.Reason.empty() ? "" : " " + e.Reason));
      seen.push_back(std::move(e));
    }
    return out;
  }
  int passesWithReason(std::string_view why) {
    drainTypes();
    int n = 0;
    for (const auto& e : seen)
      if ((e.Type == event::syncResult || e.Type == event::syncError) && e.Reason == why) ++n;
    return n;
  }
  json storedRecord() {
    auto v = json::parse(test::readTextFile(storePath));
    return v["sessions"].empty() ? json() : v["sessions"][0];
  }
};

TEST_F(RunnerTest, APassWithNothingToDoReportsAnEmptyResult) {
  runner->runOnce(ctx, rec, reason::manual);
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncResult 手动"}));
  EXPECT_FALSE(seen.back().Results);
  EXPECT_TRUE(rec->LastSyncOK);
  EXPECT_TRUE(rec->LastSyncAt.has_value());
  EXPECT_EQ(storedRecord()["lastSyncOk"], true);
}

TEST_F(RunnerTest, AFailedUploadIsAResultNotAnError) {
  put("a.txt", "a");
  put("b.txt", "b");
  backend.failNext(1, BackendFault::withStatus(500, "nope"), "POST", "/api/folders/7/report");
  runner->runOnce(ctx, rec, reason::start);
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncResult 启动"}));
  ASSERT_TRUE(seen.back().Results);
  auto results = json::parse(*seen.back().Results);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["error"], "report 500: nope");
  EXPECT_FALSE(rec->LastSyncOK);
  EXPECT_EQ(rec->LastSyncError, "report 500: nope");
  EXPECT_EQ(rec->LastFailedCount, 1);

  // The next pass sends both; the saved record holds them.
  runner->runOnce(ctx, rec, reason::live);
  EXPECT_TRUE(rec->LastSyncOK);
  EXPECT_EQ(rec->LastFailedCount, 0);
  EXPECT_EQ(storedRecord()["snapshot"].size(), 2u);
}

TEST_F(RunnerTest, ErrorsWithoutResultAreSyncErrors) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> run;
    std::string expect;
  } cases[] = {
      {"netdisk session without an account",
       [&] { rec->APIBase = ""; }, [&] { runner->runOnce(ctx, rec, reason::interval); },
       "syncError 定时 尚未连接百度网盘"},
      {"netdisk session without configuration",
       [&] {
         rec->APIBase = "";
         makeRunner(nullptr);
       },
       [&] { runner->runOnce(ctx, rec, reason::interval); }, "syncError 定时 配置不可用"},
      {"single file outside the folder", [] {}, [&] { runner->runOneFile(ctx, rec, "../x"); },
       "syncError 单文件 非法文件路径：../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string api = rec->APIBase;
    c.arrange();
    c.run();
    auto types = drainTypes();
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0], "sessionUpdate");
    EXPECT_EQ(types[1] + " " + seen.back().Error, c.expect);
    EXPECT_FALSE(rec->LastSyncOK);
    rec->APIBase = api;
    makeRunner(cfg.get());
  }
}

TEST_F(RunnerTest, ASingleFilePassUpdatesOnlyItsEntryAndKeepsTheFailureCount) {
  put("a.txt", "a");
  rec->LastFailedCount = 4;
  runner->runOneFile(ctx, rec, "a.txt");
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncResult 单文件"}));
  EXPECT_EQ(rec->LastFailedCount, 4);
  EXPECT_TRUE(rec->Snapshot.count("a.txt"));
  EXPECT_EQ(remote("a.txt"), "a");
}

TEST_F(RunnerTest, APassEndingAfterItsSessionWasDeletedDoesNotBringItBack) {
  put("a.txt", "a");
  ASSERT_TRUE(store->Delete(rec->ID));
  runner->runOnce(ctx, rec, reason::manual);
  runner->runOneFile(ctx, rec, "a.txt");
  EXPECT_EQ(store->Get(rec->ID), nullptr);
  EXPECT_TRUE(json::parse(test::readTextFile(storePath))["sessions"].empty());
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncResult 手动", "syncResult 单文件"}));
}

// "sessions.json" holds every snapshot table, so a pass that changed nothing
// but its time leaves the file alone (the record in memory and the envelope
// still show the pass); a pass that changed a table or the outcome writes it.
TEST_F(RunnerTest, OnlyPassesThatChangeMoreThanTheTimeRewriteTheStateFile) {
  auto inode = [&] {
    struct stat sb {};
    EXPECT_EQ(::stat(storePath.c_str(), &sb), 0);
    return sb.st_ino;
  };
  put("a.txt", "a");
  runner->runOnce(ctx, rec, reason::start);
  struct Step {
    std::string name;
    std::function<void()> arrange;
    bool rewrites;
  } steps[] = {
      {"nothing changed", [] {}, false},
      {"a new file", [&] { put("b.txt", "b"); }, true},
      {"nothing changed again", [] {}, false},
      {"a failed upload", [&] {
         put("c.txt", "c");
         backend.failNext(1, BackendFault::withStatus(500, "nope"), "POST", "/api/folders/7/report");
       }, true},
      {"the same failure again", [&] {
         backend.failNext(1, BackendFault::withStatus(500, "nope"), "POST", "/api/folders/7/report");
       }, false},
      {"the failure cleared", [] {}, true},
      {"a changed time with the same content", [&] { fixture::setMTimeMillis(src + "/a.txt", 1'000'000); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.arrange();
    auto before = inode();
    auto lastSync = rec->LastSyncAt;
    drainTypes();
    runner->runOnce(ctx, rec, reason::live);
    EXPECT_EQ(inode() != before, step.rewrites);
    EXPECT_GT(rec->LastSyncAt, lastSync) << "the record in memory shows the pass";
    auto types = drainTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "sessionUpdate");
  }
  // What waited goes out with the store's next write.
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(storedRecord()["lastSyncAt"], formatRecordTime(*rec->LastSyncAt));
  EXPECT_EQ(storedRecord()["snapshot"].size(), 3u);
}

TEST_F(RunnerTest, PassesOfOneSessionWaitForEachOther) {
  std::unique_lock held(rec->syncMu);  // a pass in progress
  std::thread manual([&] { runner->runOnce(ctx, rec, reason::manual); });
  // The manual pass cannot finish while the lock is held.
  EXPECT_FALSE(waitFor([&] { return !client->drain().empty(); }, std::chrono::milliseconds(200)));
  held.unlock();
  manual.join();
  EXPECT_TRUE(rec->LastSyncAt.has_value());
}

TEST(Ticker, TicksThatFallDueDuringAPassCollapseIntoOne) {
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  struct Case {
    Clock::duration due, now, next;
  } cases[] = {
      {60s, 60s, 120s},   // taken on time
      {60s, 61s, 120s},   // taken a little late
      {60s, 240s, 300s},  // a 3-minute pass: one tick now, the next on the grid
      {60s, 300s, 360s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextTick(t0 + c.due, 60s, t0 + c.now) - t0, c.next) << (c.now / 1s);
}

class RuntimeTest : public RunnerTest {
 protected:
  Context life = Context::background().withCancel();
  std::thread loop;

  void start() {
    runner->timing().quiet = std::chrono::milliseconds(300);
    runner->timing().rescan = std::chrono::hours(1);
    runner->timing().interval = std::chrono::hours(1);
    loop = std::thread([this] { runner->runLoop(life, rec); });
  }
  void TearDown() override {
    life.cancel();
    if (loop.joinable()) loop.join();
  }
};

TEST_F(RuntimeTest, StartsWithAFullPassAndTurnsABurstOfChangesIntoOneLivePass) {
  put("a.txt", "a");
  start();
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::start) == 1; }));
  EXPECT_EQ(remote("a.txt"), "a");

  for (int i = 0; i < 10; ++i) put("burst/f" + std::to_string(i) + ".txt", std::to_string(i));
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::live) == 1; }));
  EXPECT_EQ(remote("burst/f9.txt"), "9");
  // The quiet timer merged the burst: the pass after it finds nothing more.
  put("late.txt", "late");
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::live) == 2; }));
  EXPECT_EQ(remote("late.txt"), "late");
  EXPECT_EQ(passesWithReason(reason::live), 2);
}

TEST_F(RuntimeTest, IntervalTicksRunFullPassesAndCancellationEndsTheRuntime) {
  put("a.txt", "a");
  runner->timing().quiet = std::chrono::milliseconds(300);
  runner->timing().rescan = std::chrono::hours(1);
  runner->timing().interval = std::chrono::milliseconds(200);
  loop = std::thread([this] { runner->runLoop(life, rec); });
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::interval) >= 2; }));
  // Full passes ask the backend what the target lost.
  EXPECT_GE(backend.callsTo("POST", "/api/folders/7/missing-live-paths").size(), 2u);
  life.cancel();
  loop.join();
}

// The runtime sleeps through re-check ticks while the watcher has missed
// nothing, but a folder it missed is still watched at a re-check, which
// brings a live pass, with no interval pass due.
TEST_F(RuntimeTest, AFolderMissedWhileTheRuntimeSleepsIsWatchedAtTheNextReCheck) {
  put("a.txt", "a");
  runner->timing().quiet = std::chrono::milliseconds(100);
  runner->timing().rescan = std::chrono::milliseconds(50);
  runner->timing().interval = std::chrono::hours(1);
  loop = std::thread([this] { runner->runLoop(life, rec); });
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::start) == 1; }));

  struct Restore {
    ~Restore() { platform::limitWatchesForTesting(std::nullopt); }
  } restore;
  platform::limitWatchesForTesting(1);  // the root's watch only: "late" gets none
  put("late/first.txt", "1");
  ASSERT_TRUE(waitFor([&] { return remote("late/first.txt") == std::optional<std::string>("1"); }));
  // The pass ends and the runtime goes back to sleep, "late" still unwatched.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  platform::limitWatchesForTesting(std::nullopt);

  // Nothing watches "late": only the re-check that gives it its watch
  // brings the live pass that finds this file.
  put("late/second.txt", "2");
  ASSERT_TRUE(waitFor([&] { return remote("late/second.txt") == std::optional<std::string>("2"); }));
  EXPECT_EQ(passesWithReason(reason::interval), 0);
}

// When the user's allowance of directory watches is used up, the folders left
// without one are still synced by the interval passes, and the limit is
// logged once however often the watcher tries again.
TEST_F(RuntimeTest, RunningOutOfWatchesIsLoggedOnceAndIntervalPassesCarryOn) {
  ASSERT_TRUE(log::setupFileLogging(dir.path(), "daemon.log"));
  platform::limitWatchesForTesting(1);  // the root only
  struct Restore {
    ~Restore() {
      platform::limitWatchesForTesting(std::nullopt);
      log::resetToStderr();
    }
  } restore;
  for (const char* d : {"a", "b", "c"}) put(std::string(d) + "/x.txt", d);
  runner->timing().quiet = std::chrono::milliseconds(100);
  runner->timing().rescan = std::chrono::milliseconds(50);
  runner->timing().interval = std::chrono::milliseconds(400);
  loop = std::thread([this] { runner->runLoop(life, rec); });
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::start) == 1; }));
  EXPECT_EQ(remote("c/x.txt"), "c");

  put("b/new.txt", "unwatched");
  ASSERT_TRUE(waitFor([&] { return remote("b/new.txt") == std::optional<std::string>("unwatched"); }));
  ASSERT_TRUE(waitFor([&] { return passesWithReason(reason::interval) >= 1; }));
  EXPECT_EQ(passesWithReason(reason::live), 0) << "nothing watched b";
  life.cancel();
  loop.join();

  std::string logText = test::readTextFile(dir.path() + "/daemon.log");
  std::size_t n = 0;
  for (auto p = logText.find("fs.inotify.max_user_watches"); p != std::string::npos;
       p = logText.find("fs.inotify.max_user_watches", p + 1))
    ++n;
  EXPECT_EQ(n, 1u) << logText;
}

}  // namespace
}  // namespace ravik::sync
