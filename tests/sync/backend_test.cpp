/*
 * Checks how upload settings are read from the environment, and how an Uploader creates, looks up
 * and deletes sessions over HTTP. The BackendCallsTest cases work against a FakeBackend: a test
 * sets up a route or queues a fault, makes the call, then compares the result with the requests
 * the fake recorded. GoogleTest builds the fixture anew for each test, so recorded calls and
 * sessions do not carry over from one to the next.
 */
#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "sync/backend.hpp"
#include "test_util.hpp"

namespace ravik::sync {
namespace {

using test::BackendFault;
using test::FakeBackend;
using test::ScopedEnv;
using namespace std::chrono;

TEST(UploadTunables, ReadFromEnvironment) {
  // Values that are zero, negative or not numeric fall back to the defaults: 16 MiB, 300 s and 3
  // retries. A number counts up to the first other character, so "8MiB" means 8 bytes and "2x"
  // means 2 retries. Durations need a unit: "45" falls back, while "1m30s" gives 90 s and "1.5h"
  // gives 90 minutes.
  struct Case {
    const char* chunk;
    const char* timeout;
    const char* retries;
    std::int64_t wantChunk;
    nanoseconds wantTimeout;
    std::int64_t wantRetries;
  } cases[] = {
      {nullptr, nullptr, nullptr, 16 << 20, seconds(300), 3},
      {"", "", "", 16 << 20, seconds(300), 3},
      {"0", "45", "0", 16 << 20, seconds(300), 3},
      {"-5", "0s", "-1", 16 << 20, seconds(300), 3},
      {"abc", "soon", "x", 16 << 20, seconds(300), 3},
      {"1048576", "45s", "5", 1 << 20, seconds(45), 5},
      {"8MiB", "1m30s", "2x", 8, seconds(90), 2},
      {"4194304", "1.5h", "1", 4 << 20, minutes(90), 1},
  };
  for (const auto& c : cases) {
    // A null pointer unsets the variable for this round, so a value in the developer's own
    // environment cannot leak into the case.
    ScopedEnv a("RAVIK_DAEMON_CHUNK_SIZE", c.chunk ? std::optional<std::string>(c.chunk) : std::nullopt);
    ScopedEnv b("RAVIK_DAEMON_PART_TIMEOUT", c.timeout ? std::optional<std::string>(c.timeout) : std::nullopt);
    ScopedEnv r("RAVIK_DAEMON_PART_RETRIES", c.retries ? std::optional<std::string>(c.retries) : std::nullopt);
    auto t = readUploadTunables();
    EXPECT_EQ(t.chunkSize, c.wantChunk) << (c.chunk ? c.chunk : "unset");
    EXPECT_EQ(t.partTimeout, c.wantTimeout) << (c.timeout ? c.timeout : "unset");
    EXPECT_EQ(t.partRetries, c.wantRetries) << (c.retries ? c.retries : "unset");
  }
}

TEST(UploaderSetup, ResumeFileFollowsDataFolder) {
  EXPECT_EQ(NewUploaderForDataDir("/data/x")->resumePath(), "/data/x/baidu-uploads.json");
  // A folder name of nothing but spaces is not joined with the file name.
  EXPECT_EQ(NewUploaderForDataDir("   ")->resumePath(), "");
  EXPECT_EQ(NewUploaderForDataDir("")->resume(), nullptr);
}

class BackendCallsTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  Uploader up{""};
  Context ctx = Context::background();

  // By default the base is the fake's URL with a "/" added, so ordinary calls also cover the
  // removal of that slash. A test passes via to use an Uploader other than the fixture's.
  Result<Uploader::BackendSessionResp> create(std::string jwt = "jwt-1", std::string base = {},
                                              Uploader* via = nullptr) {
    if (base.empty()) base = backend.url() + "/";
    // 42, 5 and 3 turn up in the request body as targetFolderId, intervalMinutes and maxVersions,
    // and the target path loses its outer slashes.
    return (via ? *via : up).CreateBackendSession(ctx, base, 42, 5, 3, "D:\\work\\proj", "/Team/Docs/", jwt, "c1", "host");
  }
  // Leaves TargetRelativePath unset, the state in which HydrateSessionTargetPath asks the backend.
  static RecordPtr backendRecord(std::string apiBase, std::string token, std::string jwt = "jwt-1") {
    SessionData d;
    d.ID = "s1";
    d.APIBase = std::move(apiBase);
    d.Token = std::move(token);
    d.JWT = std::move(jwt);
    return std::make_shared<SessionRecord>(std::move(d));
  }
};

TEST_F(BackendCallsTest, CreateSendsSortedBodyWithBearer) {
  auto r = create();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Token.empty());
  EXPECT_GT(r->ID, 0);

