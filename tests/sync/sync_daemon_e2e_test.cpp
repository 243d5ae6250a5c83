// The real daemon keeps a backend session's folder in step on its own, and a
// daemon killed in the middle of a pass loses nothing: the state file stays
// whole and the next start sends what was not sent.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "common/files.hpp"
#include "fake_backend.hpp"
#include "sync/store.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;
using test::BackendFault;
using test::DaemonProcess;
using test::FakeBackend;
using test::TempDir;
using test::TestWsClient;
using test::waitFor;

struct Home {
  TempDir root;
  std::string home = root / "home";
  std::string data = root / "data";
  std::string src = root / "docs";
  Home() {
    makeDirs(home);
    makeDirs(root / "run", 0700);
    makeDirs(data);
    makeDirs(src);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home},
            {"XDG_RUNTIME_DIR", root / "run"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"PATH", "/usr/bin:/bin"},
            {"RAVIK_DAEMON_PORT", ""},
            {"RAVIK_DAEMON_ADDR", ""},
            {"RAVIK_DAEMON_DATA", ""},
            {"VELMORA_API_BASE", ""},
            {"VELMORA_WEB_URL", ""},
            {"RAVIK_DAEMON_CHUNK_SIZE", "4096"}};
  }
  std::vector<std::string> args() const {
    return {"-port", std::to_string(test::freePort()), "-data", data, "-open-login=false"};
  }
  // A backend session for the folder, as an earlier run left it.
  void seed(const std::string& api) {
    auto store = Store::open(data + "/sessions.json");
    ASSERT_TRUE(store) << store.error().message();
    SessionData d;
    d.ID = "3f2b8a9e-0000-4000-8000-000000000001";
    d.Name = "docs";
    d.SourcePath = src;
    d.TargetFolderID = 7;
    d.TargetFolderLabel = "Docs";
    d.IntervalMinutes = 5;
    d.MaxVersions = 3;
    d.APIBase = api;
    d.Token = "sess-token";
    d.TargetRelativePath = "Team";
    d.CreatedAt = std::chrono::system_clock::now();
    ASSERT_TRUE((*store)->Upsert(std::make_shared<SessionRecord>(std::move(d))));
  }
};

std::string content(int i) { return std::string(3000 + i, static_cast<char>('a' + i % 26)); }

TEST(SyncDaemon, KilledInTheMiddleOfAPassLosesNothing) {
  Home h;
  FakeBackend backend;
  const int n = 40;
  for (int i = 0; i < n; ++i) test::writeTextFile(h.src + "/f" + std::to_string(i) + ".txt", content(i));
  h.seed(backend.url());
  // Slow parts, so the kill lands inside the start pass.
  backend.failNext(1000, BackendFault::delayed(40ms), "PUT", "/api/files/");

  auto sent = [&] {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (backend.contentOf(7, "Team/docs/f" + std::to_string(i) + ".txt") == content(i)) ++k;
    return k;
  };
  {
    DaemonProcess first(h.args(), h.env());
    ASSERT_TRUE(waitFor([&] { return sent() >= 5; }, 30s)) << first.stderrText();
    first.signal(SIGKILL);
    first.wait();
  }
  int before = sent();
  EXPECT_LT(before, n) << "the pass ended before the kill; slow the parts further";
  auto reopened = Store::open(h.data + "/sessions.json");
  ASSERT_TRUE(reopened) << "state file broken: " << reopened.error().message();
  ASSERT_EQ((*reopened)->All().size(), 1u);

  backend.clearFaults();
  DaemonProcess second(h.args(), h.env());
  ASSERT_TRUE(waitFor([&] { return sent() == n; }, 60s)) << second.stderrText();
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = Store::open(h.data + "/sessions.json");
        if (!s || (*s)->All().empty()) return false;
        auto d = (*s)->All()[0]->copy();
        return d.LastSyncOK && d.Snapshot.size() == static_cast<std::size_t>(n);
      },
      30s));

  // A change made while it runs reaches the backend without any request.
  test::writeTextFile(h.src + "/late.txt", "late");
  EXPECT_TRUE(waitFor([&] { return backend.contentOf(7, "Team/docs/late.txt") == std::optional<std::string>("late"); },
                      30s))
      << second.stderrText();
  second.signal(SIGTERM);
  EXPECT_TRUE(second.wait(20s));
}

