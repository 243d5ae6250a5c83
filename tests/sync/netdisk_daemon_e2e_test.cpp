// The real daemon keeps a Netdisk session's folder on the fake Netdisk, and a
// daemon killed in the middle of a block upload loses nothing: after a
// restart every file is there once in its latest content, the history
// versions are the ones there should be, blocks the platform confirmed are
// not sent again and no state file is broken.

#include <gtest/gtest.h>

#include <set>

#include "baidupan/client.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "daemon_home.hpp"
#include "fake_netdisk.hpp"
#include "sync/store.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;
using test::FakeNetdisk;
using test::waitFor;
using Strings = std::vector<std::string>;

constexpr const char* kRemote = "/apps/e2e/docs";
constexpr std::int64_t kBlock = 4 << 20;

// The daemon's home, with the folder of its session, and the fake Netdisk
// standing in for every platform address.
struct Home : test::DaemonHome {
  std::string src = root / "docs";
  Home() { makeDirs(src); }
  static std::map<std::string, std::string> platform(const std::string& netdisk) {
    return {{"VELMORA_BAIDU_API_BASE", netdisk},
            {"VELMORA_BAIDU_PCS_BASE", netdisk},
            {"VELMORA_BAIDU_OAUTH_BASE", netdisk},
            {"VELMORA_BAIDU_ACCESS_TOKEN", "tok-e2e"}};
  }
};

std::string fileText(int i, const char* gen) { return fmt::format("{} content of f{}\n", gen, i); }

// Several blocks of varied bytes (a run of one byte would hash alike).
std::string bigText(char seed) {
  std::string s(4 * kBlock + 1000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 131 % 251);
  return s;
}

