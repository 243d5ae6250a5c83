// The upload service against the fake Netdisk on loopback, with real files
// in temporary folders.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "../platform/fake_program.hpp"
#include "baidupan/baidupan.hpp"
#include "common/hash.hpp"
#include "common/files.hpp"
#include "events/hub.hpp"
#include "shared_netdisk.hpp"
#include "test_util.hpp"
#include "transfers/uploads.hpp"

namespace ravik::transfers {
namespace {

using test::FakeNetdisk;
using test::sharedNetdisk;
using test::TempDir;
using test::waitFor;

// Pacing and cool-downs of the request limiter cost no time here.
class InstantClock final : public baidupan::Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  // Returns at once instead of waiting, but still reports an ended context, so cancelling a
  // throttled request works as it would with a real sleep.
  Status sleep(const Context& ctx, duration) override {
    if (auto e = ctx.err()) return fail(*e);
    return {};
  }
};

// A folder that cannot be opened gives an empty list, so a temporary folder not yet created looks
// the same as one with nothing in it.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Runs one UploadService in-process against the shared fake. Requests go straight to the handler
// methods, the uploads they queue run on the service's side, and tests wait for the outcome
// through the queue, the transfer records and the fake's request counts.
class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is shared between tests, so files, faults and counts of the previous one must go
    // first.
    fake.reset();
    // This setting is global to the process, hence the reset in TearDown. Zero backoff lets failed
    // blocks be retried without waiting.
    baidupan::setPartRetryBackoff([](int) { return std::chrono::nanoseconds(0); });
  }
  void TearDown() override {
    // The service stops while the hub, the transfer manager and the callbacks' data are still
    // alive. Some tests have stopped it already, so Stop must accept a second call.
    if (svc) svc->Stop();
    baidupan::setPartRetryBackoff(nullptr);
  }

  baidupan::Client clientFor(const std::string& token) {
    auto c = baidupan::New(token);
    c.rateLimiter = baidupan::newRequestLimiter(std::make_shared<InstantClock>());
    // Each client is new, but they all keep their block progress in the same file, so a later
    // client, even after a restart, can continue an upload an earlier one began.
    c.Resume = baidupan::NewJSONStore(data / "baidu-uploads.json");
    return c;
  }

  // Wires the service to the fixture. The callbacks may run on the service's threads, so they take
  // mu for the fixture's plain fields, and a test must not hold mu while it waits for the service.
  UploadDeps deps() {
    UploadDeps d;
    d.dataDir = data.path();
    d.hub = &hub;
    d.transfers = &tm;
    d.clients.baiduClient = [this](const Context&) -> Result<baidupan::Client> {
      std::lock_guard g(mu);
      // Clearing bound plays an account that is not connected; this message reaches the caller in
      // the 401 reply.
      if (!bound) return fail("尚未连接百度网盘");
      return clientFor(token);
    };
    d.clients.refreshBaidu = [this](const Context&) -> Result<baidupan::Client> {
      std::lock_guard g(mu);
      ++refreshes;
      // The new token is stored as well as returned, so later calls of baiduClient hand it out
      // too.
      token = "fresh-token";
      return clientFor(token);
    };
    // Read afresh on each call, so a test can change limit after start().
    d.concurrencyLimit = [this] { return limit.load(); };
    d.invalidateDir = [this](const std::string& dir) {
      std::lock_guard g(mu);
      invalidated.push_back(dir);
    };
    d.retryUnit = std::chrono::milliseconds(1);
    // The two late deletions come to 60 ms together, which is why the cancel test sleeps 100 ms
    // before it looks at the remote folders.
    d.lateDeleteFirst = std::chrono::milliseconds(30);
    d.lateDeleteSecond = std::chrono::milliseconds(30);
    d.flushInterval = std::chrono::milliseconds(10);
    return d;
  }
  // Leaves the sweeper and the recovery of old tasks to the test. When restarting, stop and reset
  // the old service first: the new one is constructed before the assignment would destroy the old,
  // and both use the same data folder.
  UploadService& start() {
    svc = std::make_unique<UploadService>(deps());
    return *svc;
  }

  static http::Request post(std::string body) {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    return r;
  }
  // Calls the handler as a member function, with no server between. A reply that is not JSON makes
  // parse throw and fails the test. For the local routes the return only means the items were
  // queued, not uploaded.
  json call(http::Reply (UploadService::*h)(http::Request&), const json& body, int* status = nullptr) {
    auto r = post(body.dump());
    auto rep = (svc.get()->*h)(r);
    if (status) *status = rep.status;
    return json::parse(rep.body);
  }

  // n local files "<folder>/f<i>.txt" with distinct content; batch items.
  json makeFolder(const std::string& name, int n, const std::string& dest) {
    // For example makeFolder("A", 6, "/d") writes A/sub/f0.txt to A/sub/f5.txt, with transfer IDs
    // id-A0 to id-A5 and the folder key /d/A. The content names its own path, so a file uploaded
    // to the wrong place is noticed.
    json items = json::array();
    for (int i = 0; i < n; ++i) {
      std::string rel = name + "/sub/f" + std::to_string(i) + ".txt";
      std::string p = local / rel;
      (void)makeDirs(std::filesystem::path(p).parent_path().string());
      test::writeTextFile(p, "content of " + rel);
      items.push_back({{"localPath", p}, {"relativePath", rel}, {"transferId", "id-" + name + std::to_string(i)},
                       {"folderKey", dest + "/" + name}, {"folderTotalFiles", n},
                       {"folderTotalBytes", 1000}});
    }
    return items;
  }
  // A task that used up its attempts stays listed, so an empty queue means the tasks were finished
  // or cancelled, not merely tried.
  bool queueEmpty() { return svc->queue().List().empty(); }
  // Looks in a fresh snapshot and returns a copy, so the result does not change while the test
  // checks it.
  std::optional<Transfer> transfer(const std::string& id) {
    for (auto& t : tm.Snapshot())
      if (t.ID == id) return t;
    return std::nullopt;
  }

  FakeNetdisk& fake = sharedNetdisk();
  TempDir data, local;
  Hub hub;
  std::shared_ptr<HubClient> events = hub.Subscribe();
  // Added to the transfer manager's clock. Raising it by 6000 makes finished records expire
  // without a real wait; it is atomic because the service's threads may read the clock meanwhile.
  std::atomic<std::int64_t> clockMs{0};
  TransferManager tm{&hub, [this] {
                       return TransferManager::Clock::now() + std::chrono::milliseconds(clockMs.load());
                     }};
  // Guards bound, token, refreshes and invalidated, which the callbacks in deps() share with the
  // test.
  std::mutex mu;
  bool bound = true;
  std::string token = "tok";
  int refreshes = 0;
  std::vector<std::string> invalidated;
  // Atomic because the callback reads it without taking mu.
  std::atomic<int> limit{2};
  // Declared last so that it is destroyed first, before the hub, the transfer manager and the
  // mutex it reaches through pointers and callbacks.
  std::unique_ptr<UploadService> svc;
};

