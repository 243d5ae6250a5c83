// The settings endpoints through the real executable: a private home with a
// fake folder picker in front of the real one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "platform/sysinfo.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

class SettingsDaemon : public ::testing::Test {
 protected:
  // The path members below are derived from this one, so it has to stay first.
  TempDir root;
  std::string home = root / "home";
  std::string bin = root / "bin";
  std::string dataDir = root / "data";
  int port = freePort();
  std::unique_ptr<DaemonProcess> daemon;

  void SetUp() override {
    makeDirs(home);
    makeDirs(bin);
    // The XDG rules require a runtime folder that only its owner can access.
    makeDirs(root / "run", 0700);
    // The picker prints whatever picked.txt holds; exit status 1 when it is absent.
    fakeProgram("zenity", "[ -f '" + (root / "picked.txt") + "' ] || exit 1\ncat '" + (root / "picked.txt") + "'");
    // These do nothing and succeed, so a test run opens no browser and shows no notice on the
    // desktop it runs on.
    for (std::string prog : {"xdg-open", "notify-send"}) fakeProgram(prog, "exit 0");
    // The blank values keep settings from the shell that runs the tests out of the daemon; port
    // and data folder are given as arguments instead.
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-port", std::to_string(port), "-open-login=false", "-data", dataDir},
        std::map<std::string, std::string>{{"HOME", home},
                                           {"XDG_RUNTIME_DIR", root / "run"},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"DISPLAY", ":99"},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                                           {"RAVIK_DAEMON_PORT", ""},
                                           {"RAVIK_DAEMON_ADDR", ""},
                                           {"RAVIK_DAEMON_DATA", ""}});
    // Until the port answers, send() returns status 0 and the loop tries again. ASSERT in SetUp
    // also keeps the test body from running against a daemon that never came up.
    ASSERT_TRUE(waitFor([&] { return send("GET", "/health").status == 200; }, 15s)) << daemon->stderrText();
  }
  // Every test thus also checks the shutdown: after SIGTERM the process has 15 seconds to exit
  // with status 0. The pointer is null if SetUp stopped before creating the process.
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0);
  }

  void fakeProgram(const std::string& name, const std::string& body) {
    writeTextFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin + "/" + name).c_str(), 0755);
  }

  struct Answer {
    int status = 0;
    std::string body;
    // A body that is not JSON becomes a null value instead of an exception, so a comparison on it
    // simply fails.
    json value() const { return parseJSON(body).value_or(json()); }
  };
  Answer send(const std::string& method, const std::string& path, const std::string& body = {}) {
    HttpClient c;
    HttpRequest req{.method = method, .url = "http://127.0.0.1:" + std::to_string(port) + path, .timeout = 10s};
    req.body = body;
    auto r = c.send(Context::background(), req);
    // A failed connection or timeout leaves status at 0, which no HTTP answer uses.
    if (!r) return {};
    return {r->status, r->body};
  }
  std::string configFile() { return readTextFile(dataDir + "/config.json"); }
};

}  // namespace

