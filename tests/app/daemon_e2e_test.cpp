// The real executable, started in a private home folder with fake desktop
// programs in front of the real ones.

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "daemon_home.hpp"
#include "test_http_server.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Swaps the file name of the default daemon's path for an edition build beside it:
// "/b/ravik-daemon" with "team" gives "/b/editions/ravik-daemon-team". The default path must
// contain a slash, since everything before the last one is kept.
std::string editionBinary(const std::string& edition) {
  std::string main = daemonBinary();
  auto slash = main.find_last_of('/');
  return main.substr(0, slash) + "/editions/ravik-daemon-" + edition;
}

// A private desktop: home, runtime and config folders, and fake xdg-open and
// notify-send that record their arguments.
struct Desktop {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir root;
  std::string home = root / "home";
  std::string bin = root / "bin";
  std::string opened = root / "opened.txt";
  Desktop() {
    makeDirs(home);
    // Owner-only, as the XDG specification demands of a runtime folder.
    makeDirs(root / "run", 0700);
    for (std::string prog : {"xdg-open", "notify-send"}) {
      std::string path = bin + "/" + prog;
      writeTextFile(path, "#!/bin/sh\necho \"" + prog + " $*\" >> '" + opened + "'\n");
      ::chmod(path.c_str(), 0755);
    }
  }
  // Environment for one daemon run. Processes given the same Desktop share home and runtime
  // folder, which the single-instance test relies on. PATH must be set in the test's own
  // environment, and the fake programs' folder goes before it so that they are found first.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {{"HOME", home},
                                            {"XDG_RUNTIME_DIR", root / "run"},
                                            {"XDG_CONFIG_HOME", home + "/.config"},
                                            {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                                            {"RAVIK_DAEMON_PORT", ""},
                                            {"RAVIK_DAEMON_ADDR", ""},
                                            {"RAVIK_DAEMON_DATA", ""},
                                            {"VELMORA_API_BASE", ""},
                                            {"VELMORA_WEB_URL", ""}};
    // Applied last, so a caller's value replaces the default of the same name.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The record is written by other processes, so a test expecting an entry polls this with waitFor
  // instead of reading it once.
  std::string openedText() const { return readTextFile(opened); }
};

}  // namespace

