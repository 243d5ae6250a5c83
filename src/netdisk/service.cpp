/*
 * Keeps one account's tokens usable and hands out clients built from them. Requests pass through
 * requireBaidu to baiduClient, which refreshes a token close to expiry; callers whose token was
 * refused come in through refreshAfterRefusal. Refreshing, binding and unbinding all change the
 * stored tokens, so they take turns through one gate, which a thread must not enter again while it
 * holds it. Pending authorisations live in a separate map under their own mutex. Binding and
 * unbinding also empty the directory cache, since its listings belong to the old account.
 */
#include "netdisk/service.hpp"

#include <ctime>

#include "common/hash.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "netdisk/broker.hpp"

namespace ravik::netdisk {

namespace {

// Wall-clock seconds, to compare with the stored token expiry. The injected clock plays no part
// here, so moving it does not make a token expire.
std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

NetdiskService::NetdiskService(ServiceDeps deps) : deps_(std::move(deps)), cache_(deps_.clock) {
  if (!deps_.clock) deps_.clock = baidupan::systemClock();
  if (!deps_.newClient) {
    // One HTTP client for every call of the service, so connections to the
    // platform are reused from one request to the next.
    auto http = std::make_shared<HttpClient>();
    // The lambda owns a share of the HTTP client, which therefore lives as long as this function
    // or a client made by it.
    deps_.newClient = [http](const std::string& token) {
      auto c = baidupan::New(token);
      c.HTTPClient = http;
      return c;
    };
  }
}

baidupan::Client NetdiskService::newClient(const std::string& accessToken) const {
  return deps_.newClient(accessToken);
}

void NetdiskService::folderDeleted(const std::string& remoteFolder) const {
  if (deps_.onFolderDeleted) deps_.onFolderDeleted(remoteFolder);
}

// ---- the refresh gate ------------------------------------------------------

Status NetdiskService::enterGate(const Context& ctx) {
  // The gate is a flag and not a held mutex, so gateMu_ is free during the network calls made
  // inside the gate and waiters can still give up when their context ends. On failure the flag is
  // left alone, as it belongs to another caller.
  std::unique_lock lk(gateMu_);
  if (!ctx.waitUntil(gateCv_, lk, [&] { return !changing_; })) return fail(ctx.err().value_or(Error::cancelled()));
  changing_ = true;
  return {};
}

void NetdiskService::leaveGate() {
  {
    // Changed under the mutex, else a waiter that has just tested the flag but is not yet asleep
    // could miss the wake-up.
    std::lock_guard g(gateMu_);
    changing_ = false;
  }
  // All waiters wake; the first to get the mutex sets the flag again and the others go back to
  // waiting.
  gateCv_.notify_all();
}

// Scope guard for the gate, so each early return of its users releases it. Call enter at most once
// per object.
class NetdiskService::Gate {
 public:
  explicit Gate(NetdiskService& s) : s_(s) {}
  ~Gate() {
    // After a failed enter the gate belongs to someone else, and releasing it here would let two
    // changes run at once.
    if (held_) s_.leaveGate();
  }
  Status enter(const Context& ctx) {
    auto st = s_.enterGate(ctx);
    held_ = st.has_value();
    return st;
  }

