// Account binding endpoints: status with profile and quota, authorisation
// start (directly with the platform or through the broker), the platform's
// callback, the broker's finish, and disconnect.

#include "baidupan/oauth.hpp"
#include "common/listen_url.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "netdisk/broker.hpp"
#include "netdisk/routes.hpp"

namespace ravik::netdisk {

namespace {

using http::Reply;
using http::Request;

// Reported by handleStatus after the binding was dropped, so the user learns why a connected
// account suddenly shows as unbound.
constexpr const char* kTokenDead = "百度网盘登录状态已失效（可能是修改了密码或取消了应用授权），请重新连接";

// Used both for the authorise URL and for the code exchange. OAuth requires the two redirect
// addresses to match, so both must come from here, and the path must stay equal to the callback
// entry in AccountRoutes. The listen URL loses its trailing "/" first, so the join doesn't produce
// "//api".
std::string callbackURI() { return trimRightChars(ListenURL(), "/") + "/api/baidu-netdisk/oauth/callback"; }

// Answers 200 in each case and puts failures in "error", so "ok" says nothing about the account.
// The stored profile is filled in first and live data laid over it, which lets the page show a
// name while the platform can't be reached.
Reply handleStatus(NetdiskService& svc, Request& r) {
  ConfigStore* cfg = svc.config();
  struct {
    bool bound = false, configured = false;
    std::string name, avatar, uk, error;
    long long vipType = 0;
    baidupan::QuotaResult quota;
  } s;
  auto reply = [&] {
    ordered_json j;
    j["ok"] = true;
    j["bound"] = s.bound;
    j["oauthConfigured"] = s.configured;
    if (!s.name.empty()) j["name"] = s.name;
    if (!s.avatar.empty()) j["avatar"] = s.avatar;
    if (!s.uk.empty()) j["uk"] = s.uk;
    j["vipType"] = s.vipType;
    // A zero figure is left out, so a missing quota key means either zero or a failed quota call;
    // "error" tells the two apart.
    if (s.quota.total) j["quotaTotal"] = s.quota.total;
    if (s.quota.used) j["quotaUsed"] = s.quota.used;
    if (s.quota.free) j["quotaFree"] = s.quota.free;
    if (!s.error.empty()) j["error"] = s.error;
    return http::jsonReply(200, j);
  };
  // Without a config store the reply is built from the defaults: unbound, not configured, vipType
  // 0.
  if (!cfg) return reply();
  auto snap = cfg->Snapshot();
  s.bound = cfg->BaiduBound();
  s.configured = cfg->BaiduOAuthConfigured();
  s.name = snap.BaiduName;
  s.avatar = snap.BaiduAvatar;
  s.uk = snap.BaiduUK;
  if (!s.bound) return reply();

  auto client = svc.baiduClient(r.ctx);
  if (!client) {
    s.error = client.error().message();
    return reply();
  }
  auto quota = client->Quota(r.ctx);
  if (!quota && baidupan::IsTokenInvalid(quota.error())) {
    // The binding is dropped only when the platform has plainly given up on
    // it: the refreshed token is refused too, or the refresh itself was
    // refused. A network failure or a broker that is down leaves it alone,
    // and so does a binding that changed meanwhile.
    const std::string refused = client->AccessToken;
    // The refused token goes along so that a refresh made meanwhile by another caller can be
    // reused. It was copied beforehand because *client is replaced below, while the unbind in the
    // other branch still needs the old value.
    auto fresh = svc.refreshAfterRefusal(r.ctx, refused);
    bool dead = false;
    if (fresh) {
      *client = std::move(*fresh);
      quota = client->Quota(r.ctx);
      // The order of the conditions matters: unbindIfStill changes stored state and runs only once
      // the new token has been refused as well. If it returns false, the second quota error is
      // reported and the account stays bound.
      dead = !quota && baidupan::IsTokenInvalid(quota.error()) && svc.unbindIfStill(client->AccessToken);
    } else if (isGrantRefused(fresh.error())) {
      dead = svc.unbindIfStill(refused);
    } else {
      // The refresh failed for a reason other than a refusal, such as a timeout. That error
      // replaces the token error, so the page shows the obstacle that really stands in the way.
      quota = std::unexpected(fresh.error());
    }
    if (dead) {
      s.bound = false;
      s.error = kTokenDead;
      return reply();
    }
  }
  if (quota)
    s.quota = *quota;
  else
    s.error = quota.error().message();
  // A failed or nameless profile reply is ignored and the stored profile stays in the answer.
  // vipType isn't passed to SetBaiduProfile, so it is 0 whenever this lookup fails.
  if (auto info = client->UserInfo(r.ctx); info && !info->name.empty()) {
    s.name = info->name;
    s.avatar = info->avatarURL;
    s.uk = info->uk;
    s.vipType = info->vipType;
    (void)cfg->SetBaiduProfile(info->name, info->avatarURL, info->uk);
  }
  return reply();
}

Reply handleOAuthStart(NetdiskService& svc, Request&) {
  ConfigStore* cfg = svc.config();
  if (!cfg || !cfg->BaiduOAuthConfigured()) return http::jsonError(400, "当前版本尚未开通网盘连接");
  // A configured broker takes precedence over direct authorisation. The URL is built before the
  // pending start is recorded, so a malformed broker address leaves no start behind.
  if (!oauthBroker().empty()) {
    auto url = brokerStartURL();
    if (!url) return http::jsonError(400, url.error().message());
    // The finish redeems a ticket only for a start made here, so a page
    // elsewhere cannot bind its own account by sending the browser there.
    if (auto st = svc.addPendingBroker(); !st) return http::jsonError(500, st.error().message());
    return http::jsonReply(200, ordered_json{{"ok", true}, {"url", *url}});
  }
  // The state travels inside the authorise URL and comes back in the callback's query, where
  // handleOAuthCallback matches it against the pending ones.
  auto state = svc.addPendingState();
  if (!state) return http::jsonError(500, state.error().message());
  return http::jsonReply(200,
                         ordered_json{{"ok", true}, {"url", baidupan::AuthorizeURL(baiduAppKey(), callbackURI(), *state)}});
}

// Common end of the direct and the broker path: both have a token result by now and answer with a
// page for the browser, not JSON.
Reply finishBinding(NetdiskService& svc, Request& r, const baidupan::TokenResult& tokens) {
  if (auto st = svc.bind(r.ctx, tokens); !st) return baiduCallbackPage(false, st.error().message());
  return baiduCallbackPage(true, "");
}

Reply handleOAuthCallback(NetdiskService& svc, Request& r) {
  const std::string state = r.query("state");
  const std::string code = r.query("code");
  const std::string error = r.query("error");
  // Taken before the error parameter is looked at, so a cancelled authorisation gives up its
  // pending state too.
  const bool known = svc.takePendingState(state);
  if (!error.empty()) return baiduCallbackPage(false, "授权被取消或失败");
  // An unknown state stops here, before the code is exchanged; otherwise a callback nobody started
  // could bind an account.
  if (!known || code.empty()) return baiduCallbackPage(false, "授权已过期，请重试");
  if (!svc.config()) return baiduCallbackPage(false, "配置不可用");
  auto tokens = baidupan::ExchangeCode(r.ctx, baiduAppKey(), baiduAppSecret(), code, callbackURI());
  if (!tokens) {
    logf("[baidu] oauth exchange: {}", tokens.error().message());
    return baiduCallbackPage(false, tokens.error().message());
  }
  return finishBinding(svc, r, *tokens);
}

Reply handleOAuthFinish(NetdiskService& svc, Request& r) {
  const std::string ticket = trim(r.query("ticket"));
  if (ticket.empty()) return baiduCallbackPage(false, "缺少授权凭证");
  if (!svc.config()) return baiduCallbackPage(false, "配置不可用");
  // Comes after the ticket and config checks, so a request without a ticket doesn't use up the
  // pending start. It comes before the redeem, so a failed redeem needs a new start.
  if (!svc.takePendingBroker()) return baiduCallbackPage(false, "授权已过期，请重试");
  auto tokens = brokerRedeem(r.ctx, ticket);
  if (!tokens) {
    logf("[baidu] broker redeem: {}", tokens.error().message());
    return baiduCallbackPage(false, "未能完成授权，请重试");
  }
  return finishBinding(svc, r, *tokens);
}

Reply handleDisconnect(NetdiskService& svc, Request&) {
  if (!svc.config()) return http::jsonReply(500, ordered_json{{"ok", false}});
  if (auto st = svc.unbind(); !st) return http::jsonError(500, st.error().message());
  return http::jsonReply(200, ordered_json{{"ok", true}});
}

// The handler keeps a reference to svc, so the service must outlive the routes. fn is a plain
// function pointer and is copied into the closure.
http::Route route(std::string path, NetdiskService& svc, Reply (*fn)(NetdiskService&, Request&),
                  http::Methods methods) {
  http::RouteOptions o;
  o.methods = methods;
  o.bare405 = true;
  return http::Route{std::move(path), [&svc, fn](Request& r) { return fn(svc, r); }, o};
}

}  // namespace

// Two paths are also spelled elsewhere and must change together with their counterpart: the
// callback in callbackURI, and the finish in brokerStartURL's return_to.
std::vector<http::Route> AccountRoutes(NetdiskService& svc) {
  using M = http::Methods;
  return {
      route("/api/baidu/status", svc, handleStatus, M::get),
      route("/api/baidu/oauth/start", svc, handleOAuthStart, M::getOrPost),
      route("/api/baidu-netdisk/oauth/callback", svc, handleOAuthCallback, M::any),
      route("/api/baidu/oauth/finish", svc, handleOAuthFinish, M::any),
      route("/api/baidu/disconnect", svc, handleDisconnect, M::post),
  };
}

std::vector<http::Route> Routes(NetdiskService& svc) {
  auto all = AccountRoutes(svc);
  for (auto& r : BrowseRoutes(svc)) all.push_back(std::move(r));
  return all;
}

}  // namespace ravik::netdisk
