/*
 * Runs DownloadManager from start to finish against a fake backend, with real files on disk. The
 * fixture signs in, starts a manager and records each published event; a test starts a task, waits
 * in finalEvent for its end and then compares files, counts and backend calls. Long delays planted
 * in the backend hold a download open, so that pause, cancel and the stall limit act at a known
 * point. Events arrive on the manager's threads, so evMu guards the recorded list, and the manager
 * has to be gone before the fixture's members are.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <atomic>
#include <set>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "fake_backend.hpp"
#include "platform/picker.hpp"
#include "test_util.hpp"
#include "transfers/downloads.hpp"

namespace ravik::transfers {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::ScopedEnv;
using test::TempDir;

// A download manager over a real configuration, HTTP client and fake
// backend; every event it publishes is kept in order.
class DownloadTasksTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "/xdg"};
  ScopedEnv api{"VELMORA_API_BASE", std::nullopt};
  ScopedEnv web{"VELMORA_WEB_URL", std::nullopt};
  std::string dataDir = dir.path() + "/data";
  std::string target = dir.path() + "/target";
  FakeBackend backend;
  HttpClient http;
  std::unique_ptr<ConfigStore> cfg;
  std::unique_ptr<DownloadManager> mgr;
  std::mutex evMu;
  std::vector<Envelope> events;
  std::set<std::size_t> unlisted;  // events published while their task was no longer in the table
  // Atomic because start and TearDown change it while task threads may be reading it; mgr itself
  // must not be read from those threads.
  std::atomic<DownloadManager*> live{nullptr};  // mgr, for the publisher's threads
  std::vector<std::string> pickerTitles;
  // The default, an empty path, counts as a cancelled choice, so a test that needs a folder has to
  // set one.
  Result<std::string> pickerAnswer = std::string();

  void SetUp() override {
    makeDirs(dataDir);
    makeDirs(target);
    cfg = std::make_unique<ConfigStore>(dataDir);
    // The extra slash is trimmed by SetAuth.
    ASSERT_TRUE(cfg->SetAuth(backend.url() + "/", "jwt-1"));
    backend.requireJWT("jwt-1");
    start({});
  }
  void TearDown() override {
    live = nullptr;
    // evMu and events are declared after mgr, so they would be destroyed before it. Ending the
    // manager here lets its last events still find them.
    mgr.reset();
  }

  // Replaces the running manager, so a test can call it again with other options. The picker in
  // opts is always overwritten by the fixture's own. Without withConfig the manager gets a null
  // configuration, which is how the missing API base is tested.
  void start(DownloadManagerOptions opts, bool withConfig = true) {
    // Cleared before the reset, so events sent during shutdown no longer look into a manager that
    // is being destroyed.
    live = nullptr;
    mgr.reset();
    opts.pickDirectory = [this](const Context&, const std::string& title) -> Result<std::string> {
      pickerTitles.push_back(title);
      return pickerAnswer;
    };
    mgr = std::make_unique<DownloadManager>(
        [this](const Envelope& e) {
          DownloadManager* m = live;  // joins this thread before it goes
          // The table is searched before evMu is taken, so no thread waits for the manager while
          // holding the lock on the events.
          bool listed = m && m->downloadTaskByID(e.TaskID).has_value();
          std::lock_guard g(evMu);
          events.push_back(e);
          // Stores the index of the event just added, so finalEvent can match it to its place in
          // the list.
          if (!listed) unlisted.insert(events.size() - 1);
        },
        withConfig ? cfg.get() : nullptr, http, std::move(opts));
    // Set only once the manager is complete; an event sent before this would be recorded as
    // unlisted.
    live = mgr.get();
  }

  // A backend file whose newest version has this content.
  void addFile(std::int64_t id, std::string content) {
    // Version ids derive from the file id: file 2 gets 2000 for the older content and 2001 for the
    // newest. Tests use these numbers in request paths to hit one particular download.
    backend.withState([&](FakeBackend::State& s) {
      FakeBackend::File f;
      f.id = id;
      f.versions.push_back({id * 1000, "older version", "", "form"});
      f.versions.push_back({id * 1000 + 1, std::move(content), "", "form"});
      s.files[id] = f;
    });
  }

  // Returns copies made under the lock, so the caller can look through them while new events
  // arrive.
  std::vector<Envelope> eventsOf(const std::string& id) {
    std::lock_guard g(evMu);
    std::vector<Envelope> out;
    for (const auto& e : events)
      if (e.TaskID == id) out.push_back(e);
    return out;
  }
  // The task's final event ("success", "error" or "cancelled").
  Envelope finalEvent(const std::string& id) {
    Envelope last;
    bool ended = test::waitFor([&] {
      std::lock_guard g(evMu);
      // Searches from the newest event back, and the first one found for this task decides. While
      // that is "running" or "paused" the task has not ended, so the wait goes on even if other
      // tasks have finished.
      for (std::size_t i = events.size(); i-- > 0;) {
        if (events[i].TaskID != id) continue;
        if (events[i].Status == "running" || events[i].Status == "paused") return false;
        last = events[i];
        // The task left the table before its end was announced, so a
        // command sent on seeing the end does not find it.
        EXPECT_TRUE(unlisted.contains(i)) << "task " << id << " still listed when its end was announced";
        return true;
      }
      return false;
    }, std::chrono::seconds(30));
    // After a timeout the returned event is a default one, so the caller's own checks fail as
    // well.
    EXPECT_TRUE(ended) << "task " << id << " did not end";
    EXPECT_FALSE(mgr->downloadTaskByID(id));
    return last;
  }
  // An empty dirArg is replaced by target, so this helper cannot test an empty target; such tests
  // call StartDownloadFiles themselves. If the start fails, the id returned is empty.
  std::string startFiles(std::vector<DownloadFileEntry> files, std::string root = {}, std::string dirArg = {}) {
    auto id = mgr->StartDownloadFiles(dirArg.empty() ? target : dirArg, root, false, std::move(files));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  // Counts requests for content only; asking for a file's versions uses a path with the file id
  // instead.
  std::size_t downloadCalls() { return backend.callsTo("GET", "/api/files/versions/").size(); }
};

TEST_F(DownloadTasksTest, DownloadsNewestVersionsWithProgressAndSafeNames) {
  addFile(1, "one");
  addFile(2, "two");
  addFile(3, "three");
  test::writeTextFile(target + "/Pack/old.txt", "was here before");
  // The root name is trimmed to "Pack" and becomes a folder. The second path loses its climbing
  // parts and has to land inside that folder as escape.txt.
  std::string id = startFiles({{1, "sub/one.txt"}, {2, "../../escape.txt"}, {3, "old.txt"}}, " Pack ");

  auto fin = finalEvent(id);
  EXPECT_EQ(fin.Status, "success");
  EXPECT_EQ(fin.Progress, 100);
  EXPECT_EQ(fin.Written, 3);
  EXPECT_EQ(fin.Failed, 0);
  EXPECT_EQ(fin.Total, 3);
  // The path reported is the folder the files went into, not the target that was asked for.
  EXPECT_EQ(fin.Path, target + "/Pack");
  EXPECT_EQ(test::readTextFile(target + "/Pack/sub/one.txt"), "one");
  EXPECT_EQ(test::readTextFile(target + "/Pack/escape.txt"), "two");
  EXPECT_EQ(test::readTextFile(target + "/Pack/old.txt"), "three");  // a re-download replaces
  EXPECT_FALSE(fs::exists(dir.path() + "/escape.txt"));

  std::vector<int> progress;
  for (const auto& e : eventsOf(id))
    if (e.Status == "running") progress.push_back(e.Progress);
  // One running event follows each file, with the percentage rounded down: 1/3 is 33 and 2/3 is
  // 66. The 100 still comes as "running" and the success event follows it.
  EXPECT_EQ(progress, (std::vector<int>{33, 66, 100}));

  struct stat st{};
  ASSERT_EQ(::stat((target + "/Pack/sub/one.txt").c_str(), &st), 0);
  // Downloaded files must not be executable for anyone.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // Content is written under a .part name first, and none of these may remain.
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  // The version lists and the contents both have to be requested with the token.
  for (const auto& c : backend.callsTo("GET", "/api/files/"))
    EXPECT_EQ(c.bearer(), "jwt-1");
}

TEST_F(DownloadTasksTest, NamesThatCleanAlikeGetDistinctFiles) {
  addFile(1, "colon");
  addFile(2, "question");
  // The colon and the question mark both turn into an underscore. Within one task the second file
  // gets " (1)" before its extension, or it would overwrite the first; a file left by an earlier
  // run is replaced instead.
  std::string id = startFiles({{1, "a:b.txt"}, {2, "a?b.txt"}});
  EXPECT_EQ(finalEvent(id).Written, 2);
  EXPECT_EQ(test::readTextFile(target + "/a_b.txt"), "colon");
  EXPECT_EQ(test::readTextFile(target + "/a_b (1).txt"), "question");
}

TEST_F(DownloadTasksTest, RootNamesAreCleaned) {
  addFile(1, "x");
  struct Case {
    // CON is a reserved device name on Windows and gets an underscore in front. A root that is
    // empty or only ".." makes no folder, so the file goes straight into the target.
    std::string root, folder;
  } cases[] = {{"a:b", "a_b"}, {"CON", "_CON"}, {"..", ""}, {"", ""}};
  for (const auto& c : cases) {
    std::string id = startFiles({{1, "f.txt"}}, c.root);
    auto fin = finalEvent(id);
    std::string want = c.folder.empty() ? target : target + "/" + c.folder;
    EXPECT_EQ(fin.Path, want) << c.root;
    EXPECT_TRUE(fs::exists(want + "/f.txt")) << c.root;
  }
}

TEST_F(DownloadTasksTest, BadEntriesFailAndTheRestGoOn) {
  addFile(1, "good");
  // The path is that of file 2's version list, so this entry fails before any content is
  // requested.
  backend.failNext(1, test::BackendFault::withStatus(500, "  boom  "), "GET", "/api/files/2/");
  backend.withState([](FakeBackend::State& s) { s.files[4].id = 4; });  // no versions
  // Only the last of the seven can succeed. Ids 0 and -5 are invalid, "./.." leaves no file name,
  // file 2 gets the 500, file 4 has no versions and file 99 does not exist.
  std::string id = startFiles({{0, "zero.txt"}, {-5, "neg.txt"}, {1, "./.."}, {2, "err.txt"}, {4, "none.txt"},
                               {99, "missing.txt"}, {1, "ok.txt"}});
  auto fin = finalEvent(id);
  // One written file is enough for success; the six failures show only in the count.
  EXPECT_EQ(fin.Status, "success");
  EXPECT_EQ(fin.Written, 1);
  EXPECT_EQ(fin.Failed, 6);
  EXPECT_EQ(fin.Total, 7);
  EXPECT_EQ(test::readTextFile(target + "/ok.txt"), "good");
  for (auto name : {"zero.txt", "neg.txt", "err.txt", "none.txt", "missing.txt"})
    EXPECT_FALSE(fs::exists(target + "/" + name)) << name;
  // Entries that fail before any request send no event of their own.
  auto first = eventsOf(id).front();
  // The first three entries are counted silently, so the first event comes with the fourth and
  // reports 4 done and 4 failed.
  EXPECT_EQ(first.Done, 4);
  EXPECT_EQ(first.Failed, 4);
}

TEST_F(DownloadTasksTest, TaskErrors) {
  test::writeTextFile(dir.path() + "/plainfile", "x");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string targetDir;
    std::string want;  // start of the error
  } cases[] = {
      {"no API base", [&] { start({}, false); }, target, kErrNoAPIBase},
      {"no token", [&] { ASSERT_TRUE(cfg->ClearAuth()); }, target, kErrNotLoggedIn},
      {"target is a file", [] {}, dir.path() + "/plainfile", kErrMkdir},
      {"all files fail", [] {}, target, kErrNoneWritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs in again for each row, because the token row clears the login.
    ASSERT_TRUE(cfg->SetAuth(backend.url(), "jwt-1"));
    start({});
    // Runs after start, so a row can replace the manager or change the login it is about to use.
    c.setup();
    std::string id = startFiles({{77, "nothing.txt"}}, "", c.targetDir);
    auto fin = finalEvent(id);
    EXPECT_EQ(fin.Status, "error");
    EXPECT_EQ(fin.Total, 1);
    // Only the start is compared, since details may follow the fixed text.
    EXPECT_TRUE(fin.Error.starts_with(c.want)) << fin.Error;
  }
  // An empty list is refused by the call itself, with no task id and no event to wait for.
  auto none = mgr->StartDownloadFiles(target, "", false, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kErrNoFiles);
  EXPECT_TRUE(mgr->DownloadTaskSnapshot().empty());
}

TEST_F(DownloadTasksTest, EmptyTargetAsksThePicker) {
  addFile(1, "picked");
  std::string chosen = dir.path() + "/chosen";
  pickerAnswer = chosen;
  // A target of nothing but blanks counts as empty.
  auto id = mgr->StartDownloadFiles("  ", "", false, {{1, "p.txt"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(finalEvent(*id).Status, "success");
  // The chosen folder did not exist before, so the download has to create it.
  EXPECT_EQ(test::readTextFile(chosen + "/p.txt"), "picked");
  // The picker has to be asked exactly once, with the fixed title.
  EXPECT_EQ(pickerTitles, std::vector<std::string>{kPickTitle});

  // An empty choice counts as the user's cancel, like the picker's own.
  for (auto answer : {Result<std::string>(std::string()), Result<std::string>(std::unexpected(platform::pickerCancelled()))}) {
    pickerAnswer = answer;
    auto id2 = mgr->StartDownloadFiles("", "", false, {{1, "p.txt"}});
    ASSERT_TRUE(id2);
    auto fin = finalEvent(*id2);
    EXPECT_EQ(fin.Status, "cancelled");
    EXPECT_EQ(fin.Error, "用户已取消");
  }
}

TEST_F(DownloadTasksTest, PauseAbortsTheFileAndResumeStartsItOver) {
  addFile(1, "content");
  // Holds the first content request for a minute, far longer than the test needs; the one after it
  // is answered normally.
  backend.failNext(1, test::BackendFault::delayed(std::chrono::seconds(60)), "GET", "/api/files/versions/");
  std::string id = startFiles({{1, "f.txt"}});
  // Waits until the request has reached the backend, so the pause hits a file in transfer and not
  // a task still starting.
  ASSERT_TRUE(test::waitFor([&] { return downloadCalls() == 1; }));

  ASSERT_TRUE(mgr->PauseDownloadTask(id));
  // No wait is needed: the paused event is already recorded when PauseDownloadTask returns.
  auto ev = eventsOf(id);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().Status, "paused");
  EXPECT_FALSE(fs::exists(target + "/f.txt"));

  ASSERT_TRUE(mgr->ResumeDownloadTask(id));
  auto fin = finalEvent(id);
  EXPECT_EQ(fin.Status, "success");
  EXPECT_EQ(fin.Written, 1);
  // One call is the aborted transfer and the other the complete new one; the file is not continued
  // from where it stopped.
  EXPECT_EQ(downloadCalls(), 2u);
  EXPECT_EQ(test::readTextFile(target + "/f.txt"), "content");
}

TEST_F(DownloadTasksTest, CancelKeepsWhatWasWrittenAndNothingPartial) {
  addFile(1, "first");
  addFile(2, "second");
  // Delays just the second entry, so at the time of the cancel a.txt is complete, b.txt is in
  // transfer and c.txt has not begun.
  backend.failNext(1, test::BackendFault::delayed(std::chrono::seconds(60)), "GET", "/api/files/versions/2001");
  std::string id = startFiles({{1, "a.txt"}, {2, "b.txt"}, {1, "c.txt"}});
  ASSERT_TRUE(test::waitFor([&] { return downloadCalls() == 2; }));
  ASSERT_TRUE(mgr->PauseDownloadTask(id));
  // A paused task has to accept the cancel directly, without being resumed first.
  ASSERT_TRUE(mgr->CancelDownloadTask(id));
  auto fin = finalEvent(id);
  EXPECT_EQ(fin.Status, "cancelled");
  EXPECT_EQ(fin.Total, 3);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(target)) left.insert(e.path().filename().string());
  // The listing also rules out a leftover .part file for b.txt.
  EXPECT_EQ(left, (std::set<std::string>{"a.txt"}));
  // Once a task has ended, its id is unknown to all three commands, and each reports the same
  // error.
  for (auto op : {&DownloadManager::PauseDownloadTask, &DownloadManager::ResumeDownloadTask,
                  &DownloadManager::CancelDownloadTask}) {
    auto st = (mgr.get()->*op)(id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kErrNoTask);
  }
}

TEST_F(DownloadTasksTest, StalledFileFailsAndTheTaskGoesOn) {
  DownloadManagerOptions o;
  // Short enough that the delayed file is given up quickly instead of holding the test for a
  // minute.
  o.stallLimit = std::chrono::milliseconds(300);
  start(o);
  addFile(1, "slow");
  addFile(2, "fine");
  backend.failNext(1, test::BackendFault::delayed(std::chrono::seconds(60)), "GET", "/api/files/versions/1001");
  std::string id = startFiles({{1, "slow.txt"}, {2, "fine.txt"}});
  auto fin = finalEvent(id);
  // A stall costs one file and not the task: slow.txt is counted as failed and fine.txt is still
  // fetched.
  EXPECT_EQ(fin.Status, "success");
  EXPECT_EQ(fin.Written, 1);
  EXPECT_EQ(fin.Failed, 1);
  EXPECT_FALSE(fs::exists(target + "/slow.txt"));
  EXPECT_FALSE(fs::exists(target + "/slow.txt.part"));
  EXPECT_EQ(test::readTextFile(target + "/fine.txt"), "fine");
}

TEST_F(DownloadTasksTest, SnapshotListsOnlyTasksWithACloudPath) {
  addFile(1, "x");
  backend.failNext(1, test::BackendFault::delayed(std::chrono::seconds(60)), "GET", "/api/files/versions/");
  std::string backendTask = startFiles({{1, "f.txt"}});
  Latch release;
  // Starts a task with a body of the test's own, so its progress can be set exactly and without
  // the network.
  std::string folderTask = mgr->startTask([&](const Context&, const std::string&, const DownloadTaskPtr& t) {
    // The first argument is the cloud path, which the backend task lacks; that is why only this
    // task is listed.
    t->setInfo("/apps/folder", "folder");
    // One of three done gives the 33 percent expected below.
    t->setProgress("running", 1, 3, 1, 0, "/tmp/x");
    // Keeps the task in the table while the snapshot is checked. The limit ends it even if the
    // test stops early and never releases it.
    release.waitFor(std::chrono::seconds(30));
    return Envelope{};
  });
  ASSERT_TRUE(test::waitFor([&] { return !mgr->DownloadTaskSnapshot().empty(); }));
  auto snap = mgr->snapshotJson();
  ASSERT_EQ(snap.size(), 1u);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(snap[0].dump(), ordered_json({{"id", folderTask}, {"cloudPath", "/apps/folder"}, {"name", "folder"},
                                          {"status", "running"}, {"progress", 33}, {"done", 1}, {"total", 3},
                                          {"written", 1}, {"failed", 0}, {"path", "/tmp/x"}})
                                .dump());
  release.set();
  // The backend task is still waiting on its delayed reply, so it has to be cancelled to end.
  ASSERT_TRUE(mgr->CancelDownloadTask(backendTask));
  EXPECT_EQ(finalEvent(backendTask).Status, "cancelled");
}

TEST_F(DownloadTasksTest, Commands) {
  addFile(1, "cmd");
  auto cmds = mgr->commands();
  // Finds a command by name and calls it with the payload, as a caller outside the class would; an
  // unknown name fails the test.
  auto run = [&](const std::string& name, const json& p) {
    for (auto& [n, c] : cmds)
      if (n == name) return c(p);
    ADD_FAILURE() << name;
    return Result<ordered_json>(std::unexpected(Error("missing")));
  };
  auto r = run("downloadFiles", json{{"targetDir", target}, {"files", {{{"fileId", 1}, {"relativePath", "c.txt"}}}}});
  ASSERT_TRUE(r) << r.error().message();
  std::string id = (*r)["taskId"];
  EXPECT_EQ(finalEvent(id).Status, "success");
  EXPECT_EQ(test::readTextFile(target + "/c.txt"), "cmd");

  struct Case {
    std::string name;
    json payload;
    // Left empty where only the failure matters and the wording is not fixed, as for members of
    // the wrong type.
    std::string err;
  } bad[] = {
      {"downloadFiles", json{{"files", json::array()}}, kErrNoFiles},
      {"downloadFiles", json::object(), kErrNoFiles},
      {"downloadFiles", json{{"files", "x"}}, ""},
      {"downloadFiles", json{{"files", {{{"fileId", "one"}}}}}, ""},
      {"pauseDownload", json{{"taskId", "nope"}}, kErrNoTask},
      {"resumeDownload", json::object(), kErrNoTask},
      {"cancelDownload", json{{"taskId", id}}, kErrNoTask},
      {"cancelDownload", json{{"taskId", 5}}, ""},
  };
  // A missing file list gives the same error as an empty one, and a missing task id the same as an
  // unknown one. The id of the finished download is refused too, because its task has left the
  // table.
  for (const auto& c : bad) {
    auto res = run(c.name, c.payload);
    ASSERT_FALSE(res) << c.name << " " << c.payload.dump();
    if (!c.err.empty()) {
      EXPECT_EQ(res.error().message(), c.err) << c.payload.dump();
    }
  }
}

}  // namespace
}  // namespace ravik::transfers
