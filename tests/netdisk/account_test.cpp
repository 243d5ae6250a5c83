// Account binding against the fake platform and broker: status, the two
// authorisation flows and their pages, disconnect, working clients and the
// coordinated token refresh.

#include <gtest/gtest.h>

#include <thread>

#include "common/http_client.hpp"
#include "netdisk/broker.hpp"
#include "service_fixture.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// The query value of key in a URL ("" when absent).
std::string queryOf(const std::string& url, const std::string& key) {
  // Borrows the server's own query parser by filling in just the raw query, so values come back
  // decoded. Without a "?" the query stays empty and so does the result.
  http::Request r;
  auto q = url.find('?');
  if (q != std::string::npos) r.rawQuery = url.substr(q + 1);
  return r.query(key);
}

// Follows an address handed out by the start endpoint the way a browser
// would, up to the redirect back to the daemon; returns that Location.
std::string authorizeAt(const std::string& url) {
  HttpClientOptions o;
  // With no redirects allowed the redirect reply itself comes back, and its Location header can be
  // read instead of being followed.
  o.maxRedirects = 0;
  HttpClient http(o);
  auto r = http.send(Context::background(), HttpRequest{.url = url});
  // The failure is returned as text so that the caller's check on the address prints the reason.
  if (!r) return "error: " + r.error().message();
  return r->header("Location");
}

std::string targetOf(const std::string& location) {
  auto p = location.find("/api/");
  return p == std::string::npos ? location : location.substr(p);
}

}  // namespace

// Adds nothing of its own; it gives these tests their suite name, while call, fake, config, svc,
// clock and env come from the shared fixture.
class Account : public ServiceTest {};

TEST_F(Account, StatusOfAnUnboundAccount) {
  auto c = call("GET", "/api/baidu/status");
  EXPECT_EQ(c.reply.status, 200);
  EXPECT_EQ(c.text(), "{\"ok\":true,\"bound\":false,\"oauthConfigured\":false,\"vipType\":0}\n");
  // Without a binding the status is answered from local data alone, with no request to the
  // platform.
  EXPECT_EQ(fake.requests().size(), 0u);

  directMode();
  EXPECT_EQ(call("GET", "/api/baidu/status").body["oauthConfigured"], true);
  auto bad = call("POST", "/api/baidu/status");
  EXPECT_EQ(bad.reply.status, 405);
  EXPECT_EQ(bad.text(), "");
}

TEST_F(Account, StatusShowsProfileAndQuotaAndStoresTheProfile) {
  bindStored();
  fake.setQuotaTotal(1000000);
  // The fake counts the sizes of its files as used space, so this one file gives 300 used and
  // 1000000 - 300 = 999700 free.
  fake.addFile("/a.bin", std::string(300, 'x'));
  auto c = call("GET", "/api/baidu/status");
  ASSERT_EQ(c.reply.status, 200);
  EXPECT_EQ(c.body["bound"], true);
  EXPECT_EQ(c.body["name"], "测试网盘用户");
  EXPECT_EQ(c.body["uk"], "1234567890");
  EXPECT_EQ(c.body["vipType"], 2);
  EXPECT_EQ(c.body["quotaTotal"], 1000000);
  EXPECT_EQ(c.body["quotaUsed"], 300);
  EXPECT_EQ(c.body["quotaFree"], 1000000 - 300);
  EXPECT_FALSE(c.body.contains("error"));
  // Reading the status also writes the fetched profile to the configuration, where it stays
  // available later on.
  EXPECT_EQ(config.Snapshot().BaiduName, "测试网盘用户");
  // The reply goes to the browser and must not contain the access token.
  EXPECT_EQ(c.text().find("token-1"), std::string::npos);
}

