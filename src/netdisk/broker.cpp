/*
 * Builds the requests to the authorisation broker and turns its replies into tokens or classified
 * errors. The start call only produces a URL for the browser, while redeem and refresh each
 * prepare a request and hand it to one shared reader, which sends it and checks the reply. The
 * error kind set by that reader is what isGrantRefused later looks at to tell a refused grant from
 * a broker that is down or broken. The two must therefore change together, since callers drop a
 * binding on that answer.
 */
#include "netdisk/broker.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <boost/url.hpp>

#include "baidupan/client.hpp"
#include "common/json.hpp"
#include "common/listen_url.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::netdisk {

namespace {

// 1,048,576 bytes (1 MiB), the most that is read of a broker reply.
constexpr std::size_t kMaxReply = 1u << 20;

// The reply text for an error message, with any token values blanked: a
// malformed reply may still carry them, and error texts reach the log.
std::string redactedBody(std::string_view body) {
  std::string text = trim(body);
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return text;
  bool changed = false;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Lower-cased first, so "accessToken" and "refreshToken" both match "token".
    std::string key = toLowerASCII(it.key());
    if (key.find("token") != std::string::npos) {
      it.value() = "***";
      changed = true;
    }
  }
  // Dumped anew only when a value was blanked; otherwise the reply keeps its own spacing and key
  // order.
  return changed ? v->dump() : text;
}

std::string withoutTrailingSlash(const std::string& s) { return trimRightChars(s, "/"); }

}  // namespace

Result<std::string> brokerStartURL() {
  std::string base = oauthBroker();
  if (base.empty()) return fail("未配置授权中转");
  const std::string start = base + "/oauth/baidu/start";
  auto parsed = boost::urls::parse_absolute_uri(start);
  if (!parsed) return fail(Error(parsed.error().message()));
  boost::urls::url u = *parsed;
  std::map<std::string, std::vector<std::string>> params;
  for (auto p : u.params()) params[std::string(p.key)].push_back(p.has_value ? std::string(p.value) : "");
  // Assignment, not an append: a return_to already in the address is replaced, so the broker gets
  // exactly one.
  params["return_to"] = {withoutTrailingSlash(ListenURL()) + "/api/baidu/oauth/finish"};
  // The query again, names ascending.
  baidupan::QueryParams q;
  for (const auto& [k, vs] : params)
    for (const auto& v : vs) q.emplace_back(k, v);
  // The old parameters were copied into q above, so they must go before withQuery adds them again.
  u.remove_query();
  return baidupan::withQuery(u.buffer(), q);
}

Result<baidupan::TokenResult> brokerRedeem(const Context& ctx, std::string_view ticket) {
  std::string base = oauthBroker();
  if (base.empty()) return fail("未配置授权中转");
  HttpRequest req;
  req.url = baidupan::withQuery(base + "/oauth/baidu/redeem", {{"ticket", std::string(ticket)}});
  return readBrokerToken(ctx, std::move(req));
}

Result<baidupan::TokenResult> brokerRefresh(const Context& ctx, std::string_view refreshToken) {
  std::string base = oauthBroker();
  if (base.empty()) return fail("未配置授权中转");
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/oauth/baidu/refresh";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = encodeJSON(json{{"refreshToken", std::string(refreshToken)}});
  return readBrokerToken(ctx, std::move(req));
}

Result<baidupan::TokenResult> readBrokerToken(const Context& ctx, HttpRequest req) {
  HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  HttpClient client(opts);
  auto s = client.open(ctx, std::move(req));
  if (!s) return fail(s.error());
  const int status = (*s)->status();
  std::string body;
  // A failed read leaves the body empty. That is not a JSON object, so it ends as an invalid
  // reply.
  if (auto b = (*s)->readUpTo(kMaxReply)) body = std::move(*b);
  s->reset();

  auto invalid = [&] { return fail(Error("中转服务返回无效：" + redactedBody(body))); };
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return invalid();
  // Shared by the getters below and checked once after the last of them, so a member of the wrong
  // type makes the whole reply invalid.
  std::string err;
  bool ok = getBool(*v, "ok", &err);
  baidupan::TokenResult out;
  out.accessToken = getString(*v, "accessToken", &err);
  out.refreshToken = getString(*v, "refreshToken", &err);
  out.expiresIn = getInt(*v, "expiresIn", &err);
  std::string refusal = getString(*v, "error", &err);
  if (!err.empty()) return invalid();
  const bool good = status >= 200 && status < 300;
  if (good && ok && !trim(out.accessToken).empty()) return out;
  if (refusal.empty()) refusal = redactedBody(body);
  // A refusal is a 4xx (told apart by status) or an "ok": false; a 2xx that
  // claims success without a token is a broken broker, not a refusal.
  if (!good) return fail(Error("中转服务：" + refusal, ErrorKind::httpStatus, status));
  // For example, 200 with "ok": false gives kind invalid, which isGrantRefused takes as a refusal;
  // 200 with "ok": true and a blank token gives kind plain, which it doesn't.
  return fail(Error("中转服务：" + refusal, ok ? ErrorKind::plain : ErrorKind::invalid));
}

// Cancellation and deadline are ruled out first, as they say nothing about the grant. A status
// then decides alone: 401 gives true, 503 gives false. Without a status, kind invalid counts as a
// refusal.
bool isGrantRefused(const Error& err) {
  if (err.is(ErrorKind::cancelled) || err.is(ErrorKind::deadline)) return false;
  if (const Error* h = err.find(ErrorKind::httpStatus)) return h->code() >= 400 && h->code() < 500;
  return err.is(ErrorKind::invalid);
}

}  // namespace ravik::netdisk