 private:
  NetdiskService& s_;
  bool held_ = false;
};

// ---- working clients -------------------------------------------------------

Result<baidupan::Client> NetdiskService::baiduClient(const Context& ctx) {
  if (!deps_.config) return fail("配置不可用");
  auto snap = deps_.config->Snapshot();
  std::string token = trim(snap.BaiduAccessToken);
  if (token.empty()) return fail("尚未连接百度网盘");
  // An expiry of 0 or less means unknown and skips the early refresh. With an expiry of 1000, the
  // refresh starts at 881 (880 < 881) but not yet at 880.
  if (snap.BaiduExpiresAt > 0 && snap.BaiduExpiresAt - 120 < unixNow() && !trim(snap.BaiduRefreshToken).empty()) {
    if (auto fresh = refreshAfterRefusal(ctx, token)) return fresh;
  }
  return newClient(token);
}

Result<baidupan::Client> NetdiskService::refreshBaidu(const Context& ctx) {
  if (!deps_.config) return fail("无法刷新百度授权");
  // The token is read before waiting at the gate. That lets refreshLocked notice that it was
  // replaced in the meantime.
  return refreshAfterRefusal(ctx, trim(deps_.config->Snapshot().BaiduAccessToken));
}

Result<baidupan::Client> NetdiskService::refreshAfterRefusal(const Context& ctx, const std::string& refusedToken) {
  if (!deps_.config) return fail("无法刷新百度授权");
  Gate gate(*this);
  if (auto st = gate.enter(ctx); !st) return fail(st.error());
  return refreshLocked(ctx, trim(refusedToken));
}

// Needs the gate held and deps_.config set. seenToken must be trimmed, since it is compared with
// the trimmed stored token.
Result<baidupan::Client> NetdiskService::refreshLocked(const Context& ctx, const std::string& seenToken) {
  // Another caller may have refreshed (or a new account been bound) while
  // this one waited: its tokens are taken as they are, so a single-use
  // refresh token is never spent twice.
  auto snap = deps_.config->Snapshot();
  std::string stored = trim(snap.BaiduAccessToken);
  // Say two callers both saw T1. The first stores T2 and leaves the gate; the second then finds
  // T2, which differs from T1, and gets a client for it without a refresh.
  if (!stored.empty() && stored != seenToken) return newClient(stored);

  Result<baidupan::TokenResult> got;
  // A configured broker takes precedence over a local app key and secret, which are used only when
  // both are present.
  if (!oauthBroker().empty()) {
    got = brokerRefresh(ctx, snap.BaiduRefreshToken);
  } else if (std::string key = baiduAppKey(), secret = baiduAppSecret(); !key.empty() && !secret.empty()) {
    got = baidupan::Refresh(ctx, key, secret, snap.BaiduRefreshToken);
  } else {
    return fail("无法刷新百度授权");
  }
  if (!got) return fail(got.error());
  if (auto st = deps_.config->SetBaiduTokens(got->accessToken, got->refreshToken, got->expiresIn); !st)
    return fail(st.error());
  return newClient(trim(got->accessToken));
}

Result<baidupan::Client> NetdiskService::retryBaidu(const Context& ctx, const baidupan::Client& client,
                                                   const Error& err) {
  if (!baidupan::IsTokenInvalid(err)) return fail(err);
  auto fresh = refreshAfterRefusal(ctx, client.AccessToken);
  // The refresh's own error is dropped, so the caller reports the refusal that started the retry.
  if (!fresh) return fail(err);
  return fresh;
}

// The functions capture this service by pointer, so the returned source must not be used after the
// service is gone.
ClientSource NetdiskService::clientSource() {
  ClientSource src;
  src.baiduClient = [this](const Context& ctx) { return baiduClient(ctx); };
  src.refreshBaidu = [this](const Context& ctx) { return refreshBaidu(ctx); };
  src.refreshAfterRefusal = [this](const Context& ctx, const std::string& token) {
    return refreshAfterRefusal(ctx, token);
  };
  return src;
}

std::expected<baidupan::Client, http::Reply> NetdiskService::requireBaidu(const http::Request& r) {
  auto unbound = [](const std::string& msg) {
    return std::unexpected(http::jsonReply(401, ordered_json{{"ok", false}, {"error", msg}, {"code", "unbound"}}));
  };
  if (!deps_.config || !deps_.config->BaiduBound()) return unbound("尚未连接百度网盘");
  // A failed early refresh does not lead to a 401 here, because baiduClient then falls back to the
  // stored token.
  auto c = baiduClient(r.ctx);
  if (!c) return unbound(c.error().message());
  return std::move(*c);
}

// ---- binding ---------------------------------------------------------------

Status NetdiskService::bind(const Context& ctx, const baidupan::TokenResult& tokens) {
  if (!deps_.config) return fail("配置不可用");
  {
    Gate gate(*this);
    if (auto st = gate.enter(ctx); !st) return st;
    // The previous account's refresh token, expiry and profile must not
    // survive into the new binding.
    if (auto st = deps_.config->ClearBaidu(); !st) return st;
    cache_.invalidateAll();
    if (auto st = deps_.config->SetBaiduTokens(tokens.accessToken, tokens.refreshToken, tokens.expiresIn); !st)
      return st;
  }
  // The gate is already released, so a slow profile request does not hold up token refreshes. If
  // the request fails, the binding stands without a profile and bind still succeeds.
  auto c = newClient(trim(tokens.accessToken));
  if (auto info = c.UserInfo(ctx)) (void)deps_.config->SetBaiduProfile(info->name, info->avatarURL, info->uk);
  return {};
}

Status NetdiskService::unbind() {
  if (!deps_.config) return fail("配置不可用");
  Gate gate(*this);
  // Waits with the background context, so the end of a request does not abandon the unbinding.
  if (auto st = gate.enter(Context::background()); !st) return st;
  auto st = deps_.config->ClearBaidu();
  cache_.invalidateAll();
  return st;
}

bool NetdiskService::unbindIfStill(const std::string& token) {
  if (!deps_.config) return false;
  Gate gate(*this);
  if (!gate.enter(Context::background())) return false;
  // Compared inside the gate, so no refresh or binding can slip in before the clearing. If T1 was
  // refused but T2 is stored by now, the newer binding stays.
  if (trim(deps_.config->Snapshot().BaiduAccessToken) != trim(token)) return false;
  (void)deps_.config->ClearBaidu();
  cache_.invalidateAll();
  return true;
}

// ---- pending authorisations ------------------------------------------------

void NetdiskService::prunePending(baidupan::Clock::time_point now) {
  // An age of exactly 600 s is kept, in step with the <= test in takePendingState.
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.created > kPendingLifetime; });
}

