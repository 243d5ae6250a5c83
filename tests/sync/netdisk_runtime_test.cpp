// The pass runner of Netdisk sessions: where its client comes from, when the
// token is refreshed, and what the record, the store and clients see.

#include <thread>

#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "netdisk_fixture.hpp"
#include "sync/runtime.hpp"

namespace ravik::sync {
namespace {

using fixture::NetdiskPassTest;
using fixture::fakeNetdiskClient;
using test::FakeNetdisk;
using namespace std::chrono_literals;

// Runs the real pass runner with a real store, event hub and configuration against the fake
// Netdisk. The two source callbacks take their tokens from the configuration and note each one
// they hand out, while the fake accepts only tokens it was told about, so a pass with the wrong
// token fails visibly.
class NetdiskRunnerTest : public NetdiskPassTest {
 protected:
  std::string storePath = dir.path() + "/data/sessions.json";
  std::shared_ptr<Store> store;
  Hub hub;
  // Declared after hub because members are initialised in this order. Subscribing this early means
  // no event of a test is missed.
  std::shared_ptr<HubClient> events = hub.Subscribe();
  std::unique_ptr<ConfigStore> cfg;
  // Holds the raw pointer of cfg, so it is declared after it and destroyed before it.
  std::unique_ptr<PassRunner> runner;
  int refreshes = 0;
  bool refreshWorks = true;
  std::vector<std::string> tokensUsed;  // by clients the source handed out

  void SetUp() override {
    NetdiskPassTest::SetUp();
    ASSERT_TRUE(makeDirs(dir.path() + "/data"));
    auto s = Store::open(storePath);
    ASSERT_TRUE(s);
    store = *s;
    ASSERT_TRUE(store->Upsert(rec));
    cfg = std::make_unique<ConfigStore>(dir.path() + "/data");
    netdisk::ClientSource source;
    // The token is read from the configuration on each call, so a token saved by a refresh is used
    // from then on. An empty one means no account is bound.
    source.baiduClient = [this](const Context&) -> Result<baidupan::Client> {
      std::string token = cfg->Snapshot().BaiduAccessToken;
      if (token.empty()) return fail(Error("尚未连接百度网盘"));
      tokensUsed.push_back(token);
      return fakeNetdiskClient(fake, token);
    };
    // The new token is saved before the client is handed out. A failed refresh returns early and
    // leaves the stored token in place, so the pass can still try it.
    source.refreshBaidu = [this](const Context&) -> Result<baidupan::Client> {
      ++refreshes;
      if (!refreshWorks) return fail(Error("刷新失败"));
      if (auto st = cfg->SetBaiduTokens("tok-new", "refresh-2", 7200); !st) return fail(st.error());
      tokensUsed.push_back("tok-new");
      return fakeNetdiskClient(fake, "tok-new");
    };
    runner = std::make_unique<PassRunner>(*store, hub, up, cfg.get(), [](const RecordPtr& r, std::optional<std::int64_t>) {
      ordered_json o;
      o["id"] = r->ID;
      return o;
    }, source);
    runner->env() = env;
    fake.setAcceptAnyToken(false);
    fake.addToken("tok-new");
    fake.addToken(client.AccessToken);  // the test's own look at the Netdisk
  }
  // Draining empties the queue, so each call returns just the events since the last one, with the
  // error text after the type.
  std::vector<std::string> drainTypes() {
    std::vector<std::string> out;
    for (auto& e : events->drain()) out.push_back(e.Type + (e.Error.empty() ? "" : " " + e.Error));
    return out;
  }
  // Reads the file itself, not the store in memory, and so shows what a restart would find.
  json storedSnapshot() { return json::parse(test::readTextFile(storePath))["sessions"][0]["snapshot"]; }
};

// A token with 60 seconds left is refreshed first, one with 3600 is not. A failed refresh does not
// end the pass, since the old token may still work. A refusal during the pass triggers no refresh
// and ends as a sync error with errno 111.
TEST_F(NetdiskRunnerTest, TheTokenIsRefreshedBeforeAPassOnlyWhenItIsAboutToExpire) {
  struct Case {
    std::string title;
    std::int64_t lifetime;  // seconds left on the stored token
    bool refreshWorks;
    bool oldTokenAccepted;
    int refreshes;
    std::string token;  // the token the pass used
    bool ok;
  } cases[] = {
      {"expires in 60 s: refreshed", 60, true, false, 1, "tok-new", true},
      {"refresh fails: the old token carries on", 60, false, true, 1, "tok-old", true},
      {"expires in an hour: kept", 3600, true, true, 0, "tok-old", true},
      {"refused inside the pass: not retried", 3600, true, false, 0, "tok-old", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case has its own old token (the fake never takes back a refusal).
    const std::string old = "tok-old-" + std::to_string(i);
    ASSERT_TRUE(cfg->SetBaiduTokens(old, "refresh-1", c.lifetime));
    refreshWorks = c.refreshWorks;
    refreshes = 0;
    tokensUsed.clear();
    if (c.oldTokenAccepted)
      fake.addToken(old);
    else
      fake.refuseToken(old, 111);
    // Each case needs a new file: a pass with nothing to send makes no request, and a refused
    // token would go unnoticed.
    put("f" + std::to_string(i++) + ".txt", "x");
    events->drain();
    runner->runOnce(ctx, rec, reason::manual);
    EXPECT_EQ(refreshes, c.refreshes);
    ASSERT_FALSE(tokensUsed.empty());
    // "tok-old" in the table stands for the case's own old token.
    EXPECT_EQ(tokensUsed.back(), c.token == "tok-old" ? old : c.token);
    EXPECT_EQ(rec->LastSyncOK, c.ok) << rec->LastSyncError;
    if (!c.ok) { EXPECT_NE(rec->LastSyncError.find("errno=111"), std::string::npos) << rec->LastSyncError; }
  }
}

TEST_F(NetdiskRunnerTest, APassTellsClientsAndSavesWhatReachedTheNetdisk) {
  ASSERT_TRUE(cfg->SetBaiduTokens("tok-new", "", 0));
  ASSERT_TRUE(cfg->UpdateLimits(0, 2));
  synced("a.txt", "old");
  change("a.txt", "new!");
  put("b.txt", "bee");
  runner->runOnce(ctx, rec, reason::start);
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncResult"}));
  EXPECT_TRUE(rec->LastSyncOK) << rec->LastSyncError;
  EXPECT_EQ(names(), (std::vector<std::string>{"a (v1).txt", "a.txt", "b.txt"}));
  EXPECT_EQ(storedSnapshot().size(), 2u);

  // The configured limit of 2 keeps one history copy.
  change("a.txt", "new?");
  // change() sets the same time on each call, and "new?" is as long as "new!", so without a later
  // time the file would match its snapshot entry in both size and time.
  fixture::setMTimeMillis(src + "/a.txt", 2'000'000'100'000);
  runner->runOneFile(ctx, rec, "a.txt");
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncResult"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a (v2).txt", "a.txt", "b.txt"}));
  EXPECT_EQ(at("a (v2).txt"), "new!");
}

