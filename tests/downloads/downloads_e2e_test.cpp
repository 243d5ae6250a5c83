// The real daemon runs download tasks from WebSocket commands, and a daemon
// killed in the middle of one leaves no partial file under a final name.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "common/files.hpp"
#include "config/config_store.hpp"
#include "fake_backend.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace ravik::transfers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeBackend;
using test::TempDir;

// Holds what outlasts a single process: the directories, the port and the saved login. start() may
// be called again after a kill, and each call launches a process on the same port and data
// directory, so a second run meets what the first one left on disk.
struct Daemon {
  TempDir root;
  std::string home = root / "home";
  std::string data = root / "data";
  std::string target = root / "target";
  int port = test::freePort();

  explicit Daemon(const std::string& api) {
    makeDirs(home);
    makeDirs(root / "run", 0700);
    makeDirs(data);
    // The config store below is written by this process, not by the daemon, so XDG_CONFIG_HOME has
    // to hold the value that start() later passes on. Both overrides end with the constructor.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", home + "/.config");
    test::ScopedEnv envApi("VELMORA_API_BASE", std::nullopt);
    ConfigStore cfg(data);
    EXPECT_TRUE(cfg.SetAuth(api, "jwt-e2e"));
  }
  std::unique_ptr<test::DaemonProcess> start() {
    return std::make_unique<test::DaemonProcess>(
        std::vector<std::string>{"-port", std::to_string(port), "-data", data, "-open-login=false"},
        std::map<std::string, std::string>{{"HOME", home},
                                           {"XDG_RUNTIME_DIR", root / "run"},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"RAVIK_DAEMON_PORT", ""},
                                           {"RAVIK_DAEMON_ADDR", ""},
                                           {"RAVIK_DAEMON_DATA", ""},
                                           {"VELMORA_API_BASE", ""},
                                           {"VELMORA_WEB_URL", ""}});
  }
  // A process that was just started may not be listening yet, so this retries for up to 15
  // seconds. It returns null when the time runs out, which is why callers check the result before
  // use.
  std::unique_ptr<test::TestWsClient> connect() {
    std::unique_ptr<test::TestWsClient> ws;
    test::waitFor([&] { return (ws = test::TestWsClient::connect(port)) != nullptr; }, 15s);
    return ws;
  }
};

// Length and letter both depend on i, so a short or swapped file cannot pass: content(3) is 5003
// times 'd'.
std::string content(int i) { return std::string(5000 + i, static_cast<char>('a' + i)); }

nlohmann::json filesPayload(const std::string& target, int n) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) files.push_back({{"fileId", i}, {"relativePath", "f" + std::to_string(i) + ".txt"}});
  return {{"targetDir", target}, {"rootName", "Pack"}, {"files", files}};
}

TEST(DownloadsDaemon, CommandsRunATaskAndAKillLeavesNoPartialFile) {
  FakeBackend backend;
  backend.requireJWT("jwt-e2e");
  const int n = 5;
  backend.withState([&](FakeBackend::State& s) {
    for (int i = 1; i <= n; ++i) {
      s.files[i].id = i;
      // A version ID is the file ID times 100, so file 3 is fetched from /api/files/versions/300,
      // the path the first fault names.
      s.files[i].versions.push_back({i * 100, content(i), "", "form"});
    }
  });
  Daemon d(backend.url());
  std::string pack = d.target + "/Pack";

  // First run: killed while the third file is on its way.
  backend.failNext(1, test::BackendFault::delayed(60s), "GET", "/api/files/versions/300");
  {
    auto proc = d.start();
    auto ws = d.connect();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(nlohmann::json{{"id", "1"}, {"type", "downloadFiles"}, {"payload", filesPayload(d.target, n)}}.dump()));
    auto reply = ws->reply("1");
    ASSERT_TRUE(reply);
    ASSERT_TRUE((*reply)["ok"].get<bool>()) << reply->dump();
    // The answer to this request is held for 60 seconds, so a kill sent as soon as the backend has
    // seen it lands before f3.txt can be complete.
    ASSERT_TRUE(test::waitFor([&] { return !backend.callsTo("GET", "/api/files/versions/300").empty(); }, 20s));
    // SIGKILL cannot be handled, so the daemon gets no chance to tidy up. Waiting for the exit
    // makes sure nothing still writes to the folder when it is read below.
    proc->signal(SIGKILL);
    proc->wait();
  }
  for (const auto& e : fs::directory_iterator(pack)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".part")) continue;
    // The names run from f1.txt to f5.txt, so the second character is the file number. This works
    // for single digits only.
    int i = name[1] - '0';
    EXPECT_EQ(test::readTextFile(e.path().string()), content(i)) << name;
  }
  EXPECT_EQ(test::readTextFile(pack + "/f2.txt"), content(2));
  EXPECT_FALSE(fs::exists(pack + "/f3.txt"));

  // Second run: the whole task, with its events and a pause in the middle.
  auto proc = d.start();
  auto ws = d.connect();
  ASSERT_TRUE(ws);
  auto snap = ws->readUntil([](const nlohmann::json& m) { return m.value("type", "") == "downloadTaskSnapshot"; });
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["tasks"], nlohmann::json::array());
  backend.failNext(1, test::BackendFault::delayed(60s), "GET", "/api/files/versions/200");
  ASSERT_TRUE(ws->send(nlohmann::json{{"id", "2"}, {"type", "downloadFiles"}, {"payload", filesPayload(d.target, n)}}.dump()));
  auto reply = ws->reply("2");
  ASSERT_TRUE(reply && (*reply)["ok"].get<bool>());
  std::string taskId = (*reply)["payload"]["taskId"];
  // The backend lives through both runs and the first run already asked for version 200 once, so
  // the second call is the one from this run.
  ASSERT_TRUE(test::waitFor([&] { return backend.callsTo("GET", "/api/files/versions/200").size() == 2; }, 20s));
  ASSERT_TRUE(ws->send(nlohmann::json{{"id", "3"}, {"type", "pauseDownload"}, {"payload", {{"taskId", taskId}}}}.dump()));
  ASSERT_TRUE(ws->readUntil([](const nlohmann::json& m) { return m.value("status", "") == "paused"; }));
  ASSERT_TRUE(ws->send(nlohmann::json{{"id", "4"}, {"type", "resumeDownload"}, {"payload", {{"taskId", taskId}}}}.dump()));
  auto fin = ws->readUntil([&](const nlohmann::json& m) {
    return m.value("type", "") == "downloadTaskUpdate" && m.value("taskId", "") == taskId &&
           m.value("status", "") == "success";
  }, 30s);
  ASSERT_TRUE(fin);
  // f2.txt is already there from the first run, yet all five files count as written and the folder
  // stays Pack, with no number added to its name.
  EXPECT_EQ((*fin)["written"], n);
  EXPECT_EQ((*fin)["path"], pack);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(test::readTextFile(pack + "/f" + std::to_string(i) + ".txt"), content(i));
  ASSERT_TRUE(ws->send(nlohmann::json{{"id", "5"}, {"type", "cancelDownload"}, {"payload", {{"taskId", taskId}}}}.dump()));
  // A task that has ended can no longer be cancelled, so the reply carries an error.
  auto gone = ws->reply("5");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["error"], "下载任务不存在或已结束");
}

}  // namespace
}  // namespace ravik::transfers