// A refused token is refreshed once; the binding is dropped only when the
// platform has plainly given up on it.
TEST_F(Account, StatusDropsTheBindingOnlyWhenThePlatformGaveUp) {
  struct Case {
    const char* name;
    std::vector<FakeNetdisk::Fault> faults;
    bool refreshKnown;  // the fake accepts the stored refresh token
    bool bound;
    const char* error;  // start of "error", "" for none
  };
  // Follow a row from left to right. In the first, the quota call is refused once with 111, the
  // refresh works and the second quota call succeeds. In the second, the refreshed token is
  // refused as well, and in the third the refresh is, so both lose the binding. A 503 or a cut
  // connection says nothing about the grant, and 31034 is no refusal of the token, so those rows
  // stay bound.
  const std::vector<Case> cases = {
      {"refreshed token works", {{.api = "quota", .errnum = 111}}, true, true, ""},
      {"refreshed token refused too", {{.api = "quota", .times = 2, .errnum = -6}}, true, false,
       "百度网盘登录状态已失效"},
      {"refresh refused", {{.api = "quota", .errnum = 111}}, false, false, "百度网盘登录状态已失效"},
      {"token endpoint down", {{.api = "quota", .errnum = 111}, {.api = "token", .status = 503, .body = "busy"}}, true,
       true, "百度 OAuth HTTP 503"},
      {"token endpoint unreachable", {{.api = "quota", .errnum = 111}, {.api = "token", .drop = true}}, true, true,
       ""},
      {"other quota error", {{.api = "quota", .errnum = 31034}}, true, true, "获取网盘空间 失败（errno=31034）"},
  };
  directMode();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.reset();
    // The refresh token carries the case name, so a token made known for one row cannot be
    // accepted in another. The common prefix "refresh-" lets the check at the end of the loop
    // search for a leak.
    ASSERT_TRUE(config.SetBaiduTokens("token-1", "refresh-" + std::string(tc.name), 0));
    ASSERT_TRUE(config.SetBaiduProfile("old name", "", "42"));
    if (tc.refreshKnown) fake.addRefreshToken("refresh-" + std::string(tc.name));
    for (auto f : tc.faults) fake.addFault(f);
    auto c = call("GET", "/api/baidu/status");
    ASSERT_EQ(c.reply.status, 200);
    EXPECT_EQ(c.body["bound"], tc.bound);
    EXPECT_EQ(config.BaiduBound(), tc.bound);
    // An empty error means that none may be reported, except in the row with the dropped
    // connection. That row goes to the other branch, where starts_with("") holds for any text, so
    // the wording of a network error is left open.
    if (std::string(tc.error).empty() && !tc.faults.back().drop) {
      EXPECT_FALSE(c.body.contains("error")) << c.text();
    } else {
      EXPECT_TRUE(c.body.value("error", "").starts_with(tc.error)) << c.text();
    }
    if (!tc.bound) {
      EXPECT_EQ(c.body["name"], "old name");  // read before the check
    }
    EXPECT_EQ(c.text().find("refresh-"), std::string::npos);
  }
}

TEST_F(Account, BindingIsDroppedOnlyWhileTheRefusedTokenIsStillStored) {
  bindStored("token-A");
  svc->cache().set("/x", {});
  // The refusal concerned a token that is no longer the stored one. Dropping the binding anyway
  // would throw away a newer, working login because of a late reply to an older request.
  EXPECT_FALSE(svc->unbindIfStill("token-B"));
  EXPECT_TRUE(config.BaiduBound());
  EXPECT_TRUE(svc->unbindIfStill("token-A"));
  EXPECT_FALSE(config.BaiduBound());
  // Cached listings belong to the account, so they have to go together with its binding.
  EXPECT_EQ(svc->cache().size(), 0u);
}

TEST_F(Account, StartAnswersByMode) {
  // Neither a broker nor an application key: nothing to start.
  env.emplace_back("VELMORA_DISABLE_OAUTH_BROKER", " TRUE ");
  // The switch was set as " TRUE ", so blanks around the value and capital letters must not
  // matter.
  auto none = call("GET", "/api/baidu/oauth/start");
  EXPECT_EQ(none.reply.status, 400);
  EXPECT_EQ(none.body["error"], "当前版本尚未开通网盘连接");
  EXPECT_EQ(call("DELETE", "/api/baidu/oauth/start").reply.status, 405);

  // Broker: one "/" before the start path, the finish address as return_to.
  env.emplace_back("VELMORA_DISABLE_OAUTH_BROKER", std::nullopt);
  env.emplace_back("VELMORA_OAUTH_BROKER", " http://127.0.0.1:9/base// ");
  auto broker = call("POST", "/api/baidu/oauth/start");
  ASSERT_EQ(broker.reply.status, 200) << broker.text();
  std::string url = broker.body["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/base/oauth/baidu/start?return_to=")) << url;
  EXPECT_TRUE(queryOf(url, "return_to").ends_with("/api/baidu/oauth/finish")) << url;

  // Direct: the platform's address with a fresh 32-digit state.
  directMode();
  auto direct = call("GET", "/api/baidu/oauth/start");
  ASSERT_EQ(direct.reply.status, 200);
  std::string durl = direct.body["url"];
  EXPECT_TRUE(durl.starts_with(fake.url() + "/oauth/2.0/authorize?")) << durl;
  EXPECT_EQ(queryOf(durl, "client_id"), "app-key");
  EXPECT_EQ(queryOf(durl, "state").size(), 32u);
  EXPECT_TRUE(queryOf(durl, "redirect_uri").ends_with("/api/baidu-netdisk/oauth/callback"));
  // The address is opened in the user's browser, so it may hold the application key but not the
  // secret.
  EXPECT_EQ(durl.find("app-secret"), std::string::npos);
}