TEST_F(UploadsTest, BatchUploadsAFolderOnceEachAndCountsIt) {
  start();
  auto items = makeFolder("A", 6, "/d");
  (void)makeDirs(local / "adir");
  items.push_back({{"localPath", local / "adir"}, {"transferId", "dir"}});      // a folder
  // The file itself is good and already in the batch; the empty transfer ID alone gets this item
  // skipped.
  items.push_back({{"localPath", local / "A/sub/f0.txt"}, {"transferId", ""}});  // no ID
  items.push_back({{"localPath", local / "missing"}, {"transferId", "gone"}});
  int st = 0;
  auto rep = call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}}, &st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(rep["accepted"], 6);
  // One bad item does not reject the batch: the folder, the item without an ID and the missing
  // file are counted as skipped and the other six go ahead.
  EXPECT_EQ(rep["skipped"], 3);
  ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
  for (int i = 0; i < 6; ++i) {
    std::string rel = "A/sub/f" + std::to_string(i) + ".txt";
    EXPECT_EQ(fake.content("/d/" + rel), "content of " + rel);
    // The record outlives the queue entry for a while, so its final status can still be read here.
    auto t = transfer("id-A" + std::to_string(i));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, "success");
  }
  EXPECT_EQ(fake.count("create"), 6u) << "each file committed once";
  auto b = svc->folderBatches().get("/d/A");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->DoneFiles, 6);
  // The writer, asleep while nothing was pending, writes the removals while
  // the service runs.
  EXPECT_TRUE(waitFor([&] {
    return test::readTextFile(data / "upload-queue.json").find("\"tasks\": []") != std::string::npos;
  }));
  svc->Stop();
  EXPECT_NE(test::readTextFile(data / "upload-queue.json").find("\"tasks\": []"), std::string::npos);
  std::lock_guard g(mu);
  // What gets invalidated is the folder that directly holds the new files, not just the batch's
  // destination.
  EXPECT_NE(std::find(invalidated.begin(), invalidated.end(), "/d/A/sub"), invalidated.end());
}