// A pass that finds nothing to do leaves "sessions.json" alone, so a daemon
// killed after it loses that pass's time and nothing else; a daemon that is
// shut down writes the time on its way out.
TEST(SyncDaemon, AKillAfterANoChangePassLosesOnlyItsTime) {
  Home h;
  FakeBackend backend;
  const int n = 12;
  for (int i = 0; i < n; ++i) test::writeTextFile(h.src + "/f" + std::to_string(i) + ".txt", content(i));
  h.seed(backend.url());
  const std::string id = "3f2b8a9e-0000-4000-8000-000000000001";
  const std::string state = h.data + "/sessions.json";
  auto stored = [&] { return json::parse(test::readTextFile(state))["sessions"][0]; };
  auto inode = [&] {
    struct stat sb {};
    EXPECT_EQ(::stat(state.c_str(), &sb), 0);
    return sb.st_ino;
  };
  // A manual pass through "/ws": its "sessionUpdate" and its "syncResult".
  auto syncNow = [&](int port, json& update, json& result) {
    std::unique_ptr<TestWsClient> ws;
    ASSERT_TRUE(waitFor([&] { return (ws = TestWsClient::connect(port)) != nullptr; }, 10s));
    ASSERT_TRUE(ws->send(json{{"id", "n1"}, {"type", "syncNow"}, {"payload", {{"id", id}}}}.dump()));
    auto r = ws->readUntil([&](const json& j) {
      if (j.value("type", "") == "sessionUpdate") update = j;
      return j.value("type", "") == "syncResult" && j.value("reason", "") == "手动";
    }, 30s);
    ASSERT_TRUE(r);
    result = *r;
  };

  std::string firstSync;
  {
    const int port = test::freePort();
    DaemonProcess first({"-port", std::to_string(port), "-data", h.data, "-open-login=false"}, h.env());
    ASSERT_TRUE(waitFor([&] {
      auto s = Store::open(state);
      if (!s || (*s)->All().empty()) return false;
      auto d = (*s)->All()[0]->copy();
      return d.LastSyncOK && d.Snapshot.size() == static_cast<std::size_t>(n);
    }, 30s)) << first.stderrText();
    firstSync = stored()["lastSyncAt"];
    const auto before = inode();

    json update, result;
    syncNow(port, update, result);
    EXPECT_FALSE(result.contains("results")) << result;
    ASSERT_TRUE(update.is_object());
    EXPECT_NE(update["session"]["lastSyncAt"], firstSync) << "the update shows the pass at once";
    EXPECT_EQ(update["session"]["sourceFileCount"], n);
    EXPECT_EQ(inode(), before) << "a pass that changed nothing rewrote the state file";
    first.signal(SIGKILL);
    first.wait();
  }
  auto after = stored();
  EXPECT_EQ(after["lastSyncAt"], firstSync);
  ASSERT_EQ(after["snapshot"].size(), static_cast<std::size_t>(n));
  for (const auto& [key, entry] : after["snapshot"].items()) EXPECT_EQ(entry["hash"].get<std::string>().size(), 64u) << key;

  {
    const int port = test::freePort();
    DaemonProcess second({"-port", std::to_string(port), "-data", h.data, "-open-login=false"}, h.env());
    json update, result;
    syncNow(port, update, result);
    EXPECT_FALSE(result.contains("results")) << "nothing is sent again: " << result;
    second.signal(SIGTERM);
    EXPECT_TRUE(second.wait(20s));
  }
  EXPECT_NE(stored()["lastSyncAt"], firstSync) << "the time is written at shut-down";
  EXPECT_EQ(stored()["snapshot"].size(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace ravik::sync
