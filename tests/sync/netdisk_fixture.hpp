#pragma once
// A Netdisk session over a real folder and the fake Netdisk: the session's
// files go to /apps/x/docs/... on the fake.

#include <algorithm>
#include <set>

#include "baidupan/client.hpp"
#include "common/hash.hpp"
#include "fake_netdisk.hpp"
#include "pass_fixture.hpp"

namespace ravik::sync::fixture {

using test::FakeNetdisk;

// A client of the fake with a fixed token. It has no request limiter, so the
// tests are not paced.
inline baidupan::Client fakeNetdiskClient(const FakeNetdisk& fake, std::string token = "tok-1") {
  baidupan::Client c;
  c.AccessToken = std::move(token);
  c.HTTPClient = std::make_shared<HttpClient>();
  c.FileAPI = fake.url() + "/rest/2.0/xpan/file";
  c.PCSAPI = fake.url() + "/rest/2.0/pcs/superfile2";
  return c;
}

class NetdiskPassTest : public PassTest {
 protected:
  static constexpr const char* kRoot = "/apps/x/docs";
  FakeNetdisk fake;
  baidupan::Client client = fakeNetdiskClient(fake);

  void SetUp() override {
    PassTest::SetUp();
    std::lock_guard g(rec->mapMu);
    rec->APIBase.clear();
    rec->JWT.clear();
    rec->TargetFolderID = 0;
    rec->TargetFolderLabel.clear();
    rec->TargetAbsolutePath = "/apps/x";
  }
  NetdiskTarget target(int versions = 3) { return NetdiskTarget{&client, versions, {}}; }
  PassOutcome netdiskPass(int versions = 3, bool full = true) {
    auto out = SyncOnce(ctx, env, rec, full, target(versions));
    if (out.result && out.result->Snapshot) {
      std::lock_guard g(rec->mapMu);
      rec->Snapshot = *out.result->Snapshot;
    }
    return out;
  }
  // Names of the files (not folders) directly in a Netdisk folder, sorted.
  std::vector<std::string> names(const std::string& dir = kRoot) {
    auto list = client.List(ctx, dir);
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list)
        if (!e.Dir) out.push_back(e.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string at(const std::string& name, const std::string& dir = kRoot) {
    return fake.content(dir + "/" + name).value_or("<missing>");
  }
  // A file whose previous copy is on the Netdisk and in the snapshot, as a
  // finished pass leaves it.
  void synced(const std::string& rel, const std::string& content) {
    put(rel, content);
    fake.addFile(std::string(kRoot) + "/" + rel, content);
    auto st = ::stat((src + "/" + rel).c_str(), &statBuf);
    ASSERT_EQ(st, 0);
    std::lock_guard g(rec->mapMu);
    rec->Snapshot.set(rel, FileSnap{static_cast<std::int64_t>(content.size()),
                                    statBuf.st_mtim.tv_sec * 1000 + statBuf.st_mtim.tv_nsec / 1000000,
                                    Sha256Sum(sha256Hex(content))});
  }
  // Changes a synced file's content (and time).
  void change(const std::string& rel, const std::string& content) {
    put(rel, content);
    setMTimeMillis(src + "/" + rel, 2'000'000'000'000);
  }

 private:
  struct stat statBuf {};
};

}  // namespace ravik::sync::fixture
