// OAuth 2.0 authorisation-code grant against the platform's token endpoint.

#include "baidupan/oauth.hpp"

#include <map>

#include "baidupan/client.hpp"
#include "baidupan/decode.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::baidupan {

using namespace std::chrono_literals;
using detail::Reader;

// Only builds the address and sends nothing. redirectURI must be the same text that ExchangeCode
// is given later, since OAuth has the token request repeat it.
std::string AuthorizeURL(const std::string& clientID, const std::string& redirectURI, const std::string& state) {
  return withQuery(baiduOAuthBase() + "/oauth/2.0/authorize",
                   {{"client_id", clientID},
                    {"confirm_login", "1"},
                    {"display", "page"},
                    {"force_login", "1"},
                    {"redirect_uri", redirectURI},
                    {"response_type", "code"},
                    {"scope", "basic,netdisk"},
                    {"state", state}});
}

// OAuth lets an authorization code be used once, so another exchange needs a fresh code.
Result<TokenResult> ExchangeCode(const Context& ctx, const std::string& clientID, const std::string& clientSecret,
                                 const std::string& code, const std::string& redirectURI) {
  return readToken(ctx, withQuery(baiduOAuthBase() + "/oauth/2.0/token", {{"client_id", clientID},
                                                                         {"client_secret", clientSecret},
                                                                         {"code", code},
                                                                         {"grant_type", "authorization_code"},
                                                                         {"redirect_uri", redirectURI}}));
}

// refreshToken in the result is empty when the reply carries none. Under OAuth the old one then
// stays in use, so a caller must not overwrite its stored token with the empty text.
Result<TokenResult> Refresh(const Context& ctx, const std::string& clientID, const std::string& clientSecret,
                            const std::string& refreshToken) {
  return readToken(ctx, withQuery(baiduOAuthBase() + "/oauth/2.0/token", {{"client_id", clientID},
                                                                         {"client_secret", clientSecret},
                                                                         {"grant_type", "refresh_token"},
                                                                         {"refresh_token", refreshToken}}));
}

// Uses the process-wide HTTP client directly, without a Client or its limiter, under its own 30 s
// limit. The checks run from the outside in: HTTP status, JSON syntax, member types, OAuth error,
// missing token; the first to fail decides the error.
Result<TokenResult> readToken(const Context& ctx, const std::string& url) {
  auto rctx = ctx.withTimeout(30s);
  HttpRequest req;
  req.url = url;
  auto s = defaultHTTPClient()->open(rctx, std::move(req));
  if (!s) {
    rctx.cancel();
    return fail(s.error());
  }
  const int status = (*s)->status();
  std::string body;
  {
    std::string tmp(64 * 1024, '\0');
    constexpr std::size_t cap = 1u << 20;
    // Reads at most 1 MiB. As in exchange, a read error ends the body early unless the time limit
    // or the caller ended the context, which is then the error returned.
    while (body.size() < cap) {
      auto n = (*s)->read(tmp.data(), std::min(tmp.size(), cap - body.size()));
      if (!n) {
        if (auto e = rctx.err()) {
          rctx.cancel();
          return fail(*e);
        }
        break;
      }
      if (*n == 0) break;
      body.append(tmp.data(), *n);
    }
  }
  // The stream is released before its context is cancelled, and both before the checks below,
  // whose early returns therefore need no cleanup.
  s->reset();
  rctx.cancel();
  // The kinds let a caller tell a refused grant (a 4xx, or an OAuth error
  // code) from a platform that is down.
  if (status < 200 || status >= 300)
    return fail(Error(fmt::format("百度 OAuth HTTP {}: {}", status, trim(body)), ErrorKind::httpStatus, status));

  TokenResult out;
  std::string error, desc;
  json v;
  if (trimView(body).empty()) return fail("unexpected end of JSON input");
  try {
    v = json::parse(body);
  } catch (const json::exception& e) {
    return fail(Error(std::string("json: ") + e.what()));
  }
  Reader r;
  if (r.begin(v)) {
    out.accessToken = r.str(v, "access_token");
    out.refreshToken = r.str(v, "refresh_token");
    out.expiresIn = r.i64(v, "expires_in");
    error = r.str(v, "error");
    desc = r.str(v, "error_description");
  }
  // A member of the wrong type has been read as empty or 0, so this must come before the values
  // are used; otherwise a malformed error member would pass for none.
  if (auto st = r.status(); !st) return fail(st.error());
  // A 2xx reply can still carry an OAuth error; it gets kind invalid, where a refusal by status
  // gets httpStatus.
  if (!error.empty()) return fail(Error(fmt::format("百度 OAuth：{} {}", error, desc), ErrorKind::invalid));
  // A successful result thus has a non-blank accessToken, while refreshToken may be empty and
  // expiresIn 0.
  if (trimView(out.accessToken).empty()) return fail("百度未返回 access_token");
  return out;
}

}  // namespace ravik::baidupan