TEST_F(Account, DirectFlowBindsOnceAndStatesExpire) {
  directMode();
  // The fake has to know the same pair that direct mode sends, or it would refuse the exchange of
  // the code.
  fake.setOAuthClient("app-key", "app-secret");
  auto start = call("GET", "/api/baidu/oauth/start");
  std::string back = authorizeAt(start.body["url"]);
  ASSERT_NE(back.find("/api/baidu-netdisk/oauth/callback?"), std::string::npos) << back;
  std::string code = queryOf(back, "code");

  auto page = call("GET", targetOf(back));
  EXPECT_EQ(page.reply.status, 200);
  EXPECT_EQ(page.reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.text().find("<h1>已连接百度网盘</h1>"), std::string::npos);
  EXPECT_NE(page.text().find("正在打开本机界面…"), std::string::npos);
  // The code must not be repeated in the page.
  EXPECT_EQ(page.text().find(code), std::string::npos);
  auto snap = config.Snapshot();
  EXPECT_TRUE(snap.BaiduAccessToken.starts_with("fake-access-"));
  EXPECT_TRUE(snap.BaiduRefreshToken.starts_with("fake-refresh-"));
  EXPECT_GT(snap.BaiduExpiresAt, 0);
  EXPECT_EQ(snap.BaiduName, "测试网盘用户");

  // The same state again, a state never issued, one 601 s old, and a
  // callback without a code: all expired, and nothing is exchanged.
  auto tokenCalls = fake.count("token");
  // The first callback took the state out, so repeating the very same address finds nothing to
  // match.
  EXPECT_NE(call("GET", targetOf(back)).text().find("授权已过期，请重试"), std::string::npos);
  EXPECT_NE(call("GET", "/api/baidu-netdisk/oauth/callback?state=0123&code=x").text().find("授权已过期，请重试"),
            std::string::npos);
  std::string old = queryOf(call("GET", "/api/baidu/oauth/start").body["url"], "state");
  // Moves the test's clock without sleeping. Ten minutes are 600 s, so 601 s is just past the
  // limit.
  clock->advance(601s);
  EXPECT_NE(call("GET", "/api/baidu-netdisk/oauth/callback?code=x&state=" + old).text().find("授权已过期，请重试"),
            std::string::npos);
  std::string fresh = queryOf(call("GET", "/api/baidu/oauth/start").body["url"], "state");
  // The state is valid here, but without a code there is nothing to exchange, and the page gives
  // the same answer as for an expired one.
  EXPECT_NE(call("GET", "/api/baidu-netdisk/oauth/callback?state=" + fresh).text().find("授权已过期，请重试"),
            std::string::npos);
  // The count equals the one from before these callbacks, which shows that state and code are
  // checked before the platform is contacted.
  EXPECT_EQ(fake.count("token"), tokenCalls);

  // A platform error wins over a valid state and uses it up.
  std::string cancelled = queryOf(call("GET", "/api/baidu/oauth/start").body["url"], "state");
  auto denied = call("GET", "/api/baidu-netdisk/oauth/callback?error=access_denied&state=" + cancelled);
  EXPECT_NE(denied.text().find("<h1>连接未完成</h1>"), std::string::npos);
  EXPECT_NE(denied.text().find("授权被取消或失败"), std::string::npos);
  // This request would have been in order if the error callback had left the state in place.
  EXPECT_NE(call("GET", "/api/baidu-netdisk/oauth/callback?code=x&state=" + cancelled).text().find("授权已过期"),
            std::string::npos);
}

TEST_F(Account, DirectFlowShowsTheExchangeFailureWithoutTheCode) {
  directMode();
  std::string state = queryOf(call("GET", "/api/baidu/oauth/start").body["url"], "state");
  // The state is genuine, so the request gets as far as the exchange. The fake never issued this
  // code and refuses it with HTTP 400.
  auto page = call("GET", "/api/baidu-netdisk/oauth/callback?code=secret-code-1&state=" + state);
  EXPECT_NE(page.text().find("百度 OAuth HTTP 400"), std::string::npos) << page.text();
  // The error text comes from an exchange that had the code among its inputs, so the page is
  // checked for it.
  EXPECT_EQ(page.text().find("secret-code-1"), std::string::npos);
  EXPECT_FALSE(config.BaiduBound());
}