TEST(NetdiskSyncDaemon, KilledInTheMiddleOfABlockUploadLosesNothing) {
  Home h;
  FakeNetdisk fake;
  const int n = 6;
  const std::string bigOld = bigText('a'), bigNew = bigText('k');

  // An earlier run synced f0..f5 and big.bin: the Netdisk holds those copies
  // (and one older version of each f), the snapshot knows them. Since then
  // every file changed, and z0..z2 are new.
  SnapshotTable snap;
  for (int i = 0; i < n; ++i) {
    std::string name = "f" + std::to_string(i);
    fake.addFile(fmt::format("{}/{} (v1).txt", kRemote, name), fileText(i, "oldest"));
    fake.addFile(fmt::format("{}/{}.txt", kRemote, name), fileText(i, "old"));
    // Same size, other time and content: found by its hash.
    snap.set(name + ".txt", FileSnap{static_cast<std::int64_t>(fileText(i, "old").size()), 1000,
                                     Sha256Sum(sha256Hex(fileText(i, "old")))});
    test::writeTextFile(h.src + "/" + name + ".txt", fileText(i, "new"));
  }
  fake.addFile(std::string(kRemote) + "/m_big.bin", bigOld);
  snap.set("m_big.bin", FileSnap{static_cast<std::int64_t>(bigOld.size()), 1000, Sha256Sum(sha256Hex(bigOld))});
  test::writeTextFile(h.src + "/m_big.bin", bigNew);
  for (int i = 0; i < 3; ++i) test::writeTextFile(h.src + "/z" + std::to_string(i) + ".txt", "z" + std::to_string(i));
  {
    auto store = Store::open(h.data + "/sessions.json");
    ASSERT_TRUE(store) << store.error().message();
    SessionData d;
    d.ID = "3f2b8a9e-0000-4000-8000-00000000000a";
    d.Name = "docs";
    d.SourcePath = h.src;
    d.TargetAbsolutePath = "/apps/e2e";
    d.IntervalMinutes = 5;
    d.MaxVersions = 3;
    d.CreatedAt = std::chrono::system_clock::now();
    d.Snapshot = snap;
    ASSERT_TRUE((*store)->Upsert(std::make_shared<SessionRecord>(std::move(d))));
  }

  // Slow blocks, so the kill lands inside the big file.
  FakeNetdisk::Fault slow;
  slow.api = "upload";
  slow.times = -1;
  slow.delay = 250ms;
  fake.addFault(slow);
  const std::string bigPath = std::string(kRemote) + "/m_big.bin";
  auto bigBlocks = [&] {
    std::set<int> out;
    for (const auto& r : fake.requests("upload"))
      if (r.param("path") == bigPath) out.insert(std::stoi(r.param("partseq")));
    return out;
  };
  {
    test::TestDaemon first(h, Home::platform(fake.url()));
    ASSERT_TRUE(waitFor([&] { return bigBlocks().size() >= 3; }, 60s)) << first.log();
    first.kill();
  }

  // Both state files are whole; the resume file names the confirmed blocks.
  auto reopened = Store::open(h.data + "/sessions.json");
  ASSERT_TRUE(reopened) << "state file broken: " << reopened.error().message();
  auto resume = parseJSON(test::readTextFile(h.data + "/baidu-uploads.json"));
  ASSERT_TRUE(resume && resume->contains("records")) << "resume file broken";
  std::set<int> confirmed;
  for (const auto& r : (*resume)["records"])
    if (r.value("remotePath", "") == bigPath)
      for (const auto& d : r["done"]) confirmed.insert(d.get<int>());
  ASSERT_GE(confirmed.size(), 1u);

  fake.clearFaults();
  fake.clearRequests();
  test::TestDaemon second(h, Home::platform(fake.url()));
  ASSERT_TRUE(waitFor([&] { return fake.content(bigPath) == bigNew; }, 60s)) << second.log();
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = Store::open(h.data + "/sessions.json");
        if (!s || (*s)->All().empty()) return false;
        auto d = (*s)->All()[0]->copy();
        return d.LastSyncOK && d.Snapshot.size() == static_cast<std::size_t>(n + 4) &&
               d.Snapshot.at("m_big.bin").Hash == Sha256Sum(sha256Hex(bigNew));
      },
      30s))
      << second.log();

  for (int b : bigBlocks()) EXPECT_FALSE(confirmed.count(b)) << "block " << b << " was confirmed before the kill";

  Strings expect{"m_big (v1).bin", "m_big.bin", "z0.txt", "z1.txt", "z2.txt"};
  for (int i = 0; i < n; ++i)
    for (const char* suffix : {" (v1).txt", " (v2).txt", ".txt"}) expect.push_back("f" + std::to_string(i) + suffix);
  std::sort(expect.begin(), expect.end());
  baidupan::Client lister;
  lister.AccessToken = "tok-e2e";
  lister.FileAPI = fake.url() + "/rest/2.0/xpan/file";
  auto list = lister.List(Context::background(), kRemote);
  ASSERT_TRUE(list) << list.error().message();
  Strings found;
  for (const auto& e : *list) found.push_back(e.Name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expect);
  for (int i = 0; i < n; ++i) {
    std::string base = fmt::format("{}/f{}", kRemote, i);
    EXPECT_EQ(fake.content(base + ".txt"), fileText(i, "new"));
    EXPECT_EQ(fake.content(base + " (v2).txt"), fileText(i, "old"));
    EXPECT_EQ(fake.content(base + " (v1).txt"), fileText(i, "oldest"));
    EXPECT_FALSE(fake.stat(base + " (v3).txt")) << "a version made twice";
  }
  EXPECT_EQ(fake.content(std::string(kRemote) + "/m_big (v1).bin"), bigOld);
  EXPECT_FALSE(fake.stat(std::string(kRemote) + "/m_big (v2).bin"));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fake.content(fmt::format("{}/z{}.txt", kRemote, i)), "z" + std::to_string(i));
  EXPECT_TRUE(second.stop());
}

}  // namespace
}  // namespace ravik::sync
