#pragma once
// Shared pieces of the Netdisk endpoint tests: one fake platform per test
// program (the platform hosts are read once per process), a configuration
// store in a temporary folder, a clock that moves instead of sleeping, and
// calls of the endpoints as plain functions with the method rules applied.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baidupan/baidupan.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "netdisk/routes.hpp"
#include "netdisk/service.hpp"
#include "shared_netdisk.hpp"
#include "test_util.hpp"

namespace ravik::test {

class MovingClock final : public baidupan::Clock {
 public:
  time_point now() override {
    std::lock_guard g(mu_);
    return t_;
  }
  Status sleep(const Context& ctx, duration d) override {
    if (auto e = ctx.err()) return fail(*e);
    advance(d);
    return {};
  }
  void advance(duration d) {
    std::lock_guard g(mu_);
    if (d > duration::zero()) t_ += d;
  }

 private:
  std::mutex mu_;
  time_point t_ = time_point{} + std::chrono::hours(1000);
};

struct Call {
  http::Reply reply;
  json body;  // parsed JSON body (null when not JSON)
  std::string text() const { return reply.body; }
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    fake.reset();
    fake.setOAuthClient("", "");
    svc.emplace(deps());
  }
  ~ServiceTest() override {
    svc.reset();
    while (!env.empty()) env.pop_back();  // restore in reverse order
  }

  netdisk::ServiceDeps deps() {
    netdisk::ServiceDeps d;
    d.config = &config;
    d.clock = clock;
    d.newClient = [this](const std::string& token) {
      auto c = baidupan::New(token);
      c.rateLimiter = baidupan::newRequestLimiter(clock);
      c.clock = clock;
      return c;
    };
    d.onFolderDeleted = [this](const std::string& p) {
      std::lock_guard g(mu);
      deleted.push_back(p);
    };
    return d;
  }

  // Direct mode with the fake's token endpoint, or broker mode with the fake
  // as the broker.
  void directMode() {
    env.emplace_back("VELMORA_DISABLE_OAUTH_BROKER", "1");
    env.emplace_back("VELMORA_BAIDU_APP_KEY", "app-key");
    env.emplace_back("VELMORA_BAIDU_APP_SECRET", "app-secret");
  }
  void brokerMode() {
    env.emplace_back("VELMORA_DISABLE_OAUTH_BROKER", std::nullopt);
    env.emplace_back("VELMORA_OAUTH_BROKER", fake.url());
  }

  // Binds "token-1" with the refresh token "refresh-1" that the fake accepts once.
  void bindStored(const std::string& token = "token-1", std::int64_t lifetime = 0) {
    ASSERT_TRUE(config.SetBaiduTokens(token, "refresh-1", lifetime));
    fake.addRefreshToken("refresh-1");
  }

  Call call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.body = body;
    for (auto& route : netdisk::Routes(*svc)) {
      if (route.path != r.path) continue;
      auto h = http::withMethods(route.options.methods, route.options.bare405, route.handler);
      Call c{h(r), nullptr};
      if (auto v = parseJSON(c.reply.body)) c.body = *v;
      return c;
    }
    ADD_FAILURE() << "no route " << r.path;
    return {};
  }

  std::vector<std::string> deletedFolders() {
    std::lock_guard g(mu);
    return deleted;
  }

  FakeNetdisk& fake = sharedNetdisk();
  TempDir dir;
  std::shared_ptr<MovingClock> clock = std::make_shared<MovingClock>();
  std::deque<ScopedEnv> env = [] {
    std::deque<ScopedEnv> e;
    e.emplace_back("VELMORA_OAUTH_BROKER", std::nullopt);
    e.emplace_back("VELMORA_DISABLE_OAUTH_BROKER", "1");
    e.emplace_back("VELMORA_BAIDU_APP_KEY", std::nullopt);
    e.emplace_back("VELMORA_BAIDU_APP_SECRET", std::nullopt);
    e.emplace_back("VELMORA_BAIDU_ACCESS_TOKEN", std::nullopt);
    e.emplace_back("VELMORA_BAIDU_REFRESH_TOKEN", std::nullopt);
    return e;
  }();
  ConfigStore config{dir.path()};
  std::mutex mu;
  std::vector<std::string> deleted;
  std::optional<netdisk::NetdiskService> svc;
  Context ctx = Context::background();
};

}  // namespace ravik::test