TEST_F(SettingsDaemon, ReadsAndChangesSettings) {
  json s = send("GET", "/api/settings").value();
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["arch"], platform::archName());
  EXPECT_EQ(s["hostname"], platform::hostName());
  EXPECT_EQ(s["version"], "0.8.0");
  EXPECT_EQ(s["updateAvailable"], false);
  EXPECT_EQ(s["localSessions"], 0);
  EXPECT_EQ(s["autostart"]["enabled"], false);

  // 9 lies above the upper limit for versions and is stored as 5, while 4 tasks are within range
  // and kept. The same values must show in the answer and in config.json.
  Answer a = send("POST", "/api/settings", R"({"maxVersions": 9, "maxConcurrentTasks": 4, "autostart": true})");
  ASSERT_EQ(a.status, 200);
  s = a.value();
  EXPECT_EQ(s["ok"], true) << a.body;
  EXPECT_EQ(s["maxVersions"], 5);
  EXPECT_EQ(s["maxConcurrentTasks"], 4);
  EXPECT_EQ(s["autostart"]["enabled"], true);
  json file = *parseJSON(configFile());
  EXPECT_EQ(file["maxVersions"], 5);
  EXPECT_EQ(file["maxConcurrentTasks"], 4);
  EXPECT_TRUE(isRegularFile(home + "/.config/autostart/VelmoraDaemonPersonal.desktop"));

  // A body that cannot be decoded leaves the file alone.
  const std::string before = configFile();
  // In turn: no body, a string where a number belongs, a number too large for a double, and an
  // array in place of an object. All are answered with status 200, and the failure shows only in
  // "ok" and "error".
  for (std::string bad : {"", "{\"maxVersions\": \"9\"}", "{\"maxVersions\": 1e400}", "[]"}) {
    a = send("POST", "/api/settings", bad);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.value()["ok"], false) << bad;
    EXPECT_TRUE(a.value().value("error", "").starts_with("参数无效：")) << a.body;
  }
  // Compared byte for byte, so even rewriting the file with the same settings in another form
  // would be noticed.
  EXPECT_EQ(configFile(), before);

  // A cache folder that is a file is refused; a new one is created.
  writeTextFile(root / "afile", "x");
  a = send("POST", "/api/settings", json{{"cacheDir", root / "afile"}}.dump());
  EXPECT_EQ(a.value()["ok"], false);
  EXPECT_TRUE(a.value().value("error", "").starts_with("无法创建缓存目录：")) << a.body;
  a = send("POST", "/api/settings", json{{"cacheDir", root / "cache/x"}}.dump());
  EXPECT_EQ(a.value()["cacheDir"], root / "cache/x");
  EXPECT_TRUE(isDir(root / "cache/x"));
  EXPECT_EQ((*parseJSON(configFile()))["cacheDir"], root / "cache/x");

  // A wrong method gets a 405 with no body at all, unlike the JSON errors above. The picker route
  // refuses GET.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/settings"}, {"DELETE", "/api/settings"}, {"GET", "/api/settings/pick-cache-dir"}}) {
    a = send(method, path);
    EXPECT_EQ(a.status, 405) << method << " " << path;
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(SettingsDaemon, LocalSessionsCountsOpenWebSockets) {
  {
    auto ws1 = TestWsClient::connect(port);
    auto ws2 = TestWsClient::connect(port);
    ASSERT_TRUE(ws1 && ws2);
    ASSERT_TRUE(ws1->read() && ws2->read());  // greetings: both are subscribed
    // The count is polled because the daemon handles connects and disconnects on its own time.
    EXPECT_TRUE(waitFor([&] { return send("GET", "/api/settings").value()["localSessions"] == 2; }));
    ws1->closeNormally();
    EXPECT_TRUE(waitFor([&] { return send("GET", "/api/settings").value()["localSessions"] == 1; }));
  }
  // ws2 was never closed explicitly; it ends with the scope, and the daemon has to notice that
  // too.
  EXPECT_TRUE(waitFor([&] { return send("GET", "/api/settings").value()["localSessions"] == 0; }));
}

TEST_F(SettingsDaemon, PickCacheDir) {
  // picked.txt does not exist yet, so the fake picker exits with 1. Cancelling is not an error:
  // "ok" stays true and "canceled" is added.
  json s = send("POST", "/api/settings/pick-cache-dir").value();
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["canceled"], true);
  const std::string old = s["cacheDir"];

  writeTextFile(root / "afile", "x");
  // Picker output ends in a newline. It must be cut off before the path is used, or the stored
  // folder would not equal the expected one further down.
  writeTextFile(root / "picked.txt", (root / "afile") + "\n");
  s = send("POST", "/api/settings/pick-cache-dir").value();
  EXPECT_EQ(s["ok"], false);
  EXPECT_TRUE(s.value("error", "").starts_with("无法创建缓存目录：")) << s.dump();
  // A failed choice still reports the folder in force, which is the earlier one.
  EXPECT_EQ(s["cacheDir"], old);

  writeTextFile(root / "picked.txt", (root / "chosen/cache") + "\n");
  s = send("POST", "/api/settings/pick-cache-dir").value();
  EXPECT_EQ(s["ok"], true) << s.dump();
  // The key is left out, not set to false, when a folder was chosen.
  EXPECT_FALSE(s.contains("canceled"));
  EXPECT_EQ(s["cacheDir"], root / "chosen/cache");
  EXPECT_TRUE(isDir(root / "chosen/cache"));
  EXPECT_EQ((*parseJSON(configFile()))["cacheDir"], root / "chosen/cache");
}
