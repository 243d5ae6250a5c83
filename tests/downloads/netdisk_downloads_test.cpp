/*
 * Calls the Netdisk download handlers directly in this process, with no daemon or socket in
 * between, against a shared fake platform. The fixture joins the handlers to a task manager and a
 * transfer manager and collects what comes out: transfers are read from snapshots, folder tasks
 * from recorded events, opened files from a list. Background downloads answer before they are
 * done, so a test starts one, waits for its transfer or task to end and only then looks at the
 * disk. Faults have to be added to the fake before the request they are meant for. Events and
 * opened paths are recorded under one mutex, because callbacks may come from other threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "baidupan/client.hpp"
#include "common/http_client.hpp"
#include "events/hub.hpp"
#include "platform/picker.hpp"
#include "shared_netdisk.hpp"
#include "test_util.hpp"
#include "transfers/downloads_netdisk.hpp"
#include "transfers/transfer_manager.hpp"

namespace ravik::transfers {
namespace {

namespace fs = std::filesystem;
using test::FakeNetdisk;
using test::sharedNetdisk;
using test::TempDir;

// Reads until a read returns zero bytes, which is the end of the stream. An error fails the test
// but still returns what came before it, so the caller's comparison shows how far the stream got.
std::string readAll(http::BodySource& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.read(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class NetdiskDownloadsTest : public ::testing::Test {
 protected:
  // One fake serves all tests of this fixture, so files, faults and counts would carry over if
  // SetUp() did not reset it.
  FakeNetdisk& fake = sharedNetdisk();
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> opened;
  // Set to false, it makes the client callback in make() fail the way an account that is not
  // connected does.
  bool bound = true;
  std::unique_ptr<NetdiskDownloads> nd;
  HttpClient http;
  std::vector<Envelope> events;
  // The event callback uses mu and events and the manager is given http, so those members have to
  // be declared before it.
  DownloadManager tasks{[this](const Envelope& e) {
                          std::lock_guard g(mu);
                          events.push_back(e);
                        },
                        nullptr, http};
  TransferManager transfers{nullptr};
  // Atomic, because the callback that reads it may run on another thread while a test changes it.
  std::atomic<int> limit = 2;
  Result<std::string> pickerAnswer = std::string();

  void SetUp() override {
    fake.reset();
    make();
  }
  // nd holds plain pointers to tasks and transfers but is declared before them, so on its own it
  // would be destroyed after them. Resetting it here ends it while both still exist.
  void TearDown() override { nd.reset(); }
  // Replaces the handler object, the old one being destroyed before the new one is built. The
  // managers stay, so earlier transfers remain visible. The default stall limit is far longer than
  // the 30 second delays used here, so only a test that asks for a short one can run into it.
  void make(std::chrono::milliseconds stallLimit = std::chrono::minutes(5)) {
    nd.reset();
    NetdiskDownloadDeps d;
    d.tasks = &tasks;
    d.transfers = &transfers;
    // The limit is fetched through a call, so a test can change it after SetUp() without building
    // a new object.
    d.concurrencyLimit = [this] { return limit.load(); };
    d.stallLimit = stallLimit;
    d.pickDirectory = [this](const Context&, const std::string& title) -> Result<std::string> {
      EXPECT_EQ(title, "选择保存位置");
      return pickerAnswer;
    };
    d.source.baiduClient = [this](const Context&) -> Result<baidupan::Client> {
      if (!bound) return std::unexpected(Error("尚未连接百度网盘"));
      return baidupan::New("token-1");
    };
    d.dataDir = dir.path();
    // Records the path and reports success; nothing is really opened.
    d.openFile = [this](const std::string& p) -> Status {
      std::lock_guard g(mu);
      opened.push_back(p);
      return {};
    };
    nd = std::make_unique<NetdiskDownloads>(std::move(d));
  }
  // No server parses this request, so target, path and rawQuery are filled in by hand, and the
  // query must already be percent-encoded.
  http::Request get(const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.target = "/api/baidu/download?" + query;
    r.path = "/api/baidu/download";
    r.rawQuery = query;
    return r;
  }
  // The path is that of open-local even when downloadLocal() uses the request. The handlers are
  // called directly, so nothing is routed by it.
  http::Request post(const json& body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/baidu/open-local";
    r.body = body.dump();
    return r;
  }
  static json bodyOf(const http::Reply& r) { return json::parse(r.body); }

  // Returns a copy, or nothing while no transfer with this ID is known, as with a download still
  // waiting for its place.
  std::optional<Transfer> transfer(const std::string& id) {
    for (auto& t : transfers.Snapshot())
      if (t.ID == id) return t;
    return std::nullopt;
  }
  // The transfer once it has ended.
  Transfer ended(const std::string& id) {
    // Waits up to 20 seconds. On a timeout the test is marked as failed and the last state seen is
    // returned, or an empty Transfer if there was none, so callers can use the result without a
    // check.
    std::optional<Transfer> t;
    EXPECT_TRUE(test::waitFor([&] {
      t = transfer(id);
      return t && t->Status != "running" && t->Status != "paused";
    }, std::chrono::seconds(20))) << id;
    return t.value_or(Transfer{});
  }
  // Starts a background download to target and answers its reply.
  http::Reply downloadLocal(std::int64_t fsId, const std::string& name, const std::string& target,
                            const std::string& transferId) {
    // The path sent is "/remote/" plus the name, which is no path on the fake. It serves to show
    // that the transfer repeats the caller's path; the file itself is found by fsId.
    auto req = post({{"fsId", std::to_string(fsId)}, {"name", name}, {"path", "/remote/" + name},
                     {"transferId", transferId}, {"targetDir", target}});
    return nd->handleDownloadLocal(req);
  }
  // Every name in a folder.
  static std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // A download that sends `bytes` of the file and then hangs until the fake stops it.
  void hangAfter(std::int64_t bytes, int skip = 0) {
    // The delay is longer than the tests wait, so a hanging download ends through a cancel or the
    // stall limit and not by itself.
    FakeNetdisk::Fault f;
    f.api = "download";
    f.skip = skip;
    f.dropAfter = bytes;
    f.delay = std::chrono::seconds(30);
    fake.addFault(f);
  }
};

TEST_F(NetdiskDownloadsTest, StreamsTheFileWithItsNameAndLength) {
  std::string content(300000, 'x');
  auto id = fake.addFile("/docs/报告 1.pdf", content);
  auto req = get("fsId=" + std::to_string(id));
  auto rep = nd->handleDownload(req);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header("Content-Type"), "application/pdf");
  EXPECT_EQ(rep.header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  // The length is part of the reply before the body has been read.
  ASSERT_TRUE(rep.contentLength);
  EXPECT_EQ(*rep.contentLength, content.size());
  ASSERT_TRUE(rep.stream);
  EXPECT_EQ(readAll(*rep.stream), content);
}

TEST_F(NetdiskDownloadsTest, DownloadErrors) {
  // A missing, zero or non-numeric fsId is the caller's mistake and gives 400. An ID the platform
  // does not know gives 502, and an account that is not connected gives 401 whatever the ID is.
  struct Case {
    std::string query;
    bool bound;
    int status;
    std::string error;  // empty: any text
  } cases[] = {
      {"", true, 400, "缺少 fsId"},
      {"fsId=0", true, 400, "缺少 fsId"},
      {"fsId=abc", true, 400, "缺少 fsId"},
      {"fsId=424242", true, 502, ""},
      {"fsId=1", false, 401, "尚未连接百度网盘"},
  };
  for (const auto& c : cases) {
    bound = c.bound;
    auto req = get(c.query);
    auto rep = nd->handleDownload(req);
    EXPECT_EQ(rep.status, c.status) << c.query;
    if (!c.error.empty()) {
      EXPECT_EQ(bodyOf(rep)["error"], c.error) << c.query;
    }
    // The code field lets a client tell a missing connection from other failures without comparing
    // the text.
    if (!c.bound) {
      EXPECT_EQ(bodyOf(rep)["code"], "unbound");
    }
  }
}

TEST_F(NetdiskDownloadsTest, OpenLocalCachesCompleteFilesOnly) {
  auto id = fake.addFile("/a/note.txt", "hello");
  auto req = post({{"fsId", std::to_string(id)}, {"name", "note.txt"}, {"path", "/a/note.txt"}, {"transferId", "p1"}});
  // This handler downloads before it answers, so the transfer has already ended when it returns
  // and can be read without waiting.
  auto first = nd->handleOpenLocal(req);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bodyOf(first)["cached"], false);
  auto t = transfer("p1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "success");
  EXPECT_EQ(t->Path, "/a/note.txt");
  EXPECT_EQ(t->Done, 5);
  std::string cache = dir.path() + "/preview-cache/" + std::to_string(id) + "_note.txt";
  EXPECT_EQ(test::readTextFile(cache), "hello");
  EXPECT_EQ(opened, std::vector<std::string>{cache});

  // Forgets the requests of the first open, so the zero below speaks for the second one alone.
  fake.clearRequests();
  auto second = nd->handleOpenLocal(req);
  EXPECT_EQ(bodyOf(second)["cached"], true);
  EXPECT_EQ(fake.count("download"), 0u);

  // An empty cached file is fetched again; a failed fetch leaves nothing behind.
  test::writeTextFile(cache, "");
  EXPECT_EQ(bodyOf(nd->handleOpenLocal(req))["cached"], false);
  EXPECT_EQ(test::readTextFile(cache), "hello");
  auto gone = post({{"fsId", "777777"}, {"name", "gone.txt"}});
  EXPECT_EQ(nd->handleOpenLocal(gone).status, 502);
  // The folder may hold only the good file: neither gone.txt nor any partial file from the failed
  // fetch.
  for (const auto& e : fs::directory_iterator(dir.path() + "/preview-cache"))
    EXPECT_EQ(e.path().filename().string(), std::to_string(id) + "_note.txt");
}

TEST_F(NetdiskDownloadsTest, OpenLocalNeverRunsAProgram) {
  // The names cover the check from several sides: upper case in "Setup.EXE", types other than
  // scripts, and a name with parent folders that has to end up directly in the cache folder.
  for (std::string name : {"run.sh", "Setup.EXE", "app.desktop", "tool.AppImage", "../../evil.sh"}) {
    // For a name without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is
    // kept. "../../evil.sh" becomes "evil.sh".
    auto id = fake.addFile("/x/" + std::to_string(opened.size()) + name.substr(name.rfind('/') + 1), "#!/bin/sh\n");
    auto req = post({{"fsId", std::to_string(id)}, {"name", name}});
    auto rep = nd->handleOpenLocal(req);
    EXPECT_EQ(rep.status, 403) << name;
    // A refusal still carries the path, because the file is saved and only the opening is denied.
    std::string path = bodyOf(rep)["path"];
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir.path() + "/preview-cache")) << name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << name;
    // 0111 covers the execute bits of owner, group and others; none may be set on the saved file.
    EXPECT_EQ(st.st_mode & 0111, 0u);
  }
  // The platform's name counts too: a caller-chosen harmless name keeps it from opening.
  auto id = fake.addFile("/x/installer.run", "data");
  auto req = post({{"fsId", std::to_string(id)}, {"name", "installer.run"}});
  EXPECT_EQ(nd->handleOpenLocal(req).status, 403);
  EXPECT_TRUE(opened.empty());
}

TEST_F(NetdiskDownloadsTest, SecondOpenWaitsForTheDownloadInFlight) {
  auto id = fake.addFile("/big.txt", std::string(100000, 'b'));
  FakeNetdisk::Fault slow;
  slow.api = "download";
  // Half a second of delay keeps the first download running while the second open comes in.
  slow.delay = std::chrono::milliseconds(500);
  fake.addFault(slow);
  // Sized before the threads start, so each one writes its own element and no lock is needed. The
  // values are read after both have been joined.
  std::vector<int> statuses(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      auto req = post({{"fsId", std::to_string(id)}, {"name", "big.txt"}});
      statuses[i] = nd->handleOpenLocal(req).status;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // Both opens succeed from a single download, and each of them still opens the file.
  EXPECT_EQ(fake.count("download"), 1u);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(NetdiskDownloadsTest, FolderDownloadKeepsTheTreeBelowTheFolderName) {
  fake.addFile("/a/b/c/d.txt", "deep");
  fake.addFile("/a/b/q:1.txt", "colon");
  fake.addFile("/a/b/q?1.txt", "question");
  fake.addFile("/a/other.txt", "not mine");
  TempDir target;
  http::Request r;
  r.method = "POST";
  // The trailing slash is deliberate input: the local folder is still named "b", while the event's
  // CloudPath repeats the path as it was sent.
  r.body = json{{"path", "/a/b/"}, {"targetDir", target.path()}}.dump();
  auto rep = nd->handleDownloadFolder(r);
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string id = bodyOf(rep)["taskId"];
  Envelope fin;
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard g(mu);
    for (const auto& e : events)
      if (e.TaskID == id && e.Status != "running") fin = e;
    return !fin.Status.empty();
  }));
  EXPECT_EQ(fin.Status, "success") << fin.Error;
  EXPECT_EQ(fin.CloudPath, "/a/b/");
  EXPECT_EQ(fin.Written, 3);
  EXPECT_EQ(fin.Path, target / "b");
  EXPECT_EQ(test::readTextFile(target / "b/c/d.txt"), "deep");
  // ":" and "?" both turn into "_", so two files want the name q_1.txt and one of them gets "
  // (1)". Which one is not fixed, so the contents are compared as a set.
  std::set<std::string> got = {test::readTextFile(target / "b/q_1.txt"), test::readTextFile(target / "b/q_1 (1).txt")};
  EXPECT_EQ(got, (std::set<std::string>{"colon", "question"}));
  EXPECT_FALSE(fs::exists(target / "other.txt"));
}

TEST_F(NetdiskDownloadsTest, FolderDownloadAnswers) {
  fake.addDir("/empty");
  TempDir target;
  // A path that is blank or not a string gives 400, while "/" gives 200 with ok set to false. A
  // missing folder is found only by the task itself, so the reply is ok and the error comes as an
  // event.
  struct Case {
    json body;
    int status;
    json want;  // reply without "taskId"
    std::string finalStatus;  // of the task, when one starts
  } cases[] = {
      {{{"path", "/empty"}, {"targetDir", target.path()}}, 200, {{"ok", true}}, "success"},
      {{{"path", " / "}}, 200, {{"ok", false}, {"error", "无效的文件夹路径"}}, ""},
      {{{"path", "  "}}, 400, {{"ok", false}, {"error", "路径无效"}}, ""},
      {{{"path", 5}}, 400, {{"ok", false}, {"error", "路径无效"}}, ""},
      {{{"path", "/missing"}, {"targetDir", target.path()}}, 200, {{"ok", true}}, "error"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.body = c.body.dump();
    auto rep = nd->handleDownloadFolder(r);
    EXPECT_EQ(rep.status, c.status) << c.body.dump();
    json got = bodyOf(rep);
    std::string id = got.value("taskId", "");
    // The task ID differs from run to run, so it is taken out before the comparison. Erasing does
    // nothing when the reply has none.
    got.erase("taskId");
    EXPECT_EQ(got, c.want) << c.body.dump();
    if (c.finalStatus.empty()) continue;
    Envelope fin;
    ASSERT_TRUE(test::waitFor([&] {
      std::lock_guard g(mu);
      for (const auto& e : events)
        if (e.TaskID == id && e.Status != "running") fin = e;
      return !fin.Status.empty();
    }));
    EXPECT_EQ(fin.Status, c.finalStatus) << c.body.dump() << " " << fin.Error;
    if (c.finalStatus == "success") {
      // An empty folder has a total of zero, and its progress is still reported as 100.
      EXPECT_EQ(fin.Total, 0);
      EXPECT_EQ(fin.Progress, 100);
    }
  }
}

TEST_F(NetdiskDownloadsTest, StreamIsTrackedAsATransfer) {
  std::string content(700000, 's');
  auto id = fake.addFile("/v/clip.mp4", content);
  {
    // The %20 on both sides decode to spaces, which are trimmed: the transfer is found as "t-ok".
    auto req = get("fsId=" + std::to_string(id) + "&transferId=%20t-ok%20&path=/v/clip.mp4");
    auto rep = nd->handleDownload(req);
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_EQ(rep.header("Content-Type"), "video/mp4");
    // The transfer exists as soon as the handler has answered, before any of the body is read,
    // with its total already known.
    auto running = transfer("t-ok");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->Kind, "download");
    EXPECT_EQ(running->Name, "clip.mp4");
    EXPECT_EQ(running->Path, "/v/clip.mp4");
    EXPECT_EQ(running->Total, 700000);
    EXPECT_EQ(readAll(*rep.stream), content);
    // The read that reaches the end also ends the transfer, so no waiting is needed here.
    auto t = transfer("t-ok");
    EXPECT_EQ(t->Status, "success");
    EXPECT_EQ(t->Done, 700000);
  }
  // A cancel ends the stream at its next read; a browser that goes away ends it as an error.
  {
    auto req = get("fsId=" + std::to_string(id) + "&transferId=t-cancel");
    auto rep = nd->handleDownload(req);
    std::vector<char> buf(1000);
    // 1000 of 700000 bytes are read, so the stream is in use and far from its end when the cancel
    // comes.
    ASSERT_TRUE(rep.stream->read(buf));
    EXPECT_TRUE(transfers.Cancel("t-cancel"));
    auto n = rep.stream->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "传输已取消");
    EXPECT_EQ(transfer("t-cancel")->Status, "cancelled");
  }
  {
    auto req = get("fsId=" + std::to_string(id) + "&transferId=t-gone");
    auto rep = nd->handleDownload(req);
    std::vector<char> buf(1000);
    ASSERT_TRUE(rep.stream->read(buf));
    // Destroying a stream that was not read to its end stands for a browser that went away, and
    // the transfer is closed within that destructor.
    rep.stream.reset();
    EXPECT_EQ(transfer("t-gone")->Status, "error");
  }
  // Without a transfer ID nothing is tracked.
  auto req = get("fsId=" + std::to_string(id));
  // The temporary reply lives until the end of the full expression, so its stream stays valid
  // while readAll drains it.
  EXPECT_EQ(readAll(*nd->handleDownload(req).stream), content);
  // The three tracked streams above; the last download added none.
  EXPECT_EQ(transfers.Snapshot().size(), 3u);
}

TEST_F(NetdiskDownloadsTest, BrokenOffConnectionsCarryOnWhereTheyStopped) {
  std::string content;
  // The digits follow the position, so a piece that is lost, repeated or shifted at a reconnect
  // changes the content, unless it is a multiple of ten bytes long, and then the total length
  // gives it away.
  for (int i = 0; i < 3000000; ++i) content += static_cast<char>('0' + i % 10);
  auto id = fake.addFile("/r/data.bin", content);
  FakeNetdisk::Fault drop;
  drop.api = "download";
  drop.dropAfter = 1000000;
  drop.times = 2;
  fake.addFault(drop);
  auto req = get("fsId=" + std::to_string(id));
  auto rep = nd->handleDownload(req);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(readAll(*rep.stream), content);
  auto dl = fake.requests("download");
  // Two connections are cut after 1000000 bytes each and the third brings the rest: 3000000 bytes
  // over three requests, each one starting where the last stopped.
  ASSERT_EQ(dl.size(), 3u);
  EXPECT_EQ(dl[0].header("Range"), "");
  EXPECT_EQ(dl[1].header("Range"), "bytes=1000000-");
  EXPECT_EQ(dl[2].header("Range"), "bytes=2000000-");

  // The same for a file saved in the background; a link that cannot be opened again fails.
  fake.clearRequests();
  drop.times = 1;
  fake.addFault(drop);
  TempDir target;
  ASSERT_EQ(downloadLocal(id, "data.bin", target.path(), "t1").status, 200);
  EXPECT_EQ(ended("t1").Status, "success");
  EXPECT_EQ(test::readTextFile(target / "data.bin"), content);
  // This drop is added before the refusal, so the first request delivers a part and the attempts
  // to carry on meet the 503.
  fake.addFault(drop);
  FakeNetdisk::Fault refuse;
  refuse.api = "download";
  refuse.status = 503;
  refuse.times = -1;
  fake.addFault(refuse);
  ASSERT_EQ(downloadLocal(id, "data.bin", target.path(), "t2").status, 200);
  auto t = ended("t2");
  EXPECT_EQ(t.Status, "error");
  // data.bin is the file from t1. The failed download would have become a second, numbered file,
  // and neither that nor its partial file may remain.
  EXPECT_EQ(namesIn(target.path()), std::set<std::string>{"data.bin"});
}

TEST_F(NetdiskDownloadsTest, DownloadLocalNeverOverwrites) {
  auto id = fake.addFile("/docs/report.pdf", "new report");
  TempDir target;
  test::writeTextFile(target / "report.pdf", "mine");
  test::writeTextFile(target / "report (1).pdf", "mine too");
  // Both report.pdf and report (1).pdf are taken, so the first free name is report (2).pdf.
  auto rep = downloadLocal(id, "report.pdf", target.path(), "t1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(bodyOf(rep), (json{{"ok", true}, {"transferId", "t1"}}));
  auto t = ended("t1");
  EXPECT_EQ(t.Status, "success") << t.Error;
  EXPECT_EQ(t.Kind, "download");
  EXPECT_EQ(t.Path, "/remote/report.pdf");
  // "new report" is 10 bytes long.
  EXPECT_EQ(t.Done, 10);
  EXPECT_EQ(test::readTextFile(target / "report.pdf"), "mine");
  EXPECT_EQ(test::readTextFile(target / "report (2).pdf"), "new report");
  struct stat st{};
  ASSERT_EQ(::stat((target / "report (2).pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // Two downloads that pick the same free name at once get one name each.
  auto a = fake.addFile("/x/a.txt", std::string(50000, 'a'));
  auto b = fake.addFile("/y/a.txt", std::string(50000, 'b'));
  FakeNetdisk::Fault slow;
  slow.api = "download";
  // The delay holds both downloads, so the second picks its name while the first is still
  // unfinished.
  slow.delay = std::chrono::milliseconds(300);
  slow.times = 2;
  fake.addFault(slow);
  TempDir both;
  ASSERT_EQ(downloadLocal(a, "a.txt", both.path(), "ta").status, 200);
  ASSERT_EQ(downloadLocal(b, "a.txt", both.path(), "tb").status, 200);
  EXPECT_EQ(ended("ta").Status, "success");
  EXPECT_EQ(ended("tb").Status, "success");
  EXPECT_EQ(namesIn(both.path()), (std::set<std::string>{"a.txt", "a (1).txt"}));
  // Either download may get the plain name, so only the pair of contents is fixed. Each file has
  // to hold one letter throughout, so a mix of both would be noticed.
  std::set<std::string> contents = {test::readTextFile(both / "a.txt"), test::readTextFile(both / "a (1).txt")};
  EXPECT_EQ(contents, (std::set<std::string>{std::string(50000, 'a'), std::string(50000, 'b')}));
}

TEST_F(NetdiskDownloadsTest, DownloadLocalAnswers) {
  // fsId has to be a string holding a positive number: the bare number 5 makes the whole request
  // invalid, while " 0 " and "-3" count as a missing ID. A transferId of blanks only counts as
  // missing too.
  struct Case {
    std::string body;
    bool bound;
    int status;
    std::string error;
  } cases[] = {
      {"not json", true, 400, "参数无效"},
      {R"({"fsId": 5, "transferId": "t"})", true, 400, "参数无效"},
      {R"({"transferId": "t"})", true, 400, "缺少 fsId"},
      {R"({"fsId": " 0 ", "transferId": "t"})", true, 400, "缺少 fsId"},
      {R"({"fsId": "-3", "transferId": "t"})", true, 400, "缺少 fsId"},
      {R"({"fsId": "12", "transferId": "  "})", true, 400, "缺少 transferId"},
      {R"({"fsId": "12", "transferId": "t"})", false, 401, "尚未连接百度网盘"},
  };
  for (const auto& c : cases) {
    bound = c.bound;
    http::Request r;
    r.method = "POST";
    r.body = c.body;
    auto rep = nd->handleDownloadLocal(r);
    EXPECT_EQ(rep.status, c.status) << c.body;
    EXPECT_EQ(bodyOf(rep)["error"], c.error) << c.body;
  }
  // Requests refused this early never become a transfer.
  EXPECT_TRUE(transfers.Snapshot().empty());
}

TEST_F(NetdiskDownloadsTest, DownloadLocalFailuresEndTheTransfer) {
  auto id = fake.addFile("/f/ok.txt", "content");
  TempDir base;
  test::writeTextFile(base / "plain-file", "x");
  fs::create_directory(base / "locked");
  ::chmod((base / "locked").c_str(), 0500);
  // The total shows how far each download got. "content" is 7 bytes, so 7 means that the size was
  // already known when it failed; 0 means that it ended before that, with the file unknown or no
  // folder picked.
  struct Case {
    std::string name;
    std::int64_t fsId;
    std::string target;  // empty: the picker answers
    Result<std::string> picked;
    std::string status;
    std::int64_t total;
    std::string error;  // empty: any text
  } cases[] = {
      {"gone.txt", 999999, base.path(), std::string(), "error", 0, ""},
      {"..", id, base.path(), std::string(), "error", 7, "空路径"},
      {"ok.txt", id, base / "plain-file", std::string(), "error", 7, ""},
      {"ok.txt", id, "", std::unexpected(platform::pickerCancelled()), "cancelled", 0, "用户已取消"},
      {"ok.txt", id, "", std::unexpected(Error("no display")), "error", 0, "no display"},
  };
  // Permission bits do not stop root, so the write into the locked folder would succeed there.
  if (::geteuid() != 0) {
    EXPECT_EQ(downloadLocal(id, "ok.txt", base / "locked", "t-locked").status, 200);
    EXPECT_EQ(ended("t-locked").Status, "error");
  }
  int n = 0;
  for (const auto& c : cases) {
    // Matters only for cases with an empty target; the others never ask the picker.
    pickerAnswer = c.picked;
    std::string tid = "t" + std::to_string(n++);
    // The reply is 200 in every case, because the work starts after it. The failure can be seen on
    // the transfer alone.
    ASSERT_EQ(downloadLocal(c.fsId, c.name, c.target, tid).status, 200);
    auto t = ended(tid);
    EXPECT_EQ(t.Status, c.status) << c.name << " " << c.target;
    EXPECT_EQ(t.Total, c.total) << c.name << " " << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(t.Error, c.error) << c.name;
    }
    EXPECT_FALSE(t.Error.empty());
  }
  ::chmod((base / "locked").c_str(), 0700);
  // Only the two entries made by the test itself are left, so no failed download put a file or a
  // partial one here.
  EXPECT_EQ(namesIn(base.path()), (std::set<std::string>{"plain-file", "locked"}));
  EXPECT_TRUE(namesIn(base / "locked").empty());
  // The picker's choice is where the file goes.
  pickerAnswer = base / "locked";
  ASSERT_EQ(downloadLocal(id, "ok.txt", "", "t-picked").status, 200);
  EXPECT_EQ(ended("t-picked").Status, "success");
  EXPECT_EQ(test::readTextFile(base / "locked/ok.txt"), "content");
}

TEST_F(NetdiskDownloadsTest, CancelAndStallLeaveNoPartialFile) {
  auto id = fake.addFile("/c/big.bin", std::string(600000, 'c'));
  TempDir target;
  hangAfter(300000);
  ASSERT_EQ(downloadLocal(id, "big.bin", target.path(), "t-cancel").status, 200);
  // Waits for received bytes, so the .part file has to exist in the next check.
  ASSERT_TRUE(test::waitFor([&] { auto t = transfer("t-cancel"); return t && t->Done > 0; }));
  EXPECT_TRUE(fs::exists(target / "big.bin.part"));
  EXPECT_TRUE(transfers.Cancel("t-cancel"));
  auto t = ended("t-cancel");
  EXPECT_EQ(t.Status, "cancelled");
  // A cancel by the user leaves the error text empty, unlike a cancelled picker, which reports its
  // own message.
  EXPECT_EQ(t.Error, "");
  EXPECT_TRUE(namesIn(target.path()).empty());

  // No byte for the stall limit: the download fails and leaves nothing.
  make(std::chrono::milliseconds(300));
  hangAfter(100000);
  ASSERT_EQ(downloadLocal(id, "big.bin", target.path(), "t-stall").status, 200);
  // With a limit of 300 milliseconds the stall is noticed long before the 30 second delay of the
  // fake is over.
  t = ended("t-stall");
  EXPECT_EQ(t.Status, "error");
  EXPECT_NE(t.Error.find("停滞"), std::string::npos) << t.Error;
  EXPECT_TRUE(namesIn(target.path()).empty());

  // A paused download is not stalled, and carries on after the resume.
  fake.clearFaults();
  ASSERT_EQ(downloadLocal(id, "big.bin", target.path(), "t-pause").status, 200);
  // The transfer has to be registered before the pause, which finds it by its ID.
  ASSERT_TRUE(test::waitFor([&] { return transfer("t-pause").has_value(); }));
  transfers.Pause("t-pause");
  // 700 milliseconds is more than twice the stall limit, so a paused time that counted as a stall
  // would have ended the transfer as an error by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_NE(transfer("t-pause")->Status, "error");
  transfers.Resume("t-pause");
  EXPECT_EQ(ended("t-pause").Status, "success");
  EXPECT_EQ(namesIn(target.path()), std::set<std::string>{"big.bin"});
}

TEST_F(NetdiskDownloadsTest, DownloadsBeyondTheLimitWaitForAPlace) {
  limit = 1;
  auto first = fake.addFile("/q/first.bin", std::string(300000, '1'));
  auto second = fake.addFile("/q/second.bin", "2");
  TempDir target;
  // The first download gets 1000 of its 300000 bytes and then hangs, so it holds the only place
  // until it is cancelled.
  hangAfter(1000);
  ASSERT_EQ(downloadLocal(first, "first.bin", target.path(), "t-first").status, 200);
  ASSERT_TRUE(test::waitFor([&] { return transfer("t-first").has_value(); }));
  // Paused, the first keeps its place.
  transfers.Pause("t-first");
  ASSERT_EQ(downloadLocal(second, "second.bin", target.path(), "t-second").status, 200);
  // Nothing signals that a download is still waiting, so the test allows 300 milliseconds in which
  // a wrong start would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A download waiting for its place is not listed as a transfer yet and has sent no request.
  EXPECT_FALSE(transfer("t-second"));
  EXPECT_EQ(fake.count("download"), 1u);
  // The cancel frees the place, and the second download then starts without any further call.
  transfers.Cancel("t-first");
  EXPECT_EQ(ended("t-first").Status, "cancelled");
  EXPECT_EQ(ended("t-second").Status, "success");
  EXPECT_EQ(namesIn(target.path()), std::set<std::string>{"second.bin"});
}

TEST_F(NetdiskDownloadsTest, FolderFilesAskForTheirLinksInBatches) {
  for (int i = 0; i < 120; ++i) fake.addFile("/many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  // The second batch is refused once: its files ask one by one.
  FakeNetdisk::Fault busy;
  busy.api = "filemetas";
  // The first batch is let through, so the fault meets the second.
  busy.skip = 1;
  busy.errnum = 2;
  fake.addFault(busy);
  TempDir target;
  http::Request r;
  r.method = "POST";
  r.body = json{{"path", "/many"}, {"targetDir", target.path()}}.dump();
  auto rep = nd->handleDownloadFolder(r);
  std::string id = bodyOf(rep)["taskId"];
  Envelope fin;
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard g(mu);
    for (const auto& e : events)
      if (e.TaskID == id && e.Status != "running") fin = e;
    return !fin.Status.empty();
  }, std::chrono::seconds(60)));
  EXPECT_EQ(fin.Status, "success") << fin.Error;
  EXPECT_EQ(fin.Written, 120);
  // 120 files make a batch of 100 and one of 20. The refused second batch counts as a request and
  // is followed by one for each of its 20 files: 1 + 1 + 20 = 22.
  EXPECT_EQ(fake.count("filemetas"), 2u + 20u);
  // A sample is enough here: files 0, 37, 74 and 111, the last of them from the batch that was
  // refused.
  for (int i = 0; i < 120; i += 37) EXPECT_EQ(test::readTextFile(target / ("many/f" + std::to_string(i) + ".txt")), "file " + std::to_string(i));
}

// Every regular file below dir, by path relative to it, with its content.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A folder that was never created gives the same empty map as one without files, so a test can
  // ask whether anything was written without caring which it is.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test::readTextFile(e.path());
  return out;
}

TEST_F(NetdiskDownloadsTest, FolderListedOverSeveralPagesArrivesWholeAndOnce) {
  // Three listing pages; names that share the folder's prefix lie outside it.
  const int n = 2150;
  std::map<std::string, std::string> want;
  for (int i = 0; i < n; ++i) {
    // The files are spread over four subfolders, d0 to d3, so file 5 becomes d1/f5.txt.
    std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
    fake.addFile("/big/" + rel, "n" + std::to_string(i));
    want[rel] = "n" + std::to_string(i);
  }
  fake.addFile("/big2/x.txt", "outside");
  fake.addFile("/bi.txt", "outside");
  TempDir target;
  http::Request r;
  r.method = "POST";
  r.body = json{{"path", "/big"}, {"targetDir", target.path()}}.dump();
  auto rep = nd->handleDownloadFolder(r);
  std::string id = bodyOf(rep)["taskId"];
  std::vector<Envelope> mine;
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard g(mu);
    // The list is rebuilt on each poll, and the last event decides. Once the wait has succeeded,
    // mine is no longer changed, so the reference fin stays valid.
    mine.clear();
    for (const auto& e : events)
      if (e.TaskID == id) mine.push_back(e);
    return !mine.empty() && mine.back().Status != "running";
  }, std::chrono::seconds(60)));
  const Envelope& fin = mine.back();
  EXPECT_EQ(fin.Status, "success") << fin.Error;
  EXPECT_EQ(fin.Written, n);
  EXPECT_EQ(fin.Total, n);
  EXPECT_EQ(fake.count("listall"), 3u);
  // One request for each file, so no file that shows up around a page border is fetched twice.
  EXPECT_EQ(fake.count("download"), static_cast<std::size_t>(n));
  // Nothing beside the folder, nothing missing, nothing extra (no ".part").
  EXPECT_EQ(namesIn(target.path()), std::set<std::string>{"big"});
  // Compares paths and contents in both directions: a missing file, an extra one or a wrong text
  // each makes the maps differ.
  EXPECT_EQ(treeOf(target / "big"), want);
  // The first event has no total; from the second on the whole folder is
  // known, and the progress follows the files done.
  ASSERT_GE(mine.size(), 3u);
  EXPECT_EQ(mine[0].Total, 0);
  for (std::size_t i = 1; i + 1 < mine.size(); ++i) {
    const auto& e = mine[i];
    EXPECT_EQ(e.Total, n);
    // The division rounds down: with 2150 files, 21 done gives 0 percent and 22 done gives 1.
    EXPECT_EQ(e.Progress, e.Done * 100 / n) << e.Done;
  }
}

TEST_F(NetdiskDownloadsTest, FolderListingThatStopsHalfwayWritesNothing) {
  // Each case stops the listing at one page: held there (then paused, resumed
  // and cancelled), or refused. No file downloads before the whole folder is
  // listed, so the task ends with nothing written.
  const int n = 1200;
  struct Case {
    const char* name;
    int skip;                 // listing pages answered before the fault
    bool hold;                // the page hangs (else it fails)
    std::string status;
  } cases[] = {
      {"first page held", 0, true, "cancelled"},
      {"second page held", 1, true, "cancelled"},
      {"second page refused", 1, false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, so the files, the fault and the page count of the previous case
    // have to go first.
    fake.reset();
    // The first page holds a folder too, so it lists fewer files than a full page.
    fake.addDir("/held/a");
    for (int i = 0; i < n; ++i) fake.addFile("/held/f" + std::to_string(i) + ".txt", std::string(3000, 'a' + i % 26));
    FakeNetdisk::Fault f;
    f.api = "listall";
    // Counts the pages answered normally, so 1 makes the second page the one that is held or
    // refused.
    f.skip = c.skip;
    if (c.hold)
      f.delay = std::chrono::seconds(30);
    else
      f.errnum = -9;
    fake.addFault(f);
    TempDir target;
    http::Request r;
    r.method = "POST";
    r.body = json{{"path", "/held"}, {"targetDir", target.path()}}.dump();
    auto rep = nd->handleDownloadFolder(r);
    std::string id = bodyOf(rep)["taskId"];
    // Returns a copy of the newest event of this task, taken under the lock. Its Status is empty
    // as long as there is none, which the waits below treat as not ended.
    auto last = [&] {
      std::lock_guard g(mu);
      Envelope out;
      for (const auto& e : events)
        if (e.TaskID == id) out = e;
      return out;
    };
    if (c.hold) {
      // The running event comes while the listing is still held, so the calls below act on a task
      // that has no file list yet.
      ASSERT_TRUE(test::waitFor([&] {
        auto e = last();
        return e.Status == "running";
      }, std::chrono::seconds(30)));
      ASSERT_TRUE(tasks.PauseDownloadTask(id));
      // Read without waiting: the paused event has to be out by the time the pause call returns.
      EXPECT_EQ(last().Status, "paused");
      ASSERT_TRUE(tasks.ResumeDownloadTask(id));
      // The page is held for 30 seconds and the wait below allows 20, so the cancel has to break
      // off the request instead of waiting for its answer.
      ASSERT_TRUE(tasks.CancelDownloadTask(id));
    }
    ASSERT_TRUE(test::waitFor([&] {
      auto s = last().Status;
      return s != "" && s != "running" && s != "paused";
    }, std::chrono::seconds(20)));
    EXPECT_EQ(last().Status, c.status) << last().Error;
    EXPECT_EQ(treeOf(target / "held"), (std::map<std::string, std::string>{}));
  }
}

TEST_F(NetdiskDownloadsTest, PickDownloadDirAnswers) {
  struct Case {
    Result<std::string> pick;
    json want;
  } cases[] = {
      {std::string("/home/u/Downloads"), {{"ok", true}, {"path", "/home/u/Downloads"}}},
      {std::unexpected(platform::pickerCancelled()), {{"ok", false}, {"canceled", true}}},
      {std::unexpected(Error("zenity missing")), {{"ok", false}, {"error", "zenity missing"}}},
  };
  for (const auto& c : cases) {
    // Only the picker is set, as this handler needs nothing else from the dependencies.
    NetdiskDownloadDeps d;
    d.pickDirectory = [&](const Context&, const std::string& title) -> Result<std::string> {
      EXPECT_EQ(title, "选择保存位置");
      return c.pick;
    };
    NetdiskDownloads p(std::move(d));
    http::Request r;
    r.method = "POST";
    auto rep = p.handlePickDownloadDir(r);
    // The status is 200 in all three cases, so a client has to look at ok. A cancelled choice is
    // marked with "canceled", spelled with one l here, and carries no error text.
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(bodyOf(rep), c.want);
  }
}

}  // namespace
}  // namespace ravik::transfers
