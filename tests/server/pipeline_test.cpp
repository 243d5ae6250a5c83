/*
 * Checks what the server does with a request around its handlers: which Origin and Host values it
 * accepts, the headers it adds, method rules, JSON encoding, logging of unmatched paths and the
 * upgrade exit. The origin and host tests call the predicates directly with tables of values. Most
 * others pass a built request through ServerFixture::call and inspect the reply without a socket.
 * The upgrade test starts a real listener, since it must see the server stop answering.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/files.hpp"
#include "common/log.hpp"
#include "server/origin.hpp"
#include "server_fixture.hpp"

using namespace ravik;
using namespace ravik::test;

TEST(Origin, LocalOriginsAndWebDomain) {
  struct Case {
    std::string origin;
    bool ok;
  };
  // The refused entries sit close to accepted ones, so matching on a prefix or suffix would fail:
  // "evilvelmora.example" ends like the web domain and "10.evil.com" starts like a private
  // address. Port and letter case make no difference, while short, hexadecimal and IPv4-mapped
  // spellings of loopback are refused. Of the private ranges, 192.168 and 10 pass but 172.16 does
  // not.
  for (const auto& tc : std::vector<Case>{
           {"http://127.0.0.1:38734", true},
           {"http://localhost:5173", true},
           {"http://[::1]:8080", true},
           {"http://192.168.1.20:9999", true},
           {"https://10.0.0.7", true},
           {"https://velmora.example", true},
           {"https://app.velmora.example:8443", true},
           {"https://APP.VELMORA.EXAMPLE", true},
           {"https://evilvelmora.example", false},
           {"https://velmora.example.evil.com", false},
           {"http://10.evil.com", false},
           {"http://192.168.evil.com", false},
           {"http://172.16.0.1", false},
           {"http://192.169.1.1", false},
           // Names that merely begin with an address are ordinary DNS names.
           {"http://127.0.0.1.example.net", false},
           {"http://192.168.1.20.example.net", false},
           {"http://10.0.0.7.example.net:8080", false},
           {"http://127.0.0.1.", false},
           {"http://127.1", false},
           {"http://0x7f.0.0.1", false},
           {"http://[::ffff:127.0.0.1]", false},
           {"https://example.com", false},
           {"null", false},
           {"", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(server::isLocalOrigin(tc.origin), tc.ok) << tc.origin;
  }
}

TEST(Origin, HostHeaderMustBeAnAddressOrLocalhost) {
  struct Case {
    std::string host;
    bool ok;
  };
  // A port is optional but must be numeric. A trailing dot, a user part, an unclosed bracket and
  // an empty value are all refused, as is a DNS name that merely starts with an address or with
  // localhost.
  for (const auto& tc : std::vector<Case>{{"127.0.0.1:38734", true},
                                          {"localhost:38734", true},
                                          {"LOCALHOST", true},
                                          {"[::1]:38734", true},
                                          {"192.168.1.4", true},
                                          {"10.1.2.3:80", true},
                                          {"attacker.example:38734", false},
                                          {"localhost.attacker.example", false},
                                          {"127.0.0.1.nip.example", false},
                                          {"127.0.0.1.example.net:38734", false},
                                          {"192.168.1.20.example.net", false},
                                          {"127.0.0.1.", false},
                                          {"user@127.0.0.1", false},
                                          {"127.0.0.1:port", false},
                                          {"[::1", false},
                                          {"", false}}) {
    EXPECT_EQ(server::isAllowedHost(tc.host), tc.ok) << tc.host;
  }
}

TEST(Pipeline, OriginPolicyAndPreflight) {
  ServerFixture f;
  {
    // makeRequest adds no Host of its own, so these cases exercise the Origin check by itself.
    auto w = f.call(makeRequest("POST", "/health", {{"Origin", "http://127.0.0.1:38734"}}));
    EXPECT_EQ(w.status, 200);
    // The caller's own origin is echoed back instead of a wildcard, and Vary keeps a cache from
    // reusing the reply for another origin.
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "http://127.0.0.1:38734");
    EXPECT_EQ(w.header("Vary"), "Origin");
    EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  }
  {
    // A preflight is answered with an empty 204 that still carries the origin header, which the
    // browser needs before it sends the real request.
    auto w = f.call(makeRequest("OPTIONS", "/api/anything", {{"Origin", "http://192.168.0.9:1234"}}));
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "http://192.168.0.9:1234");
  }
  // "null" is what browsers send for an opaque origin, such as a sandboxed frame; it is refused
  // like a foreign site.
  for (std::string bad : {"https://example.com", "http://10.evil.com", "null"}) {
    auto w = f.call(makeRequest("GET", "/health", {{"Origin", bad}}));
    EXPECT_EQ(w.status, 403) << bad;
    EXPECT_EQ(w.body, "");
  }
  {
    auto w = f.call(makeRequest("GET", "/health"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "");
  }
  // A re-pointed name is refused even without an Origin.
  auto w = f.call(makeRequest("GET", "/health", {{"Host", "attacker.example:38734"}}));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "");
}

TEST(Pipeline, HealthAndInfoAnswerAnyMethod) {
  ServerFixture f;
  // The /info body serves as the reference: /health must return the same bytes for each method
  // tried.
  auto get = f.call(makeRequest("GET", "/info"));
  for (std::string m : {"GET", "POST", "PUT", "DELETE"}) {
    auto w = f.call(makeRequest(m, "/health"));
    EXPECT_EQ(w.status, 200) << m;
    EXPECT_EQ(w.body, get.body) << m;
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  }
  auto body = get.body;
  ASSERT_EQ(body.back(), '\n');
  auto j = *parseOrderedJSON(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Key order is part of the check. The expected list is not alphabetical, so the body has to be
  // parsed with its order kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "edition", "name", "os", "arch", "clientId"}));
  EXPECT_EQ(j["edition"], "personal");
  EXPECT_EQ(j["name"], "Velmora 个人版");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["clientId"], f.config->EffectiveClientID());
}

TEST(Pipeline, MethodConventions) {
  ServerFixture f;
  server::Router& r = f.srv->router();
  auto ok = [](http::Request&) { return http::jsonReply(200, json{{"ok", true}}); };
  // Both routes share one handler and differ only in the allowed method, so a 405 must come from
  // the router's method check.
  r.handle("/t/post", ok, {.methods = http::Methods::post});
  r.handle("/t/get", ok, {.methods = http::Methods::get});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const auto& tc : std::vector<Case>{
           {"GET", "/t/post", 405, "{\"error\":\"仅支持 POST\",\"ok\":false}\n"},
           {"POST", "/t/get", 405, "{\"error\":\"仅支持 GET\",\"ok\":false}\n"},
           {"POST", "/t/post", 200, "{\"ok\":true}\n"},
           {"GET", "/internal/prepare-upgrade", 405, ""},
       }) {
    auto w = f.call(makeRequest(tc.method, tc.path));
    // A wrong method on the two test routes gets a JSON error naming the right one, while
    // prepare-upgrade answers 405 with no body.
    EXPECT_EQ(w.status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(w.body, tc.body) << tc.method << " " << tc.path;
  }
  // The fixture starts exitCode at -1, so that value means exitProcess has not been called.
  EXPECT_EQ(f.exitCode.load(), -1) << "a GET of prepare-upgrade must not stop the daemon";
}

TEST(Pipeline, WriteJSONEscapesMarkup) {
  auto w = http::jsonReply(201, json{{"x", "<script>&</script>"}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"x\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n");
  EXPECT_EQ(w.body.find('<'), std::string::npos);
}

TEST(Pipeline, UnmatchedPathsAre404AndLoggedOnce) {
  ServerFixture f;
  TempDir logs;
  log::setupFileLogging(logs.path(), "t.log");
  // "/health/" counts as unmatched although "/health" exists: the trailing slash matters. The
  // first path carries a query to show that it reaches the log.
  for (std::string p : {"/api/nope?x=1", "/health/", "/nothing-here"}) {
    auto w = f.call(makeRequest("GET", p, {{"Referer", "http://127.0.0.1:38734/#/x"}}));
    EXPECT_EQ(w.status, 404) << p;
    EXPECT_EQ(w.body, "404 page not found\n");
  }
  // Ends the redirect before the file is read, so that later tests do not log into this folder.
  log::resetToStderr();
  std::string text = readTextFile(logs / "t.log");
  EXPECT_NE(text.find("[404] GET /api/nope?x=1 referer=\"http://127.0.0.1:38734/#/x\""), std::string::npos) << text;
  EXPECT_NE(text.find("[404] GET /health/ referer="), std::string::npos);
  std::size_t lines = 0;
  // Resumes one past each hit, so every occurrence is counted once; a request logged twice would
  // push the total above 3.
  for (auto pos = text.find("[404]"); pos != std::string::npos; pos = text.find("[404]", pos + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << "one line per unmatched request";
}

TEST(Pipeline, PrepareUpgradeStopsSessionsAnswersThenExits) {
  std::atomic<bool> stopped{false};
  server::ServerDeps deps;
  // The callback writes to stopped by reference, so stopped is declared before the fixture and
  // outlives it.
  deps.stopAllSessions = [&] { stopped = true; };
  ServerFixture f(std::move(deps));
  std::string base = f.start();
  HttpClient c;
  auto r = c.send(Context::background(), {.method = "POST", .url = base + "/internal/prepare-upgrade"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_TRUE(stopped);
  // The exit follows the reply, so it is polled for. The fixture's exitProcess only records the
  // code, which keeps the test process alive.
  EXPECT_TRUE(waitFor([&] { return f.exitCode == 0; }, std::chrono::seconds(5)));
  EXPECT_FALSE(c.send(Context::background(), {.url = base + "/health", .timeout = std::chrono::milliseconds(400)}));
}