  auto calls = backend.callsTo("POST", "/api/sync-sessions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/sync-sessions");  // base's trailing "/" removed
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  // Compared as exact text, so the key order and the lack of spaces matter too. In the raw string
  // the doubled backslashes are JSON escapes for single ones.
  EXPECT_EQ(calls[0].body,
            R"({"clientId":"c1","clientName":"host","intervalMinutes":5,"maxVersions":3,)"
            R"("sourceFolderLabel":"D:\\work\\proj","targetFolderId":42,"targetRelativePath":"Team/Docs"})");
}

TEST_F(BackendCallsTest, CreateWithoutJWTSendsNoAuthorization) {
  ASSERT_TRUE(create(""));
  // at() throws if no request was recorded, which fails the test instead of reading past the end.
  EXPECT_EQ(backend.calls().at(0).header("Authorization"), "");
}

TEST_F(BackendCallsTest, CreateFailures) {
  // A status failure is expected to name method, path and status, followed by the body untouched:
  // the 401 case keeps its leading space and final newline. The garbage cases include valid JSON
  // of the wrong shape, an array and a numeric token.
  struct Case {
    BackendFault fault;
    std::string wantPrefix;  // empty: only "fails"
  } cases[] = {
      {BackendFault::withStatus(401, " {\"error\":\"expired\"}\n"), "POST /api/sync-sessions 401:  {\"error\":\"expired\"}\n"},
      {BackendFault::withStatus(503, "busy"), "POST /api/sync-sessions 503: busy"},
      {BackendFault::withStatus(409, ""), "POST /api/sync-sessions 409: "},
      {BackendFault::garbage(), ""},
      {BackendFault::garbage("[1,2]"), ""},
      {BackendFault::garbage("{\"token\": 5}"), ""},
      {BackendFault::dropped(), ""},
  };
  for (const auto& c : cases) {
    backend.failNext(1, c.fault);
    // A fresh client: a pooled connection that dies is retried once by the
    // HTTP layer, which would hide a dropped answer.
    Uploader fresh("");
    auto r = create("jwt-1", {}, &fresh);
    ASSERT_FALSE(r) << c.fault.status << " " << c.fault.body;
    if (!c.wantPrefix.empty()) {
      // Compares the whole message, not just its beginning.
      EXPECT_EQ(r.error().message(), c.wantPrefix);
      // The error code carries the HTTP status, which lets callers branch without parsing the
      // message.
      EXPECT_EQ(r.error().code(), c.fault.status);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST_F(BackendCallsTest, CreateAgainstNothingListening) {
  // The port was just released, so the connection should be refused.
  int port = test::freePort();
  auto r = create("j", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  // The path appears in status errors such as "POST /api/sync-sessions 503: busy"; its absence
  // shows that this is a transport error.
  EXPECT_EQ(r.error().message().find("/api/sync-sessions"), std::string::npos) << r.error().message();
}

TEST_F(BackendCallsTest, HydrateFillsNormalisedTargetPath) {
  backend.route("GET", "/api/sync-sessions/token/(.+)", [](const test::TestRequest&, const std::smatch& m, auto&) {
    return test::TestResponse::json(200, {{"token", m[1].str()}, {"targetRelativePath", "/Team/Docs/"}});
  });
  // Two trailing slashes, both of which have to go. The token holds a space and a slash, so that
  // its encoding can be checked.
  auto rec = backendRecord(backend.url() + "//", "a b/c");
  ASSERT_TRUE(up.HydrateSessionTargetPath(ctx, rec));
  EXPECT_EQ(rec->TargetRelativePath, "Team/Docs");
  auto calls = backend.callsTo("GET", "/api/sync-sessions/token/");
  ASSERT_EQ(calls.size(), 1u);
  // Checked on target, the form as received, because path is already decoded. The slash must
  // travel as %2F, or it would split the token into two path segments.
  EXPECT_EQ(calls[0].target, "/api/sync-sessions/token/a%20b%2Fc");
  EXPECT_EQ(calls[0].bearer(), "jwt-1");
}

TEST_F(BackendCallsTest, HydrateLeavesRecordAloneWhenNothingToFill) {
  backend.route("GET", "/api/sync-sessions/token/(.+)",
                [](const test::TestRequest&, const std::smatch&, auto&) { return test::TestResponse::json(200, {{"token", "t"}}); });
  auto rec = backendRecord(backend.url(), "t");
  // An answer without targetRelativePath is still a success and leaves the record as it was.
  ASSERT_TRUE(up.HydrateSessionTargetPath(ctx, rec));
  EXPECT_EQ(rec->TargetRelativePath, "");

  // No call at all when the path is set, or token or base is missing.
  backend.clearCalls();
  auto withPath = backendRecord(backend.url(), "t");
  withPath->TargetRelativePath = "x";
  ASSERT_TRUE(up.HydrateSessionTargetPath(ctx, withPath));
  ASSERT_TRUE(up.HydrateSessionTargetPath(ctx, backendRecord(backend.url(), "")));
  ASSERT_TRUE(up.HydrateSessionTargetPath(ctx, backendRecord("", "t")));
  // A null record is accepted as well and counts as nothing to do.
  ASSERT_TRUE(up.HydrateSessionTargetPath(ctx, nullptr));
  EXPECT_TRUE(backend.calls().empty());
  EXPECT_EQ(withPath->TargetRelativePath, "x");
}

TEST_F(BackendCallsTest, HydrateFailures) {
  // One record serves all three failures. Had one of them filled the path, the next call would
  // succeed without a request and the test would notice.
  auto rec = backendRecord(backend.url(), "t");
  backend.failNext(1, BackendFault::withStatus(500, "  oops \n"));
  auto st = up.HydrateSessionTargetPath(ctx, rec);
  ASSERT_FALSE(st);
  // The body is trimmed here, from "  oops \n" to "oops", whereas creating a session reports it
  // untouched.
  EXPECT_EQ(st.error().message(), "GET sync session 500: oops");

  backend.failNext(1, BackendFault::garbage());
  EXPECT_FALSE(up.HydrateSessionTargetPath(ctx, rec));
  backend.failNext(1, BackendFault::dropped());
  EXPECT_FALSE(up.HydrateSessionTargetPath(ctx, rec));
  EXPECT_EQ(rec->TargetRelativePath, "");
}

TEST_F(BackendCallsTest, DeleteSession) {
  auto created = create();
  ASSERT_TRUE(created);
  // Uses the token the fake handed out, so that the deletion can be confirmed in its session list
  // below.
  ASSERT_TRUE(up.DeleteBackendSession(ctx, backend.url() + "/", created->Token, "jwt-1"));
  EXPECT_TRUE(backend.sessions().empty());
  auto del = backend.callsTo("DELETE", "/api/sync-sessions/token/");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].bearer(), "jwt-1");

  // 204 counts as success, 409 as failure with the status only.
  backend.failNext(1, BackendFault::withStatus(204));
  EXPECT_TRUE(up.DeleteBackendSession(ctx, backend.url(), "t", ""));
  backend.failNext(1, BackendFault::withStatus(409, "conflict body"));
  auto st = up.DeleteBackendSession(ctx, backend.url(), "t", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete session 409");

  // Cleared so that the final check sees just the call without a token, which succeeds and sends
  // nothing.
  backend.clearCalls();
  EXPECT_TRUE(up.DeleteBackendSession(ctx, backend.url(), "", "jwt"));
  EXPECT_TRUE(backend.calls().empty());
}

TEST_F(BackendCallsTest, UnauthorisedCallsFailLikeAnyOtherStatus) {
  backend.requireJWT("good");
  auto r = create("stale");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 401);
  // Only the start is compared, since the rest is the fake's own answer body.
  EXPECT_TRUE(r.error().message().starts_with("POST /api/sync-sessions 401: "));
  // The same Uploader works again with a valid token, so the earlier 401 leaves no lasting state
  // behind.
  EXPECT_TRUE(create("good"));
}

}  // namespace
}  // namespace ravik::sync
