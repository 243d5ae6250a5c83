// The real executable against the fake platform and broker: a user binds an
// account through the broker from the browser, browses, and disconnects.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "fake_netdisk.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Redirects are not followed, so the test sees the broker's 302 itself and can check its Location
// before going there.
struct Http {
  HttpClient client{HttpClientOptions{.maxRedirects = 0}};
  Result<HttpReply> get(const std::string& url) { return client.send(Context::background(), {.url = url, .timeout = 20s}); }
  Result<HttpReply> post(const std::string& url, std::string body = "{}") {
    return client.send(Context::background(), {.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                                               .body = std::move(body), .timeout = 20s});
  }
};

// Always gives a JSON value: a failed request becomes {"transport": ...} and a body that is not
// JSON becomes {"raw": ...}. A check on "ok" or "bound" then fails and prints the cause.
json bodyOf(const Result<HttpReply>& r) {
  if (!r) return json{{"transport", r.error().message()}};
  return parseJSON(r->body).value_or(json{{"raw", r->body}});
}

}  // namespace

TEST(DaemonNetdisk, BindBrowseAndDisconnectThroughTheBroker) {
  FakeNetdisk fake;
  fake.addFile("/docs/a.txt", "hello");
  TempDir root;
  std::string home = root / "home", bin = root / "bin";
  makeDirs(home);
  makeDirs(root / "run", 0700);
  makeDirs(bin);
  for (std::string prog : {"xdg-open", "notify-send"}) {
    writeTextFile(bin + "/" + prog, "#!/bin/sh\nexit 0\n");
    ::chmod((bin + "/" + prog).c_str(), 0755);
  }
  int port = freePort();
  // The home, config and runtime folders all lie inside the temporary folder, and the platform and
  // broker addresses all point to the one fake server.
  DaemonProcess p({"-port", std::to_string(port), "-open-login=false"},
                  {{"HOME", home},
                   {"XDG_RUNTIME_DIR", root / "run"},
                   {"XDG_CONFIG_HOME", home + "/.config"},
                   {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                   {"RAVIK_DAEMON_PORT", ""},
                   {"RAVIK_DAEMON_DATA", ""},
                   {"VELMORA_BAIDU_API_BASE", fake.url()},
                   {"VELMORA_BAIDU_PCS_BASE", fake.url()},
                   {"VELMORA_BAIDU_OAUTH_BASE", fake.url()},
                   {"VELMORA_OAUTH_BROKER", fake.url()},
                   {"VELMORA_DISABLE_OAUTH_BROKER", ""},
                   {"VELMORA_BAIDU_ACCESS_TOKEN", ""},
                   {"VELMORA_BAIDU_REFRESH_TOKEN", ""}});
  const std::string d = "http://127.0.0.1:" + std::to_string(port);
  Http http;
  // Until the daemon listens, requests fail and count as not ready. If it never answers, its
  // stderr is printed.
  ASSERT_TRUE(waitFor([&] { auto r = http.get(d + "/health"); return r && r->status == 200; }, 15s)) << p.stderrText();

  auto status = bodyOf(http.get(d + "/api/baidu/status"));
  EXPECT_EQ(status["bound"], false) << status;
  EXPECT_EQ(status["oauthConfigured"], true);
  EXPECT_EQ(http.get(d + "/api/baidu/list")->status, 401);

  // The browser goes to the broker and comes back to the finish page.
  auto start = bodyOf(http.post(d + "/api/baidu/oauth/start"));
  ASSERT_EQ(start["ok"], true) << start;
  // Plays the browser's part: opens the address that start returned and stops at the redirect.
  auto atBroker = http.get(start["url"]);
  ASSERT_TRUE(atBroker);
  ASSERT_EQ(atBroker->status, 302);
  std::string back = atBroker->header("Location");
  // The ticket must come back to this daemon's own port.
  ASSERT_TRUE(back.starts_with(d + "/api/baidu/oauth/finish?ticket=")) << back;
  // Opening this page completes the binding, which the next status call confirms.
  auto page = http.get(back);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("已连接百度网盘"), std::string::npos) << page->body;

  status = bodyOf(http.get(d + "/api/baidu/status"));
  EXPECT_EQ(status["bound"], true) << status;
  EXPECT_EQ(status["name"], "测试网盘用户");
  // A missing quota reads as 0 and fails here.
  EXPECT_GT(status.value("quotaTotal", 0LL), 0);

  auto root_ = bodyOf(http.get(d + "/api/baidu/list?path=/"));
  ASSERT_EQ(root_["ok"], true) << root_;
  bool resident = false;
  // The fake was never given this folder, so finding it shows that listing the root created it. A
  // plain file of that name would not count.
  for (const auto& e : root_["entries"]) resident |= e["name"] == "同步文件" && e["dir"] == true;
  EXPECT_TRUE(resident) << root_;
  EXPECT_EQ(bodyOf(http.post(d + "/api/baidu/mkdir", R"({"dir":"/docs","name":"new"})"))["path"], "/docs/new");
  // The file a.txt and the folder just made.
  EXPECT_EQ(bodyOf(http.get(d + "/api/baidu/list?path=/docs"))["entries"].size(), 2u);

  // No token or ticket ever reaches the log.
  std::string log = readTextFile(home + "/.velmora-personal/ravik-daemon.log");
  EXPECT_EQ(log.find("fake-access-"), std::string::npos);
  // The finish address carried a ticket in its query, so a request logged with its full address
  // would be caught here.
  EXPECT_EQ(log.find("fake-ticket-"), std::string::npos);

  EXPECT_EQ(bodyOf(http.post(d + "/api/baidu/disconnect")), json({{"ok", true}}));
  // The same folder was listed moments ago; its entries must not be served once the account is
  // gone.
  EXPECT_EQ(http.get(d + "/api/baidu/list?path=/docs")->status, 401);
  p.signal(SIGTERM);
  // SIGTERM must lead to an orderly exit with code 0 within 10 s, not to death by the signal.
  EXPECT_EQ(p.wait(10s), 0);
}
