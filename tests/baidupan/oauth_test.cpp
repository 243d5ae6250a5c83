// Authorisation URL and the token endpoint.

#include <gtest/gtest.h>

#include "netdisk_fixture.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;

// Adds nothing to NetdiskTest but a suite name of its own; SetUp still resets the shared fake
// before each test.
class OAuth : public NetdiskTest {};

// The whole string is compared, so a moved key or a changed escape fails. Keys stand in
// alphabetical order, and reserved characters in values are percent-encoded: the comma in the
// scope becomes %2C.
TEST_F(OAuth, AuthorizeURLListsKeysInOrder) {
  auto u = AuthorizeURL("key1", "http://127.0.0.1:38734/api/baidu/oauth/callback", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(u, fake.url() +
                   "/oauth/2.0/authorize?client_id=key1&confirm_login=1&display=page&force_login=1"
                   "&redirect_uri=http%3A%2F%2F127.0.0.1%3A38734%2Fapi%2Fbaidu%2Foauth%2Fcallback"
                   "&response_type=code&scope=basic%2Cnetdisk&state=0123456789abcdef0123456789abcdef");
}

TEST_F(OAuth, CodeExchangeAndRefreshAgainstThePlatform) {
  // The fake checks this pair at the token endpoint, which is why the wrong secret near the end
  // gets a 401.
  fake.setOAuthClient("key1", "secret1");
  // The authorize page redirects at once with a code for the redirect URI.
  HttpClient http({.maxRedirects = 0});
  // With maxRedirects at 0 the 302 itself comes back, so nothing has to listen on the redirect
  // address.
  auto page = http.send(ctx, {.url = AuthorizeURL("key1", "http://127.0.0.1:9/cb", "st")});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  auto loc = page->header("Location");
  // Cuts out the text between "code=" and "&state", which works only while state directly follows
  // code. For "code=abc&state=st" the length is the position of "&state" minus the start of "abc",
  // so 3.
  auto code = loc.substr(loc.find("code=") + 5, loc.find("&state") - loc.find("code=") - 5);
  EXPECT_TRUE(loc.ends_with("&state=st")) << loc;

  auto t = ExchangeCode(ctx, "key1", "secret1", code, "http://127.0.0.1:9/cb");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->accessToken.empty());
  EXPECT_FALSE(t->refreshToken.empty());
  EXPECT_EQ(t->expiresIn, 2592000);
  auto req = fake.requests("token").back();
  EXPECT_EQ(req.target.substr(0, req.target.find('?')), "/oauth/2.0/token");
  // The parameters travel in the query string, again in alphabetical order, and the redirect URI
  // must be the one the code was issued for.
  EXPECT_EQ(req.target.substr(req.target.find('?') + 1),
            "client_id=key1&client_secret=secret1&code=" + code +
                "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb");
  EXPECT_EQ(req.header("User-Agent"), "");

  // The issued token works; the code is spent.
  fake.setAcceptAnyToken(false);
  // From here the fake accepts only tokens it issued, so this success proves that the exchanged
  // token is real; the made-up token below is the counter-check.
  auto c = client(t->accessToken);
  EXPECT_TRUE(c.Quota(ctx));
  EXPECT_TRUE(IsTokenInvalid(client("made-up").Quota(ctx).error()));
  auto spent = ExchangeCode(ctx, "key1", "secret1", code, "http://127.0.0.1:9/cb");
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().message(),
            R"(百度 OAuth HTTP 400: {"error":"invalid_grant","error_description":"Invalid authorization code"})");

  auto r = Refresh(ctx, "key1", "secret1", t->refreshToken);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->accessToken, t->accessToken);
  // The offset of '?' comes from the earlier exchange request; it fits here because both requests
  // go to the same path.
  EXPECT_EQ(fake.requests("token").back().target.substr(req.target.find('?') + 1),
            "client_id=key1&client_secret=secret1&grant_type=refresh_token&refresh_token=" + t->refreshToken);
  // Uses the newest refresh token, so the secret is the only thing wrong with this call.
  auto wrongSecret = Refresh(ctx, "key1", "nope", r->refreshToken);
  ASSERT_FALSE(wrongSecret);
  EXPECT_TRUE(wrongSecret.error().message().starts_with("百度 OAuth HTTP 401: ")) << wrongSecret.error().message();
}

TEST_F(OAuth, TokenRepliesAndTheirErrors) {
  struct Case {
    std::string name;
    FakeNetdisk::Fault reply;
    std::string want;  // error text, or empty for success
    // Compared only when want is empty.
    TokenResult ok;
  };
  auto body = [](int status, std::string b) {
    return FakeNetdisk::Fault{.api = "token", .status = status, .body = std::move(b),
                              .contentType = "application/json"};
  };
  // The status is judged before the body: a 400 gives its trimmed text even when that is valid
  // JSON, while a 200 can still fail through an error key. A token of blanks counts as missing,
  // yet " at " keeps its spaces. Absent fields stay "" and 0.
  const std::vector<Case> cases = {
      {"oauth error in a 200", body(200, R"({"error":"invalid_grant","error_description":"refresh token expired"})"),
       "百度 OAuth：invalid_grant refresh token expired"},
      {"json error in a 400 is not decoded", body(400, R"( {"error":"invalid_client"} )"),
       R"(百度 OAuth HTTP 400: {"error":"invalid_client"})"},
      {"html 502", body(502, "<html>bad gateway</html>\n"), "百度 OAuth HTTP 502: <html>bad gateway</html>"},
      {"blank token", body(200, R"({"access_token":"   ","expires_in":10})"), "百度未返回 access_token"},
      {"not json", body(200, "<html>"), "json: "},
      {"wrong type", body(200, R"({"access_token":"a","expires_in":"10"})"),
       "json: cannot unmarshal string into field expires_in of type int64"},
      {"token only", body(200, R"({"access_token":" at "})"), "", {" at ", "", 0}},
      {"all three", body(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"scope":"x"})"), "",
       {"at", "rt", 3600}},
  };
  for (const auto& tc : cases) {
    // One reply is queued for one call, so replies and cases must stay in step.
    fake.addFault(tc.reply);
    auto r = Refresh(ctx, "k", "s", "rt0");
    if (tc.want.empty()) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
      EXPECT_EQ(r->accessToken, tc.ok.accessToken) << tc.name;
      EXPECT_EQ(r->refreshToken, tc.ok.refreshToken) << tc.name;
      EXPECT_EQ(r->expiresIn, tc.ok.expiresIn) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      // Only the start is compared, because the "not json" case fixes no more than the "json: "
      // prefix.
      EXPECT_TRUE(r.error().message().starts_with(tc.want)) << tc.name << ": " << r.error().message();
    }
  }

  // A token endpoint that does not answer in time ends with the caller's deadline.
  fake.addFault({.api = "token", .delay = std::chrono::milliseconds(2000)});
  auto slow = Refresh(ctx.withTimeout(std::chrono::milliseconds(200)), "k", "s", "rt0");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::deadline)) << slow.error().message();
}