TEST_F(UploadsTest, FailedAttemptsKeepTheTaskForTheSweep) {
  start();
  FakeNetdisk::Fault f;
  f.api = "precreate";
  // Five refusals are exactly what the first run uses up before it gives up, as the count below
  // shows. The sweep's later attempt then meets a working platform.
  f.times = 5;
  f.status = 500;
  fake.addFault(f);
  auto items = makeFolder("B", 1, "/d");
  call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}});
  ASSERT_TRUE(waitFor([&] {
    auto t = transfer("id-B0");
    return t && t->Status == "error";
  }));
  EXPECT_EQ(fake.count("precreate"), 5u);
  EXPECT_FALSE(transfer("id-B0")->Error.empty());
  EXPECT_EQ(svc->queue().List().size(), 1u);
  // The error may be visible while the task is still being dispatched. Sweeping at that moment
  // would leave it alone, so the test waits until it is let go.
  ASSERT_TRUE(waitFor([&] { return !svc->isDispatching("id-B0"); }));

  svc->sweepStalledUploads();  // the finished record still lingers: not stalled
  EXPECT_EQ(fake.count("precreate"), 5u);
  // Moves the manager's clock past the time a finished record lingers. Without a live record the
  // queued task counts as stalled, and the next sweep runs it again.
  clockMs += 6000;
  svc->sweepStalledUploads();
  ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
  EXPECT_EQ(fake.content("/d/B/sub/f0.txt"), "content of B/sub/f0.txt");
}

// The sweeper sleeps while the queue is empty; a task queued later, by
// either route, wakes it and a failed one is swept without anyone asking.
TEST_F(UploadsTest, TheSweeperWakesForTasksQueuedAfterItWentToSleep) {
  struct Case {
    const char* route;
    bool batch;
  } cases[] = {{"folder batch", true}, {"single file", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Built by hand instead of through start() because this test needs its own sweep interval and
    // a running sweeper.
    auto d = deps();
    d.sweepInterval = std::chrono::milliseconds(20);
    svc = std::make_unique<UploadService>(d);
    svc->startUploadQueueSweeper();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep on the empty queue by now

    FakeNetdisk::Fault f;
    f.api = "precreate";
    // As in the test above, the five refusals end the first run in an error and are then spent, so
    // the sweep succeeds.
    f.times = 5;
    f.status = 500;
    fake.addFault(f);
    // W0 and W1 keep IDs and paths apart; otherwise the second round could be satisfied by records
    // and files of the first.
    const std::string name = "W" + std::to_string(n++);
    auto items = makeFolder(name, 1, "/d");
    if (c.batch)
      call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}});
    else {
      // The single-file route takes one item as the whole body, with dest inside it instead of
      // beside a list.
      json one = items[0];
      one["dest"] = "/d";
      call(&UploadService::handleBaiduUploadLocal, one);
    }
    const std::string id = items[0]["transferId"];
    ASSERT_TRUE(waitFor([&] {
      auto t = transfer(id);
      return t && t->Status == "error";
    }));
    clockMs += 6000;  // the failed record stops lingering: the task is stalled
    ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
    EXPECT_EQ(fake.content("/d/" + name + "/sub/f0.txt"), "content of " + name + "/sub/f0.txt");
    // The service is stopped before the next round replaces it, so two of them never work on the
    // same data folder.
    svc->Stop();
    fake.clearFaults();
  }
}

TEST_F(UploadsTest, RefusedTokenIsRefreshedAndRetriedAtOnce) {
  start();
  // Only the starting token is refused. The one refreshBaidu hands out is accepted, so a single
  // refresh is enough to get the file through.
  fake.refuseToken("tok", 111);
  auto items = makeFolder("C", 1, "/d");
  call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}});
  ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
  EXPECT_EQ(transfer("id-C0")->Status, "success");
  std::lock_guard g(mu);
  EXPECT_GE(refreshes, 1);
}

TEST_F(UploadsTest, PlatformTroubleDuringABatchEndsInSuccess) {
  start();
  // Takes effect although the service is already running, since the limit is asked for through the
  // callback.
  limit = 3;
  struct Case {
    std::string what;
    // Each fault has a limited count, so retries can outlast it. The cases cover an error code in
    // the reply, an HTTP error and a dropped connection, at different steps of an upload.
    FakeNetdisk::Fault fault;
  } cases[] = {
      {"rate-limit storm", {.api = "precreate", .times = 4, .errnum = 31034}},
      {"5xx on commit", {.api = "create", .times = 3, .status = 503, .body = "busy"}},
      {"dropped block uploads", {.api = "upload", .times = 3, .drop = true}},
      {"dropped folder creation", {.api = "mkdir", .times = 2, .drop = true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fault not used up by the previous case would otherwise leak into this one.
    fake.clearFaults();
    fake.addFault(c.fault);
    std::string name = "S" + std::to_string(n++);
    auto items = makeFolder(name, 4, "/d");
    call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}});
    ASSERT_TRUE(waitFor([&] { return queueEmpty(); }, std::chrono::seconds(60))) << c.what;
    for (int i = 0; i < 4; ++i) {
      std::string rel = name + "/sub/f" + std::to_string(i) + ".txt";
      EXPECT_EQ(fake.content("/d/" + rel), "content of " + rel) << c.what;
    }
  }
}

