// The fake backend answers the calls later code relies on; these checks keep
// its bookkeeping honest for the tests built on it.

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "fake_backend.hpp"

namespace ravik::test {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so stored files, pending faults and recorded
// calls don't carry over from one test to the next.
class FakeBackendTest : public ::testing::Test {
 protected:
  FakeBackend fb;
  HttpClient client;

  // A path starting with "http" is used as a whole URL, which the part URLs of an object upload
  // need; others are put behind the fake's own URL. An empty jwt leaves the Authorization header
  // out. A transport error marks the test as failed and yields a blank reply, so the caller goes
  // on with status and body at their defaults.
  HttpReply call(std::string method, std::string path, std::string body = {}, std::string jwt = "j") {
    HttpRequest req;
    req.method = std::move(method);
    req.url = path.rfind("http", 0) == 0 ? path : fb.url() + path;
    req.body = std::move(body);
    if (!jwt.empty()) req.headers.emplace_back("Authorization", "Bearer " + jwt);
    auto r = client.send(Context::background(), std::move(req));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpReply{};
  }
  // Reports into folder 7, the folder the contentOf checks look in, and returns the file ID that
  // the upload calls need.
  std::int64_t report(const std::string& rel) {
    auto r = call("POST", "/api/folders/7/report", json{{"relativePath", rel}, {"fileSize", 3}}.dump());
    return json::parse(r.body)["id"];
  }
};

TEST_F(FakeBackendTest, ChunkedUploadStoresVersionsForDownload) {
  std::int64_t id = report("proj/a.txt");
  EXPECT_EQ(report("proj/a.txt"), id);  // the same path keeps its file ID
  std::string content = "hello world";
  // 11 bytes in chunks of 4 make 3 parts, of 4, 4 and 3 bytes.
  auto init = json::parse(call("POST", fmt::format("/api/files/{}/uploads", id),
                               json{{"fileSize", content.size()}, {"chunkSize", 4}}.dump()).body);
  EXPECT_EQ(init["totalParts"], 3);
  std::string up = init["uploadId"];
  // Part numbers start at 1, so part n begins at byte (n - 1) * 4. For part 3 that is byte 8,
  // where substr stops at the end of the text and gives "rld".
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(call("PUT", fmt::format("/api/files/{}/uploads/{}/parts/{}", id, up, n), content.substr((n - 1) * 4, 4)).status, 200);
  // A wrong checksum is refused but must not use up the upload: the next call completes the same
  // upload ID without sending the parts again.
  auto bad = call("POST", fmt::format("/api/files/{}/uploads/{}/complete", id, up), json{{"checksum", "sha256:00"}}.dump());
  EXPECT_EQ(bad.status, 400);
  auto done = call("POST", fmt::format("/api/files/{}/uploads/{}/complete", id, up),
                   json{{"checksum", "sha256:" + sha256Hex(content)}}.dump());
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(fb.contentOf(7, "proj/a.txt"), content);

  auto versions = json::parse(call("GET", fmt::format("/api/files/{}/versions", id)).body);
  ASSERT_EQ(versions.size(), 1u);
  auto dl = call("GET", fmt::format("/api/files/versions/{}/download", versions[0]["id"].get<std::int64_t>()));
  EXPECT_EQ(dl.body, content);

  // Only the path without an upload comes back; proj/a.txt has a version by now.
  auto missing = json::parse(call("POST", "/api/folders/7/missing-live-paths",
                                  json{{"paths", {"proj/a.txt", "proj/b.txt"}}}.dump()).body);
  EXPECT_EQ(missing["missing"], json({"proj/b.txt"}));
}

TEST_F(FakeBackendTest, ObjectMultipartUpload) {
  // This has to be set before the prepare call, whose answer depends on it.
  fb.withState([](FakeBackend::State& s) {
    s.objectEnabled = true;
    s.objectMultipart = true;
    s.objectPartSize = 5;
    return 0;
  });
  std::int64_t id = report("o.bin");
  // 12 bytes in parts of 5 need 3 URLs, for 5, 5 and 2 bytes. No part has been uploaded yet, hence
  // the count of 0.
  auto prep = json::parse(call("POST", fmt::format("/api/files/{}/object-upload/prepare?fileSize=12", id)).body);
  ASSERT_EQ(prep["partUrls"].size(), 3u);
  EXPECT_EQ(prep["partCount"], 0);
  std::string data = "0123456789ab";
  json parts = json::array();
  for (int n = 1; n <= 3; ++n) {
    // The part goes to its URL without a bearer token. The ETag of each reply is kept, because the
    // complete call lists it beside the part number.
    auto r = call("PUT", prep["partUrls"][n - 1].get<std::string>(), data.substr((n - 1) * 5, 5), "");
    parts.push_back({{"partNumber", n}, {"eTag", r.header("ETag")}});
  }
  EXPECT_EQ(call("POST", fmt::format("/api/files/{}/object-upload/complete", id),
                 json{{"versionId", prep["versionId"]}, {"parts", parts}}.dump()).status, 200);
  EXPECT_EQ(fb.contentOf(7, "o.bin"), data);
}

TEST_F(FakeBackendTest, FormUploadOfAnEmptyMarker) {
  std::int64_t id = report("d/.tolvo-empty-dir");
  HttpRequest req;
  req.method = "POST";
  req.url = fb.url() + fmt::format("/api/files/{}/upload?maxVersions=3", id);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
  // The line break before the closing boundary belongs to the boundary and not to the content, so
  // this form carries a file of zero bytes.
  req.body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\".tolvo-empty-dir\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n";
  auto r = client.send(Context::background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(fb.contentOf(7, "d/.tolvo-empty-dir"), "");
}

TEST_F(FakeBackendTest, FaultsApplyToTheNextMatchingCallsOnly) {
  // The GET below matches neither method nor path, so it must not use up one of the two faults.
  fb.failNext(2, BackendFault::withStatus(503, "busy"), "POST", "/api/folders/");
  EXPECT_EQ(call("GET", "/api/sync-sessions/token/x").status, 404);  // not matched
  EXPECT_EQ(call("POST", "/api/folders/1/report", "{}").status, 503);
  EXPECT_EQ(call("POST", "/api/folders/1/report", "{}").status, 503);
  EXPECT_EQ(call("POST", "/api/folders/1/report", json{{"relativePath", "x"}}.dump()).status, 200);

  fb.requireJWT("good");
  EXPECT_EQ(call("POST", "/api/folders/1/report", json{{"relativePath", "x"}}.dump(), "bad").status, 401);
  EXPECT_EQ(call("POST", "/api/folders/1/report", json{{"relativePath", "x"}}.dump(), "good").status, 200);

  // Refused calls are recorded too. In order they are two faults, one success, the bad token at
  // index 3 and the good one.
  auto calls = fb.callsTo("POST", "/api/folders/1/report");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].status, 503);
  EXPECT_EQ(calls[3].status, 401);
  EXPECT_EQ(calls[3].bearer(), "bad");
}

TEST_F(FakeBackendTest, SessionsByClientAreRemovedTogether) {
  for (auto c : {"c1", "c1", "c2"})
    call("POST", "/api/sync-sessions", json{{"clientId", c}, {"targetFolderId", 1}}.dump());
  // Both sessions of c1 go with one call, and the session of c2 must survive it.
  EXPECT_EQ(call("DELETE", "/api/sync-sessions/by-client/c1").status, 204);
  ASSERT_EQ(fb.sessions().size(), 1u);
  EXPECT_EQ(fb.sessions()[0].clientId, "c2");
}

}  // namespace
}  // namespace ravik::test
