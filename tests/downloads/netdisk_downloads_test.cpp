#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "baidupan/client.hpp"
#include "common/http_client.hpp"
#include "events/hub.hpp"
#include "fake_netdisk.hpp"
#include "platform/picker.hpp"
#include "test_util.hpp"
#include "transfers/downloads_netdisk.hpp"

namespace ravik::transfers {
namespace {

namespace fs = std::filesystem;
using test::FakeNetdisk;
using test::TempDir;

FakeNetdisk& platformFake() {
  static FakeNetdisk* fake = [] {
    auto* f = new FakeNetdisk();
    for (const char* var : {"VELMORA_BAIDU_API_BASE", "VELMORA_BAIDU_PCS_BASE", "VELMORA_BAIDU_OAUTH_BASE"})
      ::setenv(var, f->url().c_str(), 1);
    return f;
  }();
  return *fake;
}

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
  FakeNetdisk& fake = platformFake();
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> opened;
  bool bound = true;
  std::unique_ptr<NetdiskDownloads> nd;
  HttpClient http;
  std::vector<Envelope> events;
  DownloadManager tasks{[this](const Envelope& e) {
                          std::lock_guard g(mu);
                          events.push_back(e);
                        },
                        nullptr, http};

  void SetUp() override {
    fake.reset();
    NetdiskDownloadDeps d;
    d.tasks = &tasks;
    d.source.baiduClient = [this](const Context&) -> Result<baidupan::Client> {
      if (!bound) return std::unexpected(Error("尚未连接百度网盘"));
      return baidupan::New("token-1");
    };
    d.dataDir = dir.path();
    d.openFile = [this](const std::string& p) -> Status {
      std::lock_guard g(mu);
      opened.push_back(p);
      return {};
    };
    nd = std::make_unique<NetdiskDownloads>(std::move(d));
  }
  http::Request get(const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.target = "/api/baidu/download?" + query;
    r.path = "/api/baidu/download";
    r.rawQuery = query;
    return r;
  }
  http::Request post(const json& body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/baidu/open-local";
    r.body = body.dump();
    return r;
  }
  static json bodyOf(const http::Reply& r) { return json::parse(r.body); }
};

TEST_F(NetdiskDownloadsTest, StreamsTheFileWithItsNameAndLength) {
  std::string content(300000, 'x');
  auto id = fake.addFile("/docs/报告 1.pdf", content);
  auto req = get("fsId=" + std::to_string(id));
  auto rep = nd->handleDownload(req);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header("Content-Type"), "application/pdf");
  EXPECT_EQ(rep.header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  ASSERT_TRUE(rep.contentLength);
  EXPECT_EQ(*rep.contentLength, content.size());
  ASSERT_TRUE(rep.stream);
  EXPECT_EQ(readAll(*rep.stream), content);
}

TEST_F(NetdiskDownloadsTest, DownloadErrors) {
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
    if (!c.bound) {
      EXPECT_EQ(bodyOf(rep)["code"], "unbound");
    }
  }
}

TEST_F(NetdiskDownloadsTest, OpenLocalCachesCompleteFilesOnly) {
  auto id = fake.addFile("/a/note.txt", "hello");
  auto req = post({{"fsId", std::to_string(id)}, {"name", "note.txt"}});
  auto first = nd->handleOpenLocal(req);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bodyOf(first)["cached"], false);
  std::string cache = dir.path() + "/preview-cache/" + std::to_string(id) + "_note.txt";
  EXPECT_EQ(test::readTextFile(cache), "hello");
  EXPECT_EQ(opened, std::vector<std::string>{cache});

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
  for (const auto& e : fs::directory_iterator(dir.path() + "/preview-cache"))
    EXPECT_EQ(e.path().filename().string(), std::to_string(id) + "_note.txt");
}

TEST_F(NetdiskDownloadsTest, OpenLocalNeverRunsAProgram) {
  for (std::string name : {"run.sh", "Setup.EXE", "app.desktop", "tool.AppImage", "../../evil.sh"}) {
    auto id = fake.addFile("/x/" + std::to_string(opened.size()) + name.substr(name.rfind('/') + 1), "#!/bin/sh\n");
    auto req = post({{"fsId", std::to_string(id)}, {"name", name}});
    auto rep = nd->handleOpenLocal(req);
    EXPECT_EQ(rep.status, 403) << name;
    std::string path = bodyOf(rep)["path"];
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir.path() + "/preview-cache")) << name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << name;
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
  slow.delay = std::chrono::milliseconds(500);
  fake.addFault(slow);
  std::vector<int> statuses(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      auto req = post({{"fsId", std::to_string(id)}, {"name", "big.txt"}});
      statuses[i] = nd->handleOpenLocal(req).status;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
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
  std::set<std::string> got = {test::readTextFile(target / "b/q_1.txt"), test::readTextFile(target / "b/q_1 (1).txt")};
  EXPECT_EQ(got, (std::set<std::string>{"colon", "question"}));
  EXPECT_FALSE(fs::exists(target / "other.txt"));
}

TEST_F(NetdiskDownloadsTest, FolderDownloadAnswers) {
  fake.addDir("/empty");
  TempDir target;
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
      EXPECT_EQ(fin.Total, 0);
      EXPECT_EQ(fin.Progress, 100);
    }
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
    NetdiskDownloadDeps d;
    d.pickDirectory = [&](const Context&, const std::string& title) -> Result<std::string> {
      EXPECT_EQ(title, "选择保存位置");
      return c.pick;
    };
    NetdiskDownloads p(std::move(d));
    http::Request r;
    r.method = "POST";
    auto rep = p.handlePickDownloadDir(r);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(bodyOf(rep), c.want);
  }
}

}  // namespace
}  // namespace ravik::transfers