TEST_F(Account, BrokerFlowRedeemsOnlyAfterAStartHere) {
  brokerMode();
  // A finish nobody started here (a page elsewhere sending the browser with
  // its own ticket) binds nothing and redeems nothing.
  std::string foreign = fake.issueTicket();
  auto csrf = call("GET", "/api/baidu/oauth/finish?ticket=" + foreign);
  EXPECT_NE(csrf.text().find("授权已过期，请重试"), std::string::npos);
  // The check for a start made here has to come before the redeem call, or a ticket from elsewhere
  // would already be spent.
  EXPECT_EQ(fake.count("redeem"), 0u);
  EXPECT_FALSE(config.BaiduBound());

  auto start = call("GET", "/api/baidu/oauth/start");
  ASSERT_EQ(start.reply.status, 200) << start.text();
  std::string back = authorizeAt(start.body["url"]);
  ASSERT_NE(back.find("/api/baidu/oauth/finish?ticket="), std::string::npos) << back;
  auto page = call("GET", targetOf(back));
  EXPECT_NE(page.text().find("已连接百度网盘"), std::string::npos) << page.text();
  EXPECT_TRUE(config.Snapshot().BaiduAccessToken.starts_with("fake-access-"));
  EXPECT_EQ(config.Snapshot().BaiduName, "测试网盘用户");

  // The start was used up: the same address again is refused.
  EXPECT_NE(call("GET", targetOf(back)).text().find("授权已过期，请重试"), std::string::npos);

  // The earlier start is used up by now, and still the answer is about the absent ticket, not
  // about an expired start: the ticket is looked at first. A single blank counts as none.
  EXPECT_NE(call("GET", "/api/baidu/oauth/finish?ticket=%20").text().find("缺少授权凭证"), std::string::npos);

  // A ticket the broker refuses: the page says only that it failed.
  call("GET", "/api/baidu/oauth/start");
  // The start made just before lets this request reach the broker. Without it the page would only
  // say that the authorisation had expired.
  auto refused = call("GET", "/api/baidu/oauth/finish?ticket=stolen-ticket-9");
  EXPECT_NE(refused.text().find("未能完成授权，请重试"), std::string::npos);
  EXPECT_EQ(refused.text().find("stolen-ticket-9"), std::string::npos);
}

TEST_F(Account, NewBindingDropsThePreviousAccount) {
  brokerMode();
  // Account A is stored with each field filled, so anything that B's sparse reply fails to
  // overwrite would be noticed below.
  ASSERT_TRUE(config.SetBaiduTokens("token-A", "refresh-A", 3600));
  ASSERT_TRUE(config.SetBaiduProfile("account A", "http://a/avatar", "111"));
  svc->cache().set("/", {baidupan::RemoteFile{.FsID = 1, .Name = "a-only", .Path = "/a-only"}});
  // Account B comes without a refresh token or lifetime, and its profile
  // cannot be read.
  fake.addFault({.api = "redeem",
                 .status = 200,
                 .body = R"({"ok":true,"accessToken":"token-B"})",
                 .contentType = "application/json"});
  fake.addFault({.api = "uinfo", .errnum = 2});
  call("GET", "/api/baidu/oauth/start");
  // The ticket's value does not matter, since the prepared fault answers the redeem call. A
  // profile that cannot be read must not undo the binding, so the page still reports success.
  auto page = call("GET", "/api/baidu/oauth/finish?ticket=t");
  EXPECT_NE(page.text().find("已连接百度网盘"), std::string::npos) << page.text();
  auto snap = config.Snapshot();
  EXPECT_EQ(snap.BaiduAccessToken, "token-B");
  // Keeping "refresh-A" next to "token-B" would let the next refresh switch back to account A
  // without notice. The lifetime and the profile are cleared for the same reason.
  EXPECT_EQ(snap.BaiduRefreshToken, "");
  EXPECT_EQ(snap.BaiduExpiresAt, 0);
  EXPECT_EQ(snap.BaiduName, "");
  EXPECT_EQ(snap.BaiduUK, "");
  // The cached root listing showed A's files and must not be served for B.
  EXPECT_EQ(svc->cache().get("/"), nullptr);
}