TEST_F(UploadsTest, PausedFolderStartsPausedAndResumes) {
  start();
  // Above the number of files, so all three tasks can start and show as paused instead of some
  // waiting for a free slot.
  limit = 5;
  // The folder is paused before its batch exists, and with a trailing slash. The resume below
  // names it without one; both must mean the same folder.
  svc->setFolderPaused("/d/P/", true);
  auto items = makeFolder("P", 3, "/d");
  call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}});
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < 3; ++i) {
      auto t = transfer("id-P" + std::to_string(i));
      if (!t || t->Status != "paused") return false;
    }
    return true;
  }));
  // A paused task is held before its first request to the platform.
  EXPECT_EQ(fake.count("precreate"), 0u);
  svc->sweepStalledUploads();  // claimed tasks are not run a second time
  int st = 0;
  call(&UploadService::handleBaiduUploadLocalFolderPause, {{"path", "/d/P"}, {"paused", false}}, &st);
  EXPECT_EQ(st, 200);
  ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
  // Exactly one commit per file shows that the sweep above did not start a second run beside the
  // waiting tasks.
  EXPECT_EQ(fake.count("create"), 3u);
  EXPECT_EQ(svc->folderBatches().get("/d/P")->DoneFiles, 3);
}

TEST_F(UploadsTest, CancelDeletesOnlyWhatTheUploadBrought) {
  start();
  limit = 1;
  fake.addFile("/d/Old/keep.txt", "the user's own");
  fake.addFile("/同步文件/mine.txt", "resident");

  // The three rows are a folder the upload itself creates, one that held the user's file
  // beforehand, and the resident folder, where cancelling deletes nothing remote. folderGone says
  // whether the remote folder must disappear.
  struct Case {
    std::string name;
    std::string dest;
    bool folderGone;
  } cases[] = {{"New", "/d", true}, {"Old", "/d", false}, {"同步文件", "", false}};
  for (const auto& c : cases) {
    // With an empty dest this gives "/同步文件". The requests below send "/" in that case, but a key
    // built from "/" would begin with two slashes.
    std::string key = c.dest + "/" + c.name;
    // Two files done, the rest held back by the paused folder, then cancelled.
    auto items = makeFolder(c.name, 4, c.dest);
    call(&UploadService::handleBaiduUploadLocalBatch,
         {{"dest", c.dest.empty() ? "/" : c.dest}, {"items", json::array({items[0], items[1]})}});
    ASSERT_TRUE(waitFor([&] { return queueEmpty(); })) << c.name;
    // The pause comes after the first two files are finished and before the other two are queued,
    // so the cancel finds both uploaded and waiting files in one batch.
    svc->setFolderPaused(key, true);
    call(&UploadService::handleBaiduUploadLocalBatch,
         {{"dest", c.dest.empty() ? "/" : c.dest}, {"items", json::array({items[2], items[3]})}});
    // Only item 2 is waited for: with a limit of 1, item 3 may still be waiting for its turn.
    ASSERT_TRUE(waitFor([&] {
      auto t = transfer("id-" + c.name + "2");
      return t && t->Status == "paused";
    }));
    int st = 0;
    auto rep = call(&UploadService::handleBaiduUploadLocalFolderCancel, {{"path", key + "/"}}, &st);
    EXPECT_EQ(st, 200);
    EXPECT_EQ(rep["ok"], true) << rep.dump();
    ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
    ASSERT_TRUE(waitFor([&] {
      auto t = transfer("id-" + c.name + "2");
      return t && t->Status == "cancelled";
    }));
    EXPECT_FALSE(svc->folderBatches().get(key)) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the late deletions
    // For "New" the folder must be gone. For the other two it must still be there, whatever
    // happened to the files inside.
    EXPECT_EQ(fake.stat(key).has_value(), !c.folderGone) << c.name;
    EXPECT_FALSE(fake.stat(key + "/sub/f3.txt")) << c.name;
  }
  EXPECT_EQ(fake.content("/d/Old/keep.txt"), "the user's own");
  EXPECT_FALSE(fake.stat("/d/Old/sub/f0.txt")) << "what the batch uploaded is removed";
  EXPECT_EQ(fake.content("/同步文件/mine.txt"), "resident");
  EXPECT_TRUE(fake.stat("/同步文件/sub/f0.txt")) << "nothing is deleted in the resident folder";
}

