// The real daemon keeps a backend session's folder in step on its own, and a
// daemon killed in the middle of a pass loses nothing: the state file stays
// whole and the next start sends what was not sent.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "daemon_home.hpp"
#include "fake_backend.hpp"
#include "sync/store.hpp"
#include "ws_client.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;
using test::BackendFault;
using test::FakeBackend;
using test::TestWsClient;
using test::waitFor;

// The daemon's home, with the folder of its session.
struct Home : test::DaemonHome {
  std::string src = root / "docs";
  Home() { makeDirs(src); }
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

// Small parts, so that a pass sends many.
const std::map<std::string, std::string> kSmallParts = {{"RAVIK_DAEMON_CHUNK_SIZE", "4096"}};

std::string content(int i) { return std::string(3000 + i, static_cast<char>('a' + i % 26)); }

TEST(SyncDaemon, KilledInTheMiddleOfAPassLosesNothing) {
  Home h;
  FakeBackend backend;
  const int n = 40;
  for (int i = 0; i < n; ++i) test::writeTextFile(h.src + "/f" + std::to_string(i) + ".txt", content(i));
  h.seed(backend.url());
  // Slow parts, so the kill lands inside the start pass.
  backend.failNext(1000, BackendFault::delayed(100ms), "PUT", "/api/files/");

  auto sent = [&] {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (backend.contentOf(7, "Team/docs/f" + std::to_string(i) + ".txt") == content(i)) ++k;
    return k;
  };
  {
    test::TestDaemon first(h, kSmallParts);
    ASSERT_TRUE(waitFor([&] { return sent() >= 5; }, 30s)) << first.log();
    first.kill();
  }
  int before = sent();
  EXPECT_LT(before, n) << "the pass ended before the kill; slow the parts further";
  auto reopened = Store::open(h.data + "/sessions.json");
  ASSERT_TRUE(reopened) << "state file broken: " << reopened.error().message();
  ASSERT_EQ((*reopened)->All().size(), 1u);

  backend.clearFaults();
  test::TestDaemon second(h, kSmallParts);
  ASSERT_TRUE(waitFor([&] { return sent() == n; }, 60s)) << second.log();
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
      << second.log();
  EXPECT_TRUE(second.stop());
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
  auto syncNow = [&](test::TestDaemon& d, json& update, json& result) {
    ASSERT_TRUE(d.ready()) << d.log();
    auto ws = TestWsClient::connect(d.port());
    ASSERT_TRUE(ws);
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
    test::TestDaemon first(h);
    ASSERT_TRUE(waitFor([&] {
      auto s = Store::open(state);
      if (!s || (*s)->All().empty()) return false;
      auto d = (*s)->All()[0]->copy();
      return d.LastSyncOK && d.Snapshot.size() == static_cast<std::size_t>(n);
    }, 30s)) << first.log();
    firstSync = stored()["lastSyncAt"];
    const auto before = inode();

    json update, result;
    syncNow(first, update, result);
    EXPECT_FALSE(result.contains("results")) << result;
    ASSERT_TRUE(update.is_object());
    EXPECT_NE(update["session"]["lastSyncAt"], firstSync) << "the update shows the pass at once";
    EXPECT_EQ(update["session"]["sourceFileCount"], n);
    EXPECT_EQ(inode(), before) << "a pass that changed nothing rewrote the state file";
    first.kill();
  }
  auto after = stored();
  EXPECT_EQ(after["lastSyncAt"], firstSync);
  ASSERT_EQ(after["snapshot"].size(), static_cast<std::size_t>(n));
  for (const auto& [key, entry] : after["snapshot"].items()) EXPECT_EQ(entry["hash"].get<std::string>().size(), 64u) << key;

  {
    test::TestDaemon second(h);
    json update, result;
    syncNow(second, update, result);
    EXPECT_FALSE(result.contains("results")) << "nothing is sent again: " << result;
    EXPECT_EQ(second.stop(), std::optional<int>(0));
  }
  EXPECT_NE(stored()["lastSyncAt"], firstSync) << "the time is written at shut-down";
  EXPECT_EQ(stored()["snapshot"].size(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace ravik::sync
