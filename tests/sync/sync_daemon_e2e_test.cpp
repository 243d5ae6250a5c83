// The real daemon keeps a backend session's folder in step on its own, and a
// daemon killed in the middle of a pass loses nothing: the state file stays
// whole and the next start sends what was not sent.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "daemon_home.hpp"
#include "fake_backend.hpp"
#include "sync/store.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;
using test::BackendFault;
using test::FakeBackend;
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
  backend.failNext(1000, BackendFault::delayed(40ms), "PUT", "/api/files/");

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

}  // namespace
}  // namespace ravik::sync
