/*
 * Drives TransferManager, the TransferControl that Start returns, and ProgressReader. Manager
 * cases mostly start a transfer, drain its events, act on it and then compare the new events or
 * the Snapshot. The manager holds the status that clients see, while the control is what a worker
 * waits on, so pausing or cancelling involves both. Finish fixes the status, and the record then
 * expires by the test's clock unless the same ID is started again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "events/hub.hpp"
#include "transfers/commands.hpp"
#include "transfers/transfer_manager.hpp"

namespace ravik::transfers {
namespace {

// A manager with a hub subscriber and a clock the test moves.
struct Fixture {
  Hub hub;
  std::shared_ptr<HubClient> client = hub.Subscribe();
  std::atomic<std::int64_t> offsetMs{0};
  // The lambda holds this and reads offsetMs on each call, so offsetMs must be declared before the
  // manager, and the fixture must stay at one address.
  TransferManager tm{&hub, [this] {
                       return TransferManager::Clock::time_point{} + std::chrono::hours(1) +
                              std::chrono::milliseconds(offsetMs.load());
                     }};
  void advance(std::chrono::milliseconds d) { offsetMs += d.count(); }
  std::vector<Envelope> events() { return client->drain(); }
};

TEST(TransferManager, ControlsChangeStatusOnlyWhileUnfinished) {
  Fixture f;
  f.tm.Start("t1", "upload", "a.txt", "/x/a.txt", 100);
  // Throws away the events of Start so that the counts below cover the controls alone.
  f.events();

  ASSERT_TRUE(f.tm.Pause("t1"));
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "paused");
  EXPECT_EQ(ev[0].TaskID, "t1");
  ASSERT_TRUE(f.tm.Resume("t1"));
  EXPECT_EQ(f.events().at(0).Status, "running");

  f.tm.Finish("t1", status::success, std::nullopt);
  auto fin = f.events();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].Status, "success");
  // No progress was ever reported, so the 100 can only come from the total given to Start.
  EXPECT_EQ(fin[0].BytesDone, 100) << "success reports done = total";

  // After Finish: the record keeps its final state and nothing is broadcast.
  for (const char* cmd : {"pauseTransfer", "resumeTransfer", "cancelTransfer"}) {
    auto out = runTransferCommand(f.tm, cmd, json{{"id", "t1"}});
    EXPECT_FALSE(out.ok) << cmd;
    EXPECT_EQ(out.error, "传输任务不存在或已结束") << cmd;
  }
  EXPECT_TRUE(f.events().empty());
  auto snap = f.tm.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Status, "success");
  EXPECT_FALSE(runTransferCommand(f.tm, "pauseTransfer", json{{"id", "nope"}}).ok);
  // Parameters that are not an object give a failed result, not an exception.
  EXPECT_FALSE(runTransferCommand(f.tm, "pauseTransfer", json::array()).ok);
}

TEST(TransferManager, PauseWithStaleControlAfterFinishKeepsFinalStatus) {
  Fixture f;
  // Keeping the control across Finish replays the race in one thread, in a fixed order.
  auto ctl = f.tm.Start("t1", "upload", "a", "/a", 1);
  // A pause racing with Finish: the command took the control just before.
  f.tm.Finish("t1", status::error, Error("boom"));
  f.events();
  ctl->pause();
  // The control knows nothing of the finished record here, so setStatus itself has to refuse to
  // replace a final status.
  f.tm.setStatus("t1", status::paused);
  EXPECT_EQ(f.tm.Snapshot().at(0).Status, "error");
  EXPECT_TRUE(f.events().empty());
}

TEST(TransferManager, FinishedRecordLingersFiveSecondsAndRestartIsSpared) {
  Fixture f;
  f.tm.Start("t1", "upload", "a", "/a", 1);
  f.tm.Finish("t1", status::error, Error("x"));
  // The finished record still counts as active at 4.9 seconds and is gone at 5.1.
  f.advance(std::chrono::milliseconds(4900));
  EXPECT_TRUE(f.tm.HasActive("t1"));
  f.advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(f.tm.HasActive("t1"));
  EXPECT_TRUE(f.tm.Snapshot().empty());

  f.tm.Start("t2", "upload", "b", "/b", 1);
  f.tm.Finish("t2", status::error, Error("x"));
  f.advance(std::chrono::seconds(3));
  f.tm.Start("t2", "upload", "b", "/b", 1);  // started again within the linger
  // Now 13 seconds after the first Finish: the expiry set by that run must not remove the new one.
  f.advance(std::chrono::seconds(10));
  EXPECT_TRUE(f.tm.HasActive("t2"));
  EXPECT_TRUE(f.tm.Pause("t2"));
}

TEST(TransferManager, ProgressKeepsTotalWhenNewTotalIsNotPositive) {
  Fixture f;
  f.tm.Start("t", "upload", "a", "/a", 500);
  f.events();
  // Neither 0 nor -1 replaces the known total of 500. Both reports merge into one event that
  // carries the latest count, 20.
  f.tm.Progress("t", 10, 0);
  f.tm.Progress("t", 20, -1);
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 1u) << "coalesced per task";
  EXPECT_EQ(ev[0].BytesDone, 20);
  EXPECT_EQ(ev[0].BytesTotal, 500);
  f.tm.Progress("unknown", 1, 1);
  f.tm.Finish("unknown", status::success, std::nullopt);
  EXPECT_TRUE(f.events().empty());
}

TEST(TransferManager, CancelWakesPausedWorkerAndRunsCancelAction) {
  Fixture f;
  auto ctl = f.tm.Start("t", "upload", "a", "/a", 1);
  std::atomic<bool> aborted{false};
  ctl->setCancelFunc([&] { aborted = true; });
  // Paused before the worker starts, so the worker cannot pass the wait early. Whether Cancel
  // comes before or during the wait, the result must be 0.
  f.tm.Pause("t");
  std::atomic<int> result{-1};
  std::thread worker([&] { result = ctl->waitIfPaused(Context::background()) ? 1 : 0; });
  f.tm.Cancel("t");
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(aborted);
  ctl->resume();
  EXPECT_FALSE(ctl->waitIfPaused(Context::background())) << "a cancel is never undone";
  EXPECT_EQ(f.tm.Snapshot().at(0).Status, "paused") << "cancel leaves the status to the worker";
}

TEST(TransferManager, StopContextEndsPausedWait) {
  TransferControl ctl;
  ctl.pause();
  Context stop = Context::background().withCancel();
  std::thread t([&] { EXPECT_FALSE(ctl.waitIfPaused(stop)); });
  // The control itself is never cancelled; the context alone must end the wait, or the join below
  // would hang.
  stop.cancel();
  t.join();
}

TEST(TransferManager, PathPrefixSelection) {
  Fixture f;
  f.tm.Start("same", "upload", "b", "/a/b", 1);
  f.tm.Start("under", "upload", "c.txt", "/a/b/c.txt", 1);
  f.tm.Start("sibling", "upload", "bc.txt", "/a/bc.txt", 1);
  f.tm.Start("download", "download", "d", "/a/b/d", 1);
  f.tm.Start("finished", "upload", "e", "/a/b/e", 1);
  f.tm.Finish("finished", status::success, std::nullopt);

  struct Case {
    std::string prefix;
    std::vector<std::string> ids;
  } cases[] = {{"/a/b", {"same", "under"}}, {"/a/b/c.txt", {"under"}}, {"", {}}, {"/z", {}}};
  for (const auto& c : cases) {
    auto ids = f.tm.controlsUnderPathPrefix(c.prefix).second;
    // Sorted because the order of the returned IDs is not part of what is checked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.prefix;
  }
  auto paused = f.tm.PauseByPathPrefix("/a/b");
  EXPECT_EQ(paused.size(), 2u);
  // The download under the prefix and the finished upload must both keep their status.
  for (const auto& t : f.tm.Snapshot())
    EXPECT_EQ(t.Status == "paused", t.ID == "same" || t.ID == "under") << t.ID;
}

TEST(ProgressReaderTest, ReportsEvery256KiBAndStopsOnCancel) {
  std::string data(650000, 'x');
  std::size_t off = 0;
  auto src = [&](std::span<char> buf) -> Result<std::size_t> {
    // Gives at most 100000 bytes a call, though the buffer has room for 200000. Only the count
    // matters, so nothing is copied.
    std::size_t n = std::min<std::size_t>({buf.size(), 100000, data.size() - off});
    off += n;
    return n;
  };
  std::vector<std::int64_t> reports;
  auto ctl = std::make_shared<TransferControl>();
  ProgressReader r(src, ctl, [&](std::int64_t d) { reports.push_back(d); });
  std::vector<char> buf(200000);
  for (;;) {
    auto n = r.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  // 256 KiB is 262144 bytes. Reads add 100000 each, so the first total past that is 300000 and the
  // next report falls at 600000. The last 50000 bytes trigger no report, but done() includes them.
  EXPECT_EQ(reports, (std::vector<std::int64_t>{300000, 600000}));
  EXPECT_EQ(r.done(), 650000);

  // The source is already at its end and would give 0, so the error shows that a cancel takes
  // precedence over a normal end.
  ctl->cancel();
  auto n = r.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "传输已取消");
}

}  // namespace
}  // namespace ravik::transfers