TEST(Daemon, RunsServesAndStopsOnSignal) {
  Desktop d;
  int port = freePort();
  DaemonProcess p({"-port", std::to_string(port), "-open-login=false"}, d.env());
  // The signal is sent only after the port answers; sent earlier, it could hit a process that is
  // still starting.
  ASSERT_TRUE(waitFor([&] { return serves(port); }, 10s)) << p.stderrText();
  std::string dataDir = d.home + "/.velmora-personal";
  EXPECT_TRUE(isRegularFile(dataDir + "/config.json"));
  p.signal(SIGTERM);
  auto code = p.wait(10s);
  // An empty result means the process did not end within the ten seconds; stopping here keeps the
  // dereference below valid.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Read after the exit, so that the shutdown lines are already in the file.
  std::string log = readTextFile(dataDir + "/ravik-daemon.log");
  // The first expected line pins version and edition, so a version bump has to be made here too.
  for (std::string line : std::vector<std::string>{"[Velmora 个人版] version=0.8.0 edition=personal data=" + dataDir,
                           "[ravik-daemon] listening on http://127.0.0.1:" + std::to_string(port) + "/",
                           "[ravik-daemon] 收到退出信号", "[ravik-daemon] 正在关闭…"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Every line starts with "YYYY/MM/DD HH:MM:SS ".
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[)")));
  EXPECT_EQ(d.openedText().find("xdg-open"), std::string::npos) << "-open-login=false opens nothing";
}

// Runs without options, so the port is fixed and cannot come from freePort(). The test is skipped
// when something already answers there.
TEST(Daemon, DefaultsListenOnEditionPortAndOpenBrowser) {
  {
    HttpClient probe;
    if (probe.send(Context::background(), {.url = "http://127.0.0.1:38734/", .timeout = 200ms}))
      GTEST_SKIP() << "port 38734 is in use on this machine";
  }
  Desktop d;
  DaemonProcess p({}, d.env());
  ASSERT_TRUE(waitFor([&] { return serves(38734); }, 10s)) << p.stderrText();
  // The newline in the pattern ends the match at the final slash, so an address with anything
  // after it would fail. The browser call may come after the port starts answering, hence the
  // wait.
  EXPECT_TRUE(waitFor([&] { return d.openedText().find("xdg-open http://127.0.0.1:38734/\n") != std::string::npos; }, 10s))
      << d.openedText();
  EXPECT_TRUE(isRegularFile(d.home + "/.velmora-personal/ravik-daemon.log"));
  p.signal(SIGINT);
  // Compares an optional with 0: a process that is still running gives an empty one, which is
  // unequal, so a timeout fails here as well.
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(Daemon, WildcardAddressKeepsLoopbackLinks) {
  Desktop d;
  int port = freePort();
  DaemonProcess p({"-addr", "0.0.0.0", "-port", std::to_string(port)}, d.env());
  ASSERT_TRUE(waitFor([&] { return serves(port); }, 10s)) << p.stderrText();
  EXPECT_TRUE(waitFor([&] { return d.openedText().find("xdg-open http://127.0.0.1:" + std::to_string(port) + "/") !=
                                   std::string::npos; },
                      10s))
      << d.openedText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

// All three processes share one home. The second differs from the first in port and data folder
// and still has to give way, so neither of these sets instances apart; the team build differs in
// edition and runs alongside.
TEST(Daemon, SecondInstanceOnlyOpensBrowserAndOtherEditionRuns) {
  Desktop d;
  int port = freePort();
  DaemonProcess first({"-port", std::to_string(port), "-open-login=false"}, d.env());
  ASSERT_TRUE(waitFor([&] { return serves(port); }, 10s)) << first.stderrText();

  int port2 = freePort();
  std::string otherData = d.root / "second-data";
  DaemonProcess second({"-port", std::to_string(port2), "-data", otherData}, d.env());
  auto code = second.wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(pathExists(otherData)) << "the second instance must not create its data folder";
  // The link carries port2, the second process's own option, and not the port of the first.
  EXPECT_NE(second.stderrText().find("已有实例在运行，打开文件管理：http://127.0.0.1:" + std::to_string(port2) + "/"),
            std::string::npos)
      << second.stderrText();
  EXPECT_TRUE(waitFor([&] {
    return d.openedText().find("xdg-open http://127.0.0.1:" + std::to_string(port2) + "/") != std::string::npos;
  }));

  int port3 = freePort();
  // Started while the first instance is still up; both are stopped only at the end.
  DaemonProcess team({"-port", std::to_string(port3), "-open-login=false"}, d.env(), editionBinary("team"));
  ASSERT_TRUE(waitFor([&] { return serves(port3); }, 10s)) << team.stderrText();
  EXPECT_TRUE(isDir(d.home + "/.velmora-team"));
  HttpClient c;
  auto info = c.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port3) + "/info"});
  ASSERT_TRUE(info);
  EXPECT_EQ((*parseJSON(info->body))["edition"], "team");
  team.signal(SIGTERM);
  first.signal(SIGTERM);
  EXPECT_EQ(team.wait(10s), 0);
  EXPECT_EQ(first.wait(10s), 0);
}

// A build with no edition omits the key from /health instead of sending it empty, and keeps its
// data in ".ravik".
TEST(Daemon, BuildWithoutEditionLeavesEditionOut) {
  Desktop d;
  int port = freePort();
  DaemonProcess p({"-port", std::to_string(port), "-open-login=false"}, d.env(), editionBinary("none"));
  ASSERT_TRUE(waitFor([&] { return serves(port); }, 10s)) << p.stderrText();
  HttpClient c;
  auto info = c.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
  auto j = *parseJSON(info->body);
  EXPECT_FALSE(j.contains("edition"));
  EXPECT_EQ(j["name"], "Velmora 同步助手");
  EXPECT_TRUE(isDir(d.home + "/.ravik"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(Daemon, TakenPortIsLoggedAndEndsWithStatusZero) {
  Desktop d;
  // Holds the port for the whole test, so the daemon's listen has to fail.
  TestHttpServer busy([](const TestRequest&) { return TestResponse::text(200, "x"); });
  DaemonProcess p({"-port", std::to_string(busy.port()), "-open-login=false"}, d.env());
  auto code = p.wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::string err = p.stderrText();
  EXPECT_NE(err.find("[ravik-daemon] 服务退出：listen tcp 127.0.0.1:" + std::to_string(busy.port())), std::string::npos) << err;
  // The closing line shows that a failed listen still goes through the ordinary shutdown, which
  // fits the exit status of 0.
  EXPECT_NE(err.find("[ravik-daemon] 正在关闭…"), std::string::npos) << err;
}

TEST(Daemon, UnusableDataFolderIsFatal) {
  Desktop d;
  // A regular file stands where the parent folder should be, so creating "file/sub" fails even for
  // root, which a permission-based setup would not ensure.
  writeTextFile(d.root / "file", "x");
  DaemonProcess p({"-port", std::to_string(freePort()), "-data", d.root / "file/sub"}, d.env());
  auto code = p.wait(10s);
  ASSERT_TRUE(code);
  // Status 1, unlike the taken port above, which ends with 0.
  EXPECT_EQ(*code, 1);
  EXPECT_NE(p.stderrText().find("无法创建数据目录 " + (d.root / "file/sub") + ": "), std::string::npos) << p.stderrText();
}

TEST(Daemon, BadCommandLineAndHelp) {
  Desktop d;
  DaemonProcess bad({"-bogus"}, d.env());
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(bad.stderrText().find("Usage of ravik-daemon:"), std::string::npos);
  DaemonProcess help({"-help"}, d.env());
  EXPECT_EQ(help.wait(10s), 0);
  // One check covers both runs, since they share the home: neither an unknown flag nor the help
  // text may create the data folder.
  EXPECT_FALSE(pathExists(d.home + "/.velmora-personal"));
}

TEST(Daemon, PrepareUpgrade) {
  Desktop d;
  {
    // Nobody answers: success at once.
    DaemonProcess tool({"-prepare-upgrade", "-port", std::to_string(freePort())}, d.env());
    EXPECT_EQ(tool.wait(5s), 0);
  }
  int port = freePort();
  DaemonProcess daemon({"-port", std::to_string(port), "-open-login=false"}, d.env());
  ASSERT_TRUE(waitFor([&] { return serves(port); }, 10s));
  // Both one-shot flags: only the uninstall notice runs, so the daemon stays.
  DaemonProcess both({"-notify-uninstall", "-prepare-upgrade", "-port", std::to_string(port)}, d.env());
  EXPECT_EQ(both.wait(15s), 0);
  // Checked after the combined call has ended, so a quit request sent by it would already have
  // reached the daemon.
  EXPECT_TRUE(serves(port));
  DaemonProcess tool({"-prepare-upgrade", "-port", std::to_string(port)}, d.env());
  EXPECT_EQ(tool.wait(15s), 0) << tool.stderrText();
  // No signal is sent to the daemon in this test; it ends because of the tool's request.
  EXPECT_EQ(daemon.wait(10s), 0);
  EXPECT_NE(daemon.stderrText().find("[ravik-daemon] 收到升级前置请求：暂停全部同步任务并退出…"), std::string::npos);
}

TEST(Daemon, UninstallNoticeReachesBackend) {
  Desktop d;
  std::mutex mu;
  std::vector<TestRequest> seen;
  // Longer than the 2048 bytes of a reply that reach the log, so the cut can be checked below.
  std::string reply(5000, 'r');
  TestHttpServer backend([&](const TestRequest& r) {
    // The handler runs while the test thread is waiting for the process. The checks below read the
    // list without the lock, after the process has ended.
    std::lock_guard g(mu);
    seen.push_back(r);
    return TestResponse::text(200, reply);
  });
  std::string data = d.root / "data";
  makeDirs(data);
  // The values are chosen for the address checked below: the ID holds a space and a slash, and the
  // base ends in a slash.
  writeTextFile(data + "/config.json",
                json{{"clientId", "my id/1"}, {"apiBase", backend.url() + "/"}, {"jwt", "tok-123"}}.dump());
  DaemonProcess p({"-notify-uninstall", "-data", data}, d.env());
  ASSERT_EQ(p.wait(15s), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  // "my id/1" becomes "my%20id%2F1", so its slash does not split the path, and the base's trailing
  // slash is not doubled.
  EXPECT_EQ(seen[0].target, "/api/sync-sessions/by-client/my%20id%2F1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  std::string err = p.stderrText();
  // Exactly 2048 characters of the reply and then the newline; the next check rules out a longer
  // run.
  EXPECT_NE(err.find("[uninstall] 已通知服务端删除客户端 my id/1：" + std::string(2048, 'r') + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(std::string(2049, 'r')), std::string::npos);
  // The one-shot command reports on stderr and leaves no log file in the data folder.
  EXPECT_FALSE(pathExists(data + "/ravik-daemon.log"));

  // Same configuration without "jwt": the notice is skipped, and the status stays 0.
  writeTextFile(data + "/config.json", json{{"clientId", "abc"}, {"apiBase", backend.url()}}.dump());
  DaemonProcess noToken({"-notify-uninstall", "-data", data}, d.env());
  ASSERT_EQ(noToken.wait(15s), 0);
  EXPECT_NE(noToken.stderrText().find("[uninstall] 跳过通知服务端：尚未绑定登录凭证"), std::string::npos);

  // The spaces around the body are deliberate: the message has to show "boom" trimmed. An HTTP 500
  // is reported, but the command still ends with 0.
  TestHttpServer failing([](const TestRequest&) { return TestResponse::text(500, " boom "); });
  writeTextFile(data + "/config.json", json{{"clientId", "abc"}, {"apiBase", failing.url()}, {"jwt", "t"}}.dump());
  DaemonProcess failed({"-notify-uninstall", "-data", data}, d.env());
  ASSERT_EQ(failed.wait(15s), 0);
  EXPECT_NE(failed.stderrText().find("[uninstall] 通知服务端删除客户端失败：HTTP 500 boom"), std::string::npos)
      << failed.stderrText();
}