TEST_F(UploadsTest, CancelUnderPathStopsTasksOfSubFoldersAndSingleFiles) {
  start();
  // Both folders are paused first, so nothing is uploaded and the cancel meets tasks that are
  // still waiting.
  svc->setFolderPaused("/d/T", true);
  svc->setFolderPaused("/d/T/inner", true);
  auto outer = makeFolder("T", 1, "/d");
  // This batch goes to /d/T, so its key is /d/T/inner: a separate batch that lies below the
  // cancelled path.
  auto inner = makeFolder("inner", 1, "/d/T");
  call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", outer}});
  call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d/T"}, {"items", inner}});
  ASSERT_TRUE(waitFor([&] { return transfer("id-T0") && transfer("id-inner0"); }));
  svc->cancelUploadsUnderPath("/d/T");
  ASSERT_TRUE(waitFor([&] { return queueEmpty(); }));
  EXPECT_FALSE(svc->folderBatches().get("/d/T/inner"));
  // Cancelling drops the pause flag too; a later upload to the same folder would otherwise start
  // paused.
  EXPECT_FALSE(svc->isFolderPaused("/d/T/inner"));
  EXPECT_EQ(fake.count("create"), 0u);
}

TEST_F(UploadsTest, QueueSurvivesAStopAndResumesBlockByBlock) {
  std::string p = local / "big.bin";
  // Three full 4 MiB blocks and 100 bytes more, so four blocks in all.
  std::string content(3 * 4 * 1024 * 1024 + 100, 'z');
  // Marks every 4096th byte so that blocks differ. A block holds 1024 such steps and 1024 % 26 is
  // 10, so the four blocks begin with a, k, u and e, and blocks put together in the wrong order
  // would show.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
  test::writeTextFile(p, content);
  start();
  // The third block is refused for a long time; stop the service meanwhile.
  FakeNetdisk::Fault f;
  f.api = "upload";
  // The first two block uploads pass and the following ones are refused until clearFaults. The
  // delay stretches the failing phase so that the stop falls within it.
  f.skip = 2;
  f.times = -1;
  f.delay = std::chrono::milliseconds(200);
  f.status = 500;
  fake.addFault(f);
  call(&UploadService::handleBaiduUploadLocal,
       {{"localPath", p}, {"transferId", "big"}, {"dest", "/d"}});
  ASSERT_TRUE(waitFor([&] { return fake.count("upload") >= 3; }));
  svc->Stop();
  // The old service is destroyed before start() builds the next, so what the new one knows comes
  // from the files in data.
  svc.reset();
  // Stopping is not cancelling: the unfinished task must stay in the file.
  EXPECT_NE(test::readTextFile(data / "upload-queue.json").find("\"big\""), std::string::npos);

  fake.clearFaults();
  // Counts from here on belong to the second run. Of the four blocks, two were confirmed, which
  // leaves two to send.
  fake.clearRequests();
  start();
  svc->resumePendingUploads();
  ASSERT_TRUE(waitFor([&] { return queueEmpty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(fake.content("/d/big.bin"), content);
  EXPECT_EQ(fake.count("upload"), 2u) << "the two confirmed blocks are not sent again";
}

TEST_F(UploadsTest, RecoveryWithoutAccountKeepsTasks) {
  start();
  auto items = makeFolder("R", 1, "/d");
  // The pause keeps the task from finishing before the service is stopped.
  svc->setFolderPaused("/d/R", true);
  call(&UploadService::handleBaiduUploadLocalBatch, {{"dest", "/d"}, {"items", items}});
  svc->setFolderPaused("/d/R", true);  // now the registered batch carries the flag
  svc->Stop();
  svc.reset();
  {
    // The inner scope releases mu before start(), because the service's threads take it in
    // baiduClient and would block.
    std::lock_guard g(mu);
    bound = false;
  }
  start();
  svc->resumePendingUploads();
  // Gives the recovery time to run into the missing account; a task wrongly dropped for that
  // reason would be gone by the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(svc->queue().List().size(), 1u);
  EXPECT_TRUE(svc->isFolderPaused("/d/R")) << "a paused folder stays paused after a restart";
  int st = 0;
  auto rep = call(&UploadService::handleBaiduUploadLocalBatch, {{"items", items}}, &st);
  EXPECT_EQ(st, 401);
  EXPECT_EQ(rep["code"], "unbound");
  // The text is the one baiduClient fails with, passed on to the browser unchanged.
  EXPECT_EQ(rep["error"], "尚未连接百度网盘");
}

TEST_F(UploadsTest, LocalEndpointErrors) {
  start();
  test::writeTextFile(local / "f.txt", "x");
  // The rows go from the body's shape to single fields, and each supplies what the earlier ones
  // lacked, so that the check it is meant for is the one that answers. One relative path climbs
  // with "..", the other holds a control character.
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {json::array(), "无效请求"},
      {{{"localPath", ""}}, "缺少本地文件路径"},
      {{{"localPath", local / "nope"}, {"transferId", "a"}}, "本地文件不存在："},
      {{{"localPath", local.path()}, {"transferId", "a"}}, "不能直接上传一个目录"},
      {{{"localPath", local / "f.txt"}}, "缺少 transferId"},
      {{{"localPath", local / "f.txt"}, {"transferId", "a"}, {"relativePath", "x/../../etc/f.txt"}}, "路径无效"},
      {{{"localPath", local / "f.txt"}, {"transferId", "a"}, {"relativePath", "x/\x01/f.txt"}}, "路径无效"},
  };
  for (const auto& c : cases) {
    int st = 0;
    auto rep = call(&UploadService::handleBaiduUploadLocal, c.body, &st);
    EXPECT_EQ(st, 400) << c.body.dump();
    // Only the beginning is compared, because the message for a missing file goes on after the
    // colon.
    EXPECT_TRUE(rep["error"].get<std::string>().starts_with(c.error)) << rep.dump();
  }
  // A body that is not an object, a path of blanks and a path that is not a string must all get
  // the same answer, with no exception from reading the JSON.
  for (const auto& body : {json::array(), json{{"path", "  "}}, json{{"path", 3}}}) {
    int st = 0;
    auto rep = call(&UploadService::handleBaiduUploadLocalFolderPause, body, &st);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(rep["error"], "路径无效");
  }
  EXPECT_TRUE(svc->queue().List().empty());
}

// ---- the browser road --------------------------------------------------------

std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& fname,
                          const std::string& data, bool withFile = true) {
  // The boundary BND must match the Content-Type that upload() sends. The fields come before the
  // file, so dest and relativePath are known when the data arrives.
  std::string b;
  for (const auto& [k, v] : fields)
    b += "--BND\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (withFile)
    b += "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fname +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  // The closing line is 9 characters long with its line break, the amount the "no closing
  // boundary" case cuts off.
  return b + "--BND--\r\n";
}

// Hands the body out in small pieces, as a socket would.
// `midway` runs once, when half of the body has been handed out.
class PieceReader final : public http::BodyReader {
 public:
  explicit PieceReader(std::string s, std::function<void()> midway = nullptr)
      : s_(std::move(s)), midway_(std::move(midway)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // exchange empties midway_ before the call, so it cannot run again. It runs inside read, on
    // the handler's own thread, so the body does not advance until it returns.
    if (midway_ && off_ >= s_.size() / 2) std::exchange(midway_, nullptr)();
    // With 2500 bytes and a large buffer the reads give 1000, 1000, 500 and then 0, which marks
    // the end. midway runs at the start of the third, the first at or past offset 1250.
    std::size_t n = std::min({buf.size(), s_.size() - off_, std::size_t{1000}});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  // The full size is announced from the start, as a Content-Length would be, although the data
  // comes in pieces.
  std::optional<std::uint64_t> length() const override { return s_.size(); }

 private:
  std::string s_;
  std::function<void()> midway_;
  std::size_t off_ = 0;
};

struct BrowserReply {
  int status;
  json body;
};

class BrowserUploadTest : public UploadsTest {
 protected:
  // Unlike the queued local routes, this handler returns only when the upload has ended, so a test
  // can check the result at once but needs midway or a second thread to act during it.
  BrowserReply upload(const std::string& body, const std::string& query, std::function<void()> midway = nullptr,
                      Context ctx = Context::background()) {
    http::Request r;
    r.ctx = std::move(ctx);
    r.method = "POST";
    r.rawQuery = query;
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=BND");
    r.bodyStream = std::make_shared<PieceReader>(body, std::move(midway));
    auto rep = svc->handleBaiduUpload(r);
    return {rep.status, json::parse(rep.body)};
  }
  std::vector<std::string> tmpFiles() { return dirEntries(data / "upload-tmp"); }
};

TEST_F(BrowserUploadTest, RelativePathCreatesFoldersWhateverThePartsName) {
  start();
  auto rep = upload(multipartBody({{"dest", "/x"}, {"relativePath", "A\\./B//c.txt"}}, "other.bin", "hello"),
                    "transferId=tb&remotePath=%2Fx%2Fc.txt");
  ASSERT_EQ(rep.status, 200) << rep.body.dump();
  // The backslash separates like a slash, and "." and empty parts are dropped: A, ., B, nothing,
  // c.txt becomes A/B/c.txt below dest. Neither the part's file name nor remotePath from the query
  // decides the target.
  EXPECT_EQ(rep.body["path"], "/x/A/B/c.txt");
  EXPECT_EQ(rep.body["rapid"], false);
  EXPECT_FALSE(rep.body["fsId"].get<std::string>().empty());
  EXPECT_EQ(fake.content("/x/A/B/c.txt"), "hello");
  EXPECT_TRUE(fake.stat("/x/A/B")->dir);
  EXPECT_EQ(transfer("tb")->Status, "success");
  // Done counts bytes: "hello" has 5.
  EXPECT_EQ(transfer("tb")->Done, 5);
  EXPECT_TRUE(tmpFiles().empty());

  // Without a relative path the last component of the sent file name is used, here cut from a
  // Windows path, and without dest the file goes to the root.
  auto plain = upload(multipartBody({}, "C:\\Users\\me\\photo.jpg", "jpg"), "");
  ASSERT_EQ(plain.status, 200) << plain.body.dump();
  EXPECT_EQ(plain.body["path"], "/photo.jpg");
  EXPECT_EQ(tm.Snapshot().size(), 1u) << "no transfer without a transfer ID";
}

TEST_F(BrowserUploadTest, BadInputLeavesNoTemporaryFile) {
  start();
  std::string good = multipartBody({{"dest", "/x"}}, "a.txt", std::string(5000, 'a'));
  // The "truncated" row loses 200 bytes: the closing line, the line break before it and 189 bytes
  // of data. The last four rows are complete bodies whose target path is not acceptable.
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 200), 400, "无法读取上传文件"},
      {"no closing boundary", good.substr(0, good.size() - 9), 400, "无法读取上传文件"},
      {"not multipart", "hello", 400, "无法读取上传文件"},
      {"no file part", multipartBody({{"dest", "/x"}}, "", "", false), 400, "缺少文件"},
      {"climbing relative path", multipartBody({{"relativePath", "../../etc/passwd"}}, "a", "x"), 400, "路径无效"},
      {"control characters", multipartBody({{"relativePath", "a/b\x1b.txt"}}, "a", "x"), 400, "路径无效"},
      {"file name is ..", multipartBody({}, "..", "x"), 400, "路径无效"},
      {"file name ends in a slash", multipartBody({}, "dir/", "x"), 400, "路径无效"},
  };
  for (const auto& c : cases) {
    auto rep = upload(c.body, "transferId=bad&remotePath=/x/a.txt");
    EXPECT_EQ(rep.status, c.status) << c.what;
    EXPECT_EQ(rep.body["error"], c.error) << c.what;
    // The transfer ID travels in the query, so even a body that cannot be read has a record, and
    // that record must end in an error.
    EXPECT_EQ(transfer("bad")->Status, "error") << c.what;
    EXPECT_TRUE(tmpFiles().empty()) << c.what;
  }
  EXPECT_EQ(fake.count("precreate"), 0u);
}