TEST_F(Account, DisconnectDropsTheBindingAndTheCache) {
  bindStored();
  svc->cache().set("/docs", {});
  // Refused by its method alone; the binding is still there for the POST that follows.
  EXPECT_EQ(call("GET", "/api/baidu/disconnect").reply.status, 405);
  auto c = call("POST", "/api/baidu/disconnect");
  EXPECT_EQ(c.reply.status, 200);
  EXPECT_EQ(c.body, json({{"ok", true}}));
  EXPECT_FALSE(config.BaiduBound());
  EXPECT_EQ(config.Snapshot().BaiduRefreshToken, "");
  EXPECT_EQ(svc->cache().size(), 0u);
  // Disconnecting is a local matter: tokens and cache are dropped without telling the platform.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(Account, PendingStatesOlderThanTenMinutesGoWhenOneIsAdded) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(svc->addPendingState());
  ASSERT_TRUE(svc->addPendingBroker());
  // States of the direct flow and starts of the broker flow share one count: 5 + 1 = 6.
  EXPECT_EQ(svc->pendingCount(), 6u);
  clock->advance(601s);
  ASSERT_TRUE(svc->addPendingState());
  // Adding an entry clears out the old ones first, so the six from before are gone and the new one
  // remains.
  EXPECT_EQ(svc->pendingCount(), 1u);
  // Shows that the clean-up covers the broker start too and not just the states.
  EXPECT_FALSE(svc->takePendingBroker());
}

TEST_F(Account, ClientIsRefreshedAheadOfExpiry) {
  directMode();
  struct Case {
    std::int64_t lifetime;
    const char* refresh;
    bool refreshed;
  };
  // A lifetime of 100 s is close enough to the end to be refreshed at once, while 3600 s is not.
  // With 0 the expiry is unknown, so nothing is refreshed ahead of time. In the last row the token
  // is about to expire, but there is no refresh token to spend.
  for (const auto& tc : {Case{100, "refresh-1", true}, Case{0, "refresh-1", false}, Case{3600, "refresh-1", false},
                         Case{100, "", false}}) {
    SCOPED_TRACE(tc.lifetime);
    ASSERT_TRUE(config.ClearBaidu());
    ASSERT_TRUE(config.SetBaiduTokens("token-1", tc.refresh, tc.lifetime));
    // Made known again for each case, since a refresh token works only once.
    fake.addRefreshToken("refresh-1");
    fake.clearRequests();
    auto c = svc->baiduClient(ctx);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->AccessToken != "token-1", tc.refreshed);
    EXPECT_EQ(fake.count("token"), tc.refreshed ? 1u : 0u);
  }
  // A failed refresh falls back to the stored token.
  ASSERT_TRUE(config.SetBaiduTokens("token-2", "unknown-refresh", 60));
  // 60 s calls for a refresh, but the fake does not know this refresh token. The stored access
  // token may still work for its last minute, so a client is returned and not an error.
  auto c = svc->baiduClient(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessToken, "token-2");

  ASSERT_TRUE(config.ClearBaidu());
  EXPECT_EQ(svc->baiduClient(ctx).error().message(), "尚未连接百度网盘");
}

TEST_F(Account, RetryRefreshesOnlyForARefusedToken) {
  directMode();
  bindStored("token-old");
  auto client = svc->newClient("token-old");
  // -9 does not speak about the token, so the caller gets its own error back and no refresh token
  // is spent.
  Error other("百度目录列表 失败（errno=-9）", ErrorKind::apiError, -9);
  EXPECT_EQ(svc->retryBaidu(ctx, client, other).error().message(), other.message());
  EXPECT_EQ(fake.count("token"), 0u);

  auto fresh = svc->retryBaidu(ctx, client, baidupan::apiError(111, "百度目录列表"));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->AccessToken, "token-old");
  // The refreshed token must also be stored, or the next caller would still start from the refused
  // one.
  EXPECT_EQ(fresh->AccessToken, config.Snapshot().BaiduAccessToken);

  // The refresh token was single-use: a second refusal of the old token
  // takes the stored one instead of refreshing again.
  auto again = svc->retryBaidu(ctx, client, baidupan::apiError(-6, "新建文件夹"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AccessToken, fresh->AccessToken);
  // The client still holds "token-old", but the stored token has moved on, so the second call
  // could take that one. One request covers both refusals.
  EXPECT_EQ(fake.count("token"), 1u);
}