Result<std::string> NetdiskService::addPendingState() {
  auto raw = randomBytes(16);
  if (!raw) return fail(raw.error());
  std::string state = hexEncode(*raw);
  auto now = deps_.clock->now();
  std::lock_guard g(pendingMu_);
  // Pruning on each add clears out authorisations that were started and never finished.
  prunePending(now);
  pending_[state] = Pending{now, false};
  return state;
}

bool NetdiskService::takePendingState(const std::string& state) {
  auto now = deps_.clock->now();
  std::lock_guard g(pendingMu_);
  auto it = pending_.find(state);
  // Broker entries share the map but cannot be redeemed as a state. Their "broker:" prefix also
  // keeps their keys apart from the plain hex states.
  if (it == pending_.end() || it->second.broker) return false;
  bool fresh = now - it->second.created <= kPendingLifetime;
  // Erased even when too old, so a state works at most once.
  pending_.erase(it);
  return fresh;
}

Status NetdiskService::addPendingBroker() {
  auto raw = randomBytes(16);
  if (!raw) return fail(raw.error());
  auto now = deps_.clock->now();
  std::lock_guard g(pendingMu_);
  prunePending(now);
  pending_["broker:" + hexEncode(*raw)] = Pending{now, true};
  return {};
}

// The caller has no state to present, so the oldest live entry is taken. With entries made at 100
// s and 300 s, a call at 650 s takes the first; a call at 750 s skips it as expired and takes the
// second.
bool NetdiskService::takePendingBroker() {
  auto now = deps_.clock->now();
  std::lock_guard g(pendingMu_);
  auto oldest = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->second.broker || now - it->second.created > kPendingLifetime) continue;
    if (oldest == pending_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  if (oldest == pending_.end()) return false;
  pending_.erase(oldest);
  return true;
}

std::size_t NetdiskService::pendingCount() const {
  std::lock_guard g(pendingMu_);
  return pending_.size();
}

// ---- result page -----------------------------------------------------------

std::string htmlEscape(std::string_view s) {
  // Each input character is handled once, so text that is already escaped gets escaped again:
  // "&lt;" becomes "&amp;lt;".
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The message is ignored on success. It is escaped because it goes into the markup, while the
// title is one of two fixed texts. The status is 200 for a failure too, and the page returns to
// "/" by script after 800 ms, or by the meta refresh after 1 s where scripts are off.
http::Reply baiduCallbackPage(bool success, std::string_view message) {
  const std::string title = success ? "已连接百度网盘" : "连接未完成";
  const std::string text = htmlEscape(success ? std::string_view("正在打开本机界面…") : message);
  std::string html = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="1;url=/">
<title>)" + title + R"(</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
font-family:system-ui,"PingFang SC","Microsoft YaHei",sans-serif;
background:linear-gradient(135deg,#e0ecff 0%,#f6e8ff 100%);color:#1f2937}
.card{padding:32px 40px;border-radius:16px;background:rgba(255,255,255,.72);
box-shadow:0 10px 30px rgba(31,41,55,.12);text-align:center;max-width:420px}
h1{font-size:20px;margin:0 0 12px}p{margin:0;color:#4b5563;word-break:break-all}
</style>
</head>
<body>
<div class="card">
<h1>)" + title + R"(</h1>
<p>)" + text + R"(</p>
</div>
<script>setTimeout(function(){location.replace("/")},800)</script>
</body>
</html>
)";
  return http::htmlReply(200, std::move(html));
}

}  // namespace ravik::netdisk