TEST_F(BrowserUploadTest, FailedUploadKeepsItsTemporaryFileForTheNextTry) {
  start();
  FakeNetdisk::Fault f;
  f.api = "precreate";
  f.status = 500;
  fake.addFault(f);
  std::string body = multipartBody({{"dest", "/x"}}, "k.txt", "keep me");
  auto first = upload(body, "transferId=k1");
  // The browser is waiting for the answer, so the failure comes back as a 502 instead of staying
  // queued for a sweep.
  EXPECT_EQ(first.status, 502);
  auto kept = tmpFiles();
  ASSERT_EQ(kept.size(), 1u);
  // The name is derived from the remote path, not the transfer ID, so another try at the same
  // target finds the file even though it comes with a new ID.
  EXPECT_EQ(kept[0], sha1Hex("/x/k.txt") + ".part");

  // A stale file of an earlier day is swept; the kept one is reused.
  test::writeTextFile(data / "upload-tmp/old.part", "old");
  // The age is set by hand because the sweep goes by modification time; 25 hours is past its
  // limit.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
  std::filesystem::last_write_time(data / "upload-tmp/old.part", old);
  auto second = upload(body, "transferId=k2");
  EXPECT_EQ(second.status, 200) << second.body.dump();
  EXPECT_EQ(fake.content("/x/k.txt"), "keep me");
  // Both are gone: the stale file was swept, and the kept one was removed once its upload
  // succeeded.
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(BrowserUploadTest, CancelWhileUploadingFinishesCancelled) {
  start();
  FakeNetdisk::Fault f;
  f.api = "precreate";
  // Holds the upload inside precreate long enough for the cancel to arrive in the middle of it.
  f.delay = std::chrono::milliseconds(3000);
  fake.addFault(f);
  // upload() blocks this thread until the transfer ends, so the cancel has to come from another
  // one.
  std::thread canceller([&] {
    // Cancelled once the upload has reached the platform (the body is whole).
    ASSERT_TRUE(waitFor([&] { return fake.count("precreate") > 0; }));
    ASSERT_TRUE(waitFor([&] { return tm.Cancel("c1"); }));
  });
  auto rep = upload(multipartBody({{"dest", "/x"}}, "c.txt", "data"), "transferId=c1");
  // Joined before the results are checked, because the thread refers to this test's locals.
  canceller.join();
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(transfer("c1")->Status, "cancelled");
  // A cancelled upload gives up its temporary file, whereas a failed one keeps it for the next
  // try.
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(BrowserUploadTest, CancelWhileReceivingFinishesCancelled) {
  start();
  auto rep = upload(multipartBody({{"dest", "/x"}}, "r.txt", std::string(200000, 'r')), "transferId=r1",
                    [&] { EXPECT_TRUE(tm.Cancel("r1")); });
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.body["error"], "传输已取消");
  ASSERT_TRUE(transfer("r1"));
  EXPECT_EQ(transfer("r1")->Status, "cancelled");
  EXPECT_EQ(transfer("r1")->Error, "传输已取消");
  EXPECT_TRUE(tmpFiles().empty());
  // The cancel came at half of the body, before anything could be sent to the platform.
  EXPECT_EQ(fake.count("precreate"), 0u);
}

// A body paused while it arrives is held only while its request lasts: when
// the request's context ends (the server shutting down, or the listener
// seeing the connection gone), the wait ends and nothing is left behind.
TEST_F(BrowserUploadTest, PausedWhileReceivingEndsWithItsRequest) {
  start();
  // In the first row the wait is already under way when the context ends and must be woken. In the
  // second the context has ended before the wait begins, so the handler must notice that without a
  // wake-up.
  struct Case {
    std::string what;
    bool endBeforeTheWait;
  } cases[] = {{"request ended while the body waits", false}, {"request ended before the wait", true}};
  for (const auto& c : cases) {
    // upload() gets a copy of this context, and cancelling through ctx here must reach that copy.
    Context ctx = Context::background().withCancel();
    std::string id = c.endBeforeTheWait ? "p2" : "p1";
    std::thread ender;
    auto rep = upload(multipartBody({{"dest", "/x"}}, "p.txt", std::string(200000, 'p')), "transferId=" + id,
                      [&] {
                        // The pause is set while a piece is being read, so the handler meets it as
                        // it goes on receiving.
                        EXPECT_TRUE(tm.Pause(id));
                        if (c.endBeforeTheWait) {
                          ctx.cancel();
                          return;
                        }
                        ender = std::thread([&] {
                          // Leaves the handler time to enter the wait, since the callback has to
                          // return before it can get there.
                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          ctx.cancel();
                        });
                      },
                      ctx);
    // The second case starts no thread. A started one must be joined, as destroying a joinable
    // std::thread ends the program.
    if (ender.joinable()) ender.join();
    // The end of a request is not a cancel by the user: it gives 400 and "error" with the
    // context's own message, where tm.Cancel gives 502 and "cancelled".
    EXPECT_EQ(rep.status, 400) << c.what;
    ASSERT_TRUE(transfer(id)) << c.what;
    EXPECT_EQ(transfer(id)->Status, "error") << c.what;
    EXPECT_EQ(transfer(id)->Error, Error::cancelled().message()) << c.what;
    EXPECT_TRUE(tmpFiles().empty()) << c.what;
  }
  EXPECT_EQ(fake.count("precreate"), 0u);
}

TEST_F(UploadsTest, PickersAnswerCancelAndListFolders) {
  start();
  TempDir bin;
  // Puts the folder of the fake zenity first in PATH, so no real dialog opens.
  test::ScopedEnv path("PATH", test::pathWithFirst(bin.path()));
  test::ScopedEnv display("DISPLAY", ":0");
  (void)makeDirs(local / "Pick/b");
  test::writeTextFile(local / "Pick/z.txt", "zz");
  test::writeTextFile(local / "Pick/b/a.txt", "a");
  (void)makeDirs(local / "Pick/empty");
  // zenity prints the chosen path on standard output, and the fake does the same.
  test::writeFakeProgram(bin.path(), "zenity", "echo '" + local / "Pick" + "'");
  auto r = post("");
  auto rep = json::parse(svc->handlePickUploadFolder(r).body);
  EXPECT_EQ(rep["dirName"], "Pick");
  // Only files are listed, so Pick/empty leaves no trace. The relative paths begin with the picked
  // folder's own name, which keeps that folder when the entries are uploaded.
  ASSERT_EQ(rep["entries"].size(), 2u) << rep.dump();
  EXPECT_EQ(rep["entries"][0]["relativePath"], "Pick/b/a.txt");
  EXPECT_EQ(rep["entries"][1]["relativePath"], "Pick/z.txt");
  EXPECT_EQ(rep["entries"][1]["size"], 2);

  // Exit code 1 is how zenity reports that the user closed or cancelled the dialog. Both pickers
  // must answer that as a normal result, not an error.
  test::writeFakeProgram(bin.path(), "zenity", "exit 1");
  for (auto h : {&UploadService::handlePickUploadFiles, &UploadService::handlePickUploadFolder}) {
    auto r2 = post("");
    auto c = json::parse((svc.get()->*h)(r2).body);
    EXPECT_EQ(c, (json{{"ok", true}, {"canceled", true}}));
  }
}

}  // namespace
}  // namespace ravik::transfers
