/*
 * Checks the upload queue file, the concurrency gate and the folder batch manager. Several queue
 * cases open a second UploadQueueStore on the same path: it sees what has reached the disk, while
 * the first store answers from its current state. Single removals reach the file on flush, but
 * additions and prefix removals do so without one. The batch cases use a clock moved by hand and a
 * hub client whose drain takes the waiting events, so a check covers what was sent since the last
 * drain.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "common/files.hpp"
#include "events/hub.hpp"
#include "test_util.hpp"
#include "transfers/folder_batches.hpp"
#include "transfers/upload_queue.hpp"

namespace ravik::transfers {
namespace {

using test::TempDir;

// The tests tell tasks apart by ID and RemotePath; the other values are the same filler each time
// or derive from the ID.
UploadTask task(std::string id, std::string remote, std::string key = "") {
  return UploadTask{.TransferID = id, .Dest = "/d", .LocalPath = "/l/" + id, .RemotePath = remote,
                    .UploadDir = "/d", .Size = 3, .FolderKey = key};
}

// Keeps the order of the list, so comparing the result checks order as well as membership.
std::vector<std::string> ids(const std::vector<UploadTask>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.TransferID);
  return out;
}

TEST(UploadQueue, FileFormatAndDuplicates) {
  TempDir dir;
  std::string path = dir / "state/upload-queue.json";
  UploadQueueStore q(path);
  auto first = task("t1", "/d/a");
  first.FolderKey = "/d";
  first.FolderTotalFiles = 2;
  auto dup = task("t1", "/d/other");
  // The list form returns the accepted tasks: of three entries the second t1 is dropped, which
  // leaves 2. The single form returns false for a queued ID, even when its remote path differs.
  EXPECT_EQ(q.Add({first, dup, task("t2", "/d/b")}).size(), 2u);
  EXPECT_FALSE(q.Add(task("t2", "/elsewhere")));

  std::string text = test::readTextFile(path);
  EXPECT_EQ(text.back(), '}') << "no trailing newline";
  // Pins the two-space indent and transferId as the first key, so changing either in the writer
  // fails here.
  EXPECT_NE(text.find("\n  \"tasks\": [\n    {\n      \"transferId\": \"t1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("folderTotalBytes"), std::string::npos) << "zero values are left out";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UploadQueueStore again(path);
  auto list = again.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].RemotePath, "/d/a") << "the first entry of an ID is kept";
  EXPECT_EQ(list[0].FolderTotalFiles, 2);
  EXPECT_EQ(list[1].RemotePath, "/d/b");
}

TEST(UploadQueue, RemovalsAreWrittenTogetherOnFlush) {
  TempDir dir;
  std::string path = dir / "upload-queue.json";
  UploadQueueStore q(path);
  std::vector<UploadTask> many;
  for (int i = 0; i < 100; ++i) many.push_back(task("t" + std::to_string(i), "/d/" + std::to_string(i)));
  q.Add(many);
  auto afterAdd = q.bytesWritten();
  for (int i = 0; i < 99; ++i) q.Remove("t" + std::to_string(i));
  EXPECT_EQ(q.bytesWritten(), afterAdd) << "removals wait for the flush";
  // A fresh store still loads all 100 tasks, though the first store has only t99 left.
  EXPECT_EQ(UploadQueueStore(path).List().size(), 100u);
  q.flush();
  EXPECT_EQ(ids(UploadQueueStore(path).List()), std::vector<std::string>{"t99"});
  q.Remove("t99");
  q.flush();
  EXPECT_TRUE(UploadQueueStore(path).List().empty());
  // Emptying the queue leaves a file with an empty array; the file is not deleted.
  EXPECT_NE(test::readTextFile(path).find("\"tasks\": []"), std::string::npos);
}

// Removed tasks leave slots behind until the list is compacted; order,
// lookups and re-added IDs must not notice when that happens.
TEST(UploadQueue, OrderAndLookupsSurviveCompaction) {
  TempDir dir;
  std::string path = dir / "upload-queue.json";
  UploadQueueStore q(path);
  std::vector<UploadTask> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(task("t" + std::to_string(i), "/d/" + std::to_string(i)));
  q.Add(ten);
  // The second t3 and the unknown ID must change nothing. Left after this loop: t2, t4, t6, t8.
  for (const char* id : {"t1", "t3", "t5", "t7", "t9", "t0", "t3", "nope"}) q.Remove(id);
  // A re-added ID goes to the end, not back to its old place. With t4 and then t6 removed, the
  // order is t2, t8, t3.
  EXPECT_TRUE(q.Add(task("t3", "/d/again")));
  q.Remove("t4");
  EXPECT_TRUE(q.RemoveByPathPrefix("/d/6").size() == 1);
  const std::vector<std::string> want = {"t2", "t8", "t3"};
  EXPECT_EQ(ids(q.List()), want);
  for (const char* id : {"t2", "t8", "t3"}) EXPECT_TRUE(q.Contains(id)) << id;
  for (const char* id : {"t0", "t1", "t4", "t6", "t9"}) EXPECT_FALSE(q.Contains(id)) << id;
  // The new path shows that the old t3 entry, with /d/3, has not come back.
  EXPECT_EQ(q.List().back().RemotePath, "/d/again");
  q.Remove("t8");
  q.flush(true);
  EXPECT_EQ(ids(UploadQueueStore(path).List()), (std::vector<std::string>{"t2", "t3"}));
  EXPECT_FALSE(q.Add(task("t2", "/d/dup"))) << "a queued ID is still known after compaction";
}

TEST(UploadQueue, RemoveByPathPrefixIsWrittenAtOnce) {
  TempDir dir;
  std::string path = dir / "upload-queue.json";
  UploadQueueStore q(path);
  q.Add({task("same", "/a/b"), task("x", "/a/b/x"), task("deep", "/a/b/c/y"), task("sib", "/a/bc"),
         task("other", "/z")});
  // An empty prefix selects nothing; if it matched every path, this call would clear the whole
  // queue.
  EXPECT_TRUE(q.RemoveByPathPrefix("").empty());
  // The prefix matches the path itself and what lies below it, by whole path components: /a/b/c/y
  // is taken, /a/bc stays. The file is read back below with no flush in between.
  auto removed = q.RemoveByPathPrefix("/a/b");
  EXPECT_EQ(ids(removed), (std::vector<std::string>{"same", "x", "deep"}));
  EXPECT_EQ(ids(UploadQueueStore(path).List()), (std::vector<std::string>{"sib", "other"}));
}

TEST(UploadQueue, UnreadableFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  std::string path = dir / "upload-queue.json";
  // JSON cut off in the middle, so it cannot be parsed. Its bytes must survive under the new name.
  test::writeTextFile(path, "{\"tasks\": [ {\"transferId\": ");
  UploadQueueStore q(path);
  EXPECT_TRUE(q.List().empty());
  EXPECT_FALSE(pathExists(path));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("upload-queue.json.broken-")) {
      ++aside;
      EXPECT_EQ(test::readTextFile(e.path().string()), "{\"tasks\": [ {\"transferId\": ");
    }
  EXPECT_EQ(aside, 1);

  // These texts hold no tasks but count as an empty queue, so unlike the cut-off JSON they are not
  // renamed.
  for (const char* text : {"", "null", "{\"tasks\": null}", "{}"}) {
    test::writeTextFile(path, text);
    EXPECT_TRUE(UploadQueueStore(path).List().empty()) << text;
    EXPECT_TRUE(pathExists(path)) << "a readable empty queue stays where it is: " << text;
  }
}

TEST(ConcurrencyGateTest, LimitBelowOneCountsAsOne) {
  ConcurrencyGate g;
  // Taken literally, a limit of 0 would block this first call for good.
  g.acquire(0);
  std::atomic<bool> second{false};
  std::thread t([&] {
    g.acquire(0);
    second = true;
    g.release();
  });
  // Gives the thread time to reach acquire. A slow start cannot fail the check, since a working
  // gate keeps the flag false until the release below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second);
  g.release();
  t.join();
  EXPECT_TRUE(second);
}

// ---- folder batches --------------------------------------------------------

struct BatchFixture {
  TempDir dir;
  Hub hub;
  std::shared_ptr<HubClient> client = hub.Subscribe();
  std::atomic<std::int64_t> ms{0};
  std::function<FolderBatchManager::Clock::time_point()> clock = [this] {
    // Starts one hour after the clock's zero point, so a default time_point is never the current
    // time.
    return FolderBatchManager::Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms.load());
  };
  std::string path = dir / "folder-batches.json";
  // Declared last because it is built from hub, path and clock, which must exist first; it is also
  // destroyed before them.
  FolderBatchManager m{&hub, path, clock};
};

TEST(FolderBatches, RegisterNeverResetsAnUnfinishedBatch) {
  BatchFixture f;
  EXPECT_TRUE(f.m.Register("/d/A", 30, 3));
  f.m.MarkFileDone("/d/A", 10);
  f.client->drain();
  // One of three files is done, so the batch is unfinished: the call returns false, changes no
  // totals and sends no event.
  EXPECT_FALSE(f.m.Register("/d/A", 999, 9));
  EXPECT_TRUE(f.client->drain().empty());
  auto b = f.m.get("/d/A");
  EXPECT_EQ(b->TotalFiles, 3);
  EXPECT_EQ(b->DoneFiles, 1);

  // Cancelling an unknown key sends nothing, whereas a known one gives exactly one removal event.
  f.m.Cancel("/unknown");
  EXPECT_TRUE(f.client->drain().empty());
  f.m.Cancel("/d/A");
  auto ev = f.client->drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "folderBatchRemoved");
  EXPECT_EQ(ev[0].FolderBatchKey, "/d/A");
}

TEST(FolderBatches, FinishedBatchLeavesTenSecondsLaterUnlessRegisteredAgain) {
  BatchFixture f;
  f.m.Register("/d/A", 2, 1);
  f.m.Register("/d/Zero", 0, 0);
  f.m.MarkFileDone("/d/A", 2);
  f.m.MarkFileDone("/d/Zero", 5);
  auto last = f.client->drain();
  ASSERT_FALSE(last.empty());
  // Nine seconds after finishing, both batches are still inside their ten seconds, so this flush
  // must keep them.
  f.ms += 9000;
  f.m.flush();
  EXPECT_EQ(f.m.Snapshot().size(), 2u);
  EXPECT_FALSE(f.m.settled()) << "finished batches still wait to be dropped";

  // Finished batches may be registered afresh, unpaused.
  f.m.SetPaused("/d/A", true);
  // Replaces the finished batch and its pending removal: at 11 seconds /d/Zero goes, while /d/A
  // stays with its new total of 7.
  EXPECT_TRUE(f.m.Register("/d/A", 7, 7));
  EXPECT_FALSE(f.m.get("/d/A")->Paused);
  f.ms += 2000;
  f.m.flush();
  f.client->drain();
  auto snap = f.m.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Key, "/d/A");
  EXPECT_EQ(snap[0].TotalFiles, 7);
  std::string text = test::readTextFile(f.path);
  EXPECT_EQ(text.find("/d/Zero"), std::string::npos) << "the removal reaches the file";
  EXPECT_TRUE(f.client->drain().empty()) << "the removal is not broadcast";
  // /d/A has none of its 7 files done, yet this holds: settled does not mean that the batches are
  // complete.
  EXPECT_TRUE(f.m.settled()) << "nothing left for the writer";
}

TEST(FolderBatches, PausedFlagAndCountsSurviveARestart) {
  BatchFixture f;
  f.m.Register("/d/B", 100, 4);
  // Registered after /d/B, so the ascending keys in the file cannot come from registration order.
  f.m.Register("/d/A", 50, 2);
  f.m.MarkFileDone("/d/B", 25);
  f.m.SetPaused("/d/B", true);
  f.m.flush();
  std::string text = test::readTextFile(f.path);
  EXPECT_LT(text.find("\"/d/A\""), text.find("\"/d/B\"")) << "keys ascending";

  // Works without a hub and without the test clock. The first manager is still alive, so the
  // flushed file is the only link between the two.
  FolderBatchManager again(nullptr, f.path);
  auto b = again.get("/d/B");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Paused);
  EXPECT_EQ(b->DoneFiles, 1);
  EXPECT_EQ(b->DoneBytes, 25);
}

}  // namespace
}  // namespace ravik::transfers