// No token was stored, so the client source fails. Clients still get the session update first,
// then the error in place of a result.
TEST_F(NetdiskRunnerTest, WithoutABoundAccountThePassIsASyncError) {
  put("a.txt", "a");
  runner->runOnce(ctx, rec, reason::interval);
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"sessionUpdate", "syncError 尚未连接百度网盘"}));
  EXPECT_FALSE(rec->LastSyncOK);
}

TEST_F(NetdiskRunnerTest, AVersionedUploadIsSavedBeforeThePassEnds) {
  ASSERT_TRUE(cfg->SetBaiduTokens("tok-new", "", 0));
  synced("a.txt", "one");
  synced("b.txt", "uno");
  // Saves the old entries first, so the file starts with size 3 for both and a later 4 can only
  // come from the pass.
  ASSERT_TRUE(store->Upsert(rec));
  change("a.txt", "two!");
  change("b.txt", "dos!");
  FakeNetdisk::Fault slow;
  slow.api = "precreate";
  slow.skip = 1;  // b.txt waits while the test looks at the state file
  slow.delay = 1500ms;
  fake.addFault(slow);
  std::jthread pass([&] { runner->runOnce(ctx, rec, reason::manual); });
  // The second precreate belongs to b.txt, so a.txt is already stored by then, and the delay holds
  // the pass open while the file is read. Size 4 is the length of "two!", size 3 that of "uno".
  ASSERT_TRUE(test::waitFor([&] { return fake.count("precreate") >= 2; }));
  EXPECT_EQ(storedSnapshot()["a.txt"]["size"], 4);
  EXPECT_EQ(storedSnapshot()["b.txt"]["size"], 3);
}

}  // namespace
}  // namespace ravik::sync