TEST_F(Account, ConcurrentRefreshesSpendTheRefreshTokenOnce) {
  for (bool broker : {false, true}) {
    SCOPED_TRACE(broker ? "broker" : "direct");
    broker ? brokerMode() : directMode();
    bindStored("token-old");
    // Both modes run on the same fake, so the counts have to start from zero for each.
    fake.clearRequests();
    // The first refresh is slow, so the others arrive while it runs.
    fake.addFault({.api = broker ? "broker_refresh" : "token", .delay = 300ms});
    constexpr int kCallers = 4;
    // Sized up front so that each thread writes only its own element, without a lock.
    std::vector<std::string> got(kCallers);
    {
      // jthread joins in its destructor, so the end of the inner block guarantees that all callers
      // have finished before the results are read.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
          auto c = svc->refreshAfterRefusal(ctx, "token-old");
          got[i] = c ? c->AccessToken : "error: " + c.error().message();
        });
    }
    // One caller spends the single-use refresh token. The others wait for it, find a stored token
    // that is no longer "token-old" and take that. A second request would be sent with a spent
    // token and be refused.
    EXPECT_EQ(fake.count(broker ? "broker_refresh" : "token"), 1u);
    for (const auto& t : got) EXPECT_EQ(t, config.Snapshot().BaiduAccessToken);
    EXPECT_NE(got[0], "token-old");
  }
}

TEST_F(Account, BrokerReplyErrors) {
  brokerMode();
  struct Case {
    int status;
    std::string body;
    std::string error;
    // True means that the grant itself was turned down, which may end the binding. Trouble at the
    // relay must stay false, or a short outage would log the user out.
    bool refused;
  };
  // A plain "ok":false counts as a refusal with status 200 or 400, but not with 502. A reply with
  // "ok":true that has an unreadable lifetime or a blank token is an error without being a
  // refusal. In the quoted replies the token's value is replaced by "***", and the keys appear in
  // sorted order.
  const std::vector<Case> cases = {
      {200, R"({"ok":false})", R"(中转服务：{"ok":false})", true},
      {400, R"({"ok":false,"error":"bad refresh token"})", "中转服务：bad refresh token", true},
      {502, R"({"ok":false,"error":"upstream"})", "中转服务：upstream", false},
      {502, "<html>bad gateway</html>", "中转服务返回无效：<html>bad gateway</html>", false},
      {200, R"({"ok":true,"accessToken":"T-secret","expiresIn":"soon"})", R"(中转服务返回无效：{"accessToken":"***")",
       false},
      {200, R"({"ok":true,"accessToken":"  "})", R"(中转服务：{"accessToken":"***","ok":true})", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    fake.addFault({.api = "broker_refresh", .status = tc.status, .body = tc.body, .contentType = "application/json"});
    auto r = netdisk::brokerRefresh(ctx, "r");
    ASSERT_FALSE(r);
    // Compares only the beginning, which allows an expected text to stop short of the rest of a
    // quoted reply.
    EXPECT_TRUE(r.error().message().starts_with(tc.error)) << r.error().message();
    EXPECT_EQ(r.error().message().find("T-secret"), std::string::npos);
    EXPECT_EQ(netdisk::isGrantRefused(r.error()), tc.refused);
  }
  env.emplace_back("VELMORA_DISABLE_OAUTH_BROKER", "yes");
  // "yes" switches the broker off just as " TRUE " did above, and both calls then report that none
  // is configured.
  EXPECT_EQ(netdisk::brokerRedeem(ctx, "t").error().message(), "未配置授权中转");
  EXPECT_EQ(netdisk::brokerStartURL().error().message(), "未配置授权中转");
}

TEST(ResultPage, EscapesTheMessage) {
  // Each character is escaped exactly once: "<" becomes "&lt;" and must not turn into "&amp;lt;"
  // when the ampersands are handled.
  EXPECT_EQ(netdisk::htmlEscape("a<b>&c"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(netdisk::htmlEscape("say \"hi\""), "say &quot;hi&quot;");
  auto page = netdisk::baiduCallbackPage(false, "<script>alert(1)</script>");
  // The page has a script of its own, so the search is for the injected call and not for the tag
  // alone.
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  // The way back to the start page exists twice: this refresh after one second works without
  // scripting, and the script below replaces the history entry, so the back button does not return
  // to the callback.
  EXPECT_NE(page.body.find("content=\"1;url=/\""), std::string::npos);
  EXPECT_NE(page.body.find("location.replace(\"/\")"), std::string::npos);
}
