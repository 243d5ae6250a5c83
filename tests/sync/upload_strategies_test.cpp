// The upload ways of backend sessions against the fake backend (and the fake
// Netdisk for uploads with the backend's token): the order of attempts per
// edition, object uploads (single and multipart), uploads to the Netdisk
// with their one renewed preparation, chunked uploads with their part retry
// rules, and the error texts callers see.

#include <thread>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "netdisk_fixture.hpp"

namespace ravik::sync {
namespace {

using fixture::PassTest;
using test::FakeBackend;
using test::BackendFault;
using test::TestRequest;
using test::TestResponse;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs single uploads without a whole pass. send() reports a file and hands the returned id to
// uploadFileSmart, which tries the ways that env.upload allows. The tests then read the calls the
// fake backend recorded, which routeKinds() turns into short names. The fake Netdisk sits behind
// the client factory, so a test can make either side fail and see which way takes over.
class UploadTest : public PassTest {
 protected:
  test::FakeNetdisk netdisk;

  // The base runs first, so nothing it sets up can replace the client factory installed after it.
  // The factory gets the token for each client, which lets a test have single tokens refused.
  void SetUp() override {
    PassTest::SetUp();
    env.upload.netdiskClient = [this](const std::string& token) { return fixture::fakeNetdiskClient(netdisk, token); };
  }
  // Reports the file and sends it by the edition's ways.
  Status send(const std::string& rel, const std::string& content) {
    std::string p = put(rel, content);
    // For a name without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // taken. The time is a fixed 1000, not the file's own, since no snapshot is compared here.
    ChangedFile f{p, rel, rel.substr(rel.rfind('/') + 1), static_cast<std::int64_t>(content.size()), 1000,
                  "sha256:" + sha256Hex(content), false};
    SessionData d = rec->copy();
    std::string base = backend.url();
    auto id = reportFile(ctx, env.upload, base, d, f);
    // The report's error is passed on without a prefix, which is why the tests expect "report 409:
    // conflict" but "init upload: init 500: boom".
    if (!id) return fail(id.error());
    return uploadFileSmart(ctx, env.upload, base, d, *id, sha256Hex(content), f);
  }
  std::vector<std::string> paths(const std::string& method, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : backend.callsTo(method, prefix)) out.push_back(c.path);
    return out;
  }
  // The order of the checks matters: the object and Netdisk completions also end in "/complete",
  // so they have to be matched before the plain one. Calls that match nothing, such as the folder
  // report, are left out.
  std::vector<std::string> routeKinds() {
    std::vector<std::string> out;
    for (const auto& c : backend.calls()) {
      if (c.path.find("/object-upload/prepare") != std::string::npos) out.push_back("object-prepare");
      else if (c.path.find("/baidu-upload/prepare") != std::string::npos) out.push_back("baidu-prepare");
      else if (c.path.find("/baidu-upload/complete") != std::string::npos) out.push_back("baidu-complete");
      else if (c.path.rfind("/objects/", 0) == 0) out.push_back("object-put");
      else if (c.path.find("/object-upload/complete") != std::string::npos) out.push_back("object-complete");
      else if (c.path.find("/parts/") != std::string::npos) out.push_back("part");
      else if (c.path.ends_with("/uploads")) out.push_back("init");
      else if (c.path.ends_with("/complete")) out.push_back("complete");
    }
    return out;
  }
};

// "personal" tries the Netdisk and then chunks, "team" tries object storage and then chunks, and
// the empty edition tries object storage, the Netdisk and chunks in turn. A way that is switched
// off still costs its preparation call. An empty file skips object storage even where it is
// enabled, and its chunked upload goes from init straight to complete with no part.
TEST_F(UploadTest, EditionsTryTheWaysInTheirOrder) {
  struct Case {
    const char* edition;
    bool objectEnabled;
    bool baiduEnabled;
    std::string content;
    std::vector<std::string> calls;
    std::string via;
  } cases[] = {
      {"personal", true, false, "data", {"baidu-prepare", "init", "part", "complete"}, "chunked"},
      {"personal", true, true, "data", {"baidu-prepare", "baidu-complete"}, "baidu"},
      {"personal", false, true, "", {"baidu-prepare", "baidu-complete"}, "baidu"},
      {"team", true, true, "data", {"object-prepare", "object-put", "object-complete"}, "object"},
      {"team", false, true, "data", {"object-prepare", "init", "part", "complete"}, "chunked"},
      {"team", true, true, "", {"init", "complete"}, "chunked"},
      {"", true, true, "data", {"object-prepare", "object-put", "object-complete"}, "object"},
      {"", false, false, "data", {"object-prepare", "baidu-prepare", "init", "part", "complete"}, "chunked"},
      {"", false, true, "data", {"object-prepare", "baidu-prepare", "baidu-complete"}, "baidu"},
      {"", true, false, "", {"baidu-prepare", "init", "complete"}, "chunked"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("edition \"") + c.edition + "\" object " + (c.objectEnabled ? "on" : "off") +
                 " netdisk " + (c.baiduEnabled ? "on" : "off") + " size " + std::to_string(c.content.size()));
    env.upload.edition = c.edition;
    backend.withState([&](auto& s) {
      s.objectEnabled = c.objectEnabled;
      s.baiduEnabled = c.baiduEnabled;
      return 0;
    });
    backend.clearCalls();
    // A new name per case gives a new file on the backend, so the last version read below comes
    // from this case's upload.
    std::string rel = "f" + std::to_string(i++) + ".bin";
    ASSERT_TRUE(send(rel, c.content));
    EXPECT_EQ(routeKinds(), c.calls);
    std::string via = backend.withState([&](auto& s) { return s.fileByPath(7, "docs/" + rel)->versions.back().via; });
    EXPECT_EQ(via, c.via);
    if (c.via == "baidu")
      EXPECT_EQ(netdisk.content("/apps/backend/docs/" + rel), c.content);
    else
      EXPECT_EQ(remote(rel), c.content);
  }
}

TEST_F(UploadTest, ObjectUploadsSendPartsFromTheFileAndCompleteWithTheirTags) {
  env.upload.edition = "team";
  backend.withState([](auto& s) {
    s.objectEnabled = true;
    s.objectMultipart = true;
    s.objectPartSize = 5;
    return 0;
  });
  // 12 bytes in parts of 5 make three parts: "01234", "56789" and the short rest "AB".
  ASSERT_TRUE(send("m.bin", "0123456789AB"));
  auto puts = backend.callsTo("PUT", "/objects/");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].body, "01234");
  EXPECT_EQ(puts[2].body, "AB");
  // The part addresses get no Authorization header, so the session's token stays between the
  // daemon and the backend.
  EXPECT_EQ(puts[0].header("Authorization"), "");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  auto complete = backend.callsTo("POST", "/api/files/")[1].json();  // after the prepare
  ASSERT_TRUE(complete.contains("parts")) << complete.dump();
  EXPECT_EQ(complete["parts"][2]["partNumber"], 3);
  std::string vid = std::to_string(complete["versionId"].get<std::int64_t>());
  EXPECT_EQ(complete["parts"][2]["eTag"], "etag-" + vid + "-3");  // quotes removed
  EXPECT_EQ(complete["uploadId"], "obj-" + vid);
  EXPECT_EQ(complete["checksum"], "sha256:" + sha256Hex("0123456789AB"));
  EXPECT_EQ(remote("m.bin"), "0123456789AB");
  EXPECT_EQ(backend.callsTo("POST", "/api/files/")[0].param("maxVersions"), "3");

  // Fewer part URLs than parts: final, with an abort.
  backend.route("POST", "/api/files/(\\d+)/object-upload/prepare",
                [](const TestRequest&, const std::smatch&, FakeBackend::State&) {
                  // 12 bytes in parts of 5 need three addresses, and two are given. The error
                  // names the shortage and not a failed connection, so the count is compared
                  // before a part is sent. The space in the upload id shows that the abort encodes
                  // it: "u 9" becomes "u+9".
                  return TestResponse::json(200, json{{"enabled", true},
                                                      {"mode", "multipart"},
                                                      {"versionId", 9},
                                                      {"uploadId", "u 9"},
                                                      {"partSize", 5},
                                                      {"partUrls", {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}}});
                });
  backend.clearCalls();
  auto st = send("n.bin", "0123456789AB");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "object direct upload: prepare 返回的分片地址不足：2 < 3");
  auto aborts = backend.callsTo("DELETE", "/api/files/");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].target.substr(aborts[0].target.find('?')), "?versionId=9&uploadId=u+9");
}

// Once the backend has answered a preparation with "enabled", a failure of the object upload ends
// the whole upload. The empty edition is used because it has two more ways to fall back on, and
// neither may be tried. The abort has to name the version and the upload the preparation opened.
TEST_F(UploadTest, AFailedObjectUploadIsAbortedAndFinal) {
  env.upload.edition = "";
  backend.withState([](auto& s) {
    s.objectEnabled = true;
    s.objectMultipart = true;
    s.objectPartSize = 4;
    return 0;
  });
  // Three faults use up the three tries of part 1, with pauses of 1 and 3 seconds between them.
  // With two faults the third try would succeed. The 8 bytes in parts of 4 give the "1/2" in the
  // error.
  backend.failNext(3, BackendFault::withStatus(500, " disk full \n"), "PUT", "/objects/");
  auto st = send("x.bin", "12345678");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "object direct upload: part 1/2: put 500: disk full");
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 3s}));
  auto aborts = backend.callsTo("DELETE", "/api/files/");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_FALSE(aborts[0].param("versionId").empty());
  EXPECT_EQ(aborts[0].param("uploadId").rfind("obj-", 0), 0u);
  EXPECT_TRUE(paths("POST", "/api/files/").size() == 1) << "no chunked fallback after an enabled preparation";
  EXPECT_EQ(backend.callsTo("PUT", "/api/files/").size(), 0u);
}

// A part gets up to three tries, with a pause of 1 second before the second and 3 seconds before
// the third. 408, 429, 500 and 503 are tried again, while 404 and 413 end the upload at the first
// answer. The error carries the reply's body without the white space around it.
TEST_F(UploadTest, PartRetryRules) {
  struct Case {
    std::string name;
    std::vector<int> failures;  // statuses of the first attempts
    bool ok;
    std::vector<std::chrono::nanoseconds> waits;
    std::string error;
    std::string body = "  too large\n";  // of every failure
  } cases[] = {
      {"503 twice then success", {503, 503}, true, {1s, 3s}, ""},
      {"413 is not retried", {413}, false, {}, "part 1/1: HTTP 413: too large"},
      {"429 is retried", {429}, true, {1s}, ""},
      {"408 is retried", {408}, true, {1s}, ""},
      {"500 three times gives up", {500, 500, 500}, false, {1s, 3s}, "part 1/1: HTTP 500: too large"},
      {"404 is not retried", {404}, false, {}, "part 1/1: HTTP 404: too large"},
      // Only the first MiB of an error body is read: a longer one is left out.
      {"an error body of 1 MiB is kept", {404}, false, {}, "part 1/1: HTTP 404: " + std::string(1 << 20, 'e'),
       std::string(1 << 20, 'e')},
      {"a longer one is left out", {404}, false, {}, "part 1/1: HTTP 404: ", std::string((1 << 20) + 1, 'e')},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    backend.clearCalls();
    // One fault is queued per status, so the tries meet them in the listed order.
    for (int status : c.failures)
      backend.failNext(1, BackendFault::withStatus(status, c.body), "PUT", "/api/files/");
    std::string rel = "p" + std::to_string(i++) + ".bin";
    auto st = send(rel, "part");
    // A fault left over from an upload that gave up early would otherwise hit the next case.
    backend.clearFaults();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(waits, c.waits);
    std::size_t attempts = backend.callsTo("PUT", "/api/files/").size();
    // A success takes one try more than there were failures: 503 twice makes three tries. A
    // refused part ends with its last failure, so 413 makes one try and 500 three times makes
    // three.
    EXPECT_EQ(attempts, c.ok ? c.failures.size() + 1 : c.failures.size());
  }
}

TEST_F(UploadTest, ChunkedUploadSkipsReceivedPartsAndWrapsItsErrors) {
  env.upload.tunables.chunkSize = 2;
  backend.withState([](auto& s) {
    s.receivedParts = {1, 3};
    return 0;
  });
  (void)send("r.bin", "aabbccdd");
  // Eight bytes in chunks of 2 make four parts. The backend already has 1 and 3, so 2 and 4 are
  // sent. Part 4 must still be read at offset 6, which is why its body is "dd": skipped parts do
  // not shift the offsets.
  auto parts = backend.callsTo("PUT", "/api/files/");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].path.ends_with("/parts/2"));
  EXPECT_TRUE(parts[1].path.ends_with("/parts/4"));
  EXPECT_EQ(parts[1].body, "dd");

  struct Case {
    // The path is a regular expression here, because the file id in it is not known beforehand.
    std::string method, path;
    BackendFault fault;
    std::string error;
  } cases[] = {
      {"POST", "/api/folders/7/report", BackendFault::withStatus(409, " conflict "), "report 409: conflict"},
      {"POST", "/api/files/\\d+/uploads", BackendFault::withStatus(500, "boom"), "init upload: init 500: boom"},
      {"POST", "/api/files/\\d+/uploads", BackendFault::garbage("<html>"),
       "init upload: invalid character '<' looking for beginning of value"},
      // Replies that are JSON of the wrong shape, read member by member.
      {"POST", "/api/folders/7/report", BackendFault::withStatus(200, R"({"ID":"7","other":[1]})"),
       "json: cannot unmarshal string into field id of type int"},
      {"POST", "/api/folders/7/report", BackendFault::withStatus(200, "[7]"),
       "json: cannot unmarshal array into value of type struct { ID int64 \"json:\\\"id\\\"\" }"},
      {"POST", "/api/folders/7/report", BackendFault::withStatus(200, R"({"id":7.5})"),
       "json: cannot unmarshal number into field id of type int"},
      {"POST", "/api/files/\\d+/uploads", BackendFault::withStatus(200, R"({"uploadId":"u","chunkSize":"2"})"),
       "init upload: json: cannot unmarshal string into field chunkSize of type int"},
      {"POST", "/api/files/\\d+/uploads", BackendFault::withStatus(200, R"({"uploadId":"u",)"),
       "init upload: invalid character '{' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A single fault is enough to fail the upload, which shows that neither the report nor the
    // init is tried again. The reply {"ID":"7"} is reported as field id, so member names are
    // matched without regard to case.
    backend.failNextMatching(1, c.fault, c.method, c.path);
    auto st = send("e.bin", "x");
    backend.clearFaults();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The completion is not retried; its status is kept for callers.
  backend.route("POST", "/api/files/(\\d+)/uploads/([^/]+)/complete",
                [](const TestRequest&, const std::smatch&, FakeBackend::State&) {
                  return TestResponse::text(409, "parts missing");
                });
  auto st = send("c.bin", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "complete upload: HTTP 409: parts missing");
  // The status survives the "complete upload: " prefix, so a caller can still see that 409 is
  // final.
  EXPECT_TRUE(isFatalUploadErr(st.error()));
}

// Only a refused token leads to a second preparation, and only once. Whatever else goes wrong on
// the Netdisk way, the file then goes to the backend in chunks, so send() succeeds in all the
// cases and the reason is found in the log alone.
TEST_F(UploadTest, NetdiskUploadsWithTheBackendsTokenFallBackAsTheyShould) {
  struct Case {
    std::string title;
    std::vector<std::string> tokens;  // handed out by the preparations, in order
    std::function<void()> arrange;
    std::vector<std::string> calls;
    std::string via;
    std::string logged;
  } cases[] = {
      {"a refused token is prepared once more", {"bad-1", "good-1"}, [] {},
       {"baidu-prepare", "baidu-prepare", "baidu-complete"}, "baidu", "[uploader] baidu token invalid, re-prepare once"},
      {"refused twice: the backend takes the file", {"bad-1", "bad-2"}, [] {},
       {"baidu-prepare", "baidu-prepare", "init", "part", "complete"}, "chunked",
       "[uploader] baidu upload failed after refresh, fallback to server upload"},
      {"other failures are not prepared again", {"good-1"},
       [&] {
         test::FakeNetdisk::Fault f;
         f.api = "precreate";
         f.errnum = 31064;
         netdisk.addFault(f);
       },
       {"baidu-prepare", "init", "part", "complete"}, "chunked",
       "[uploader] baidu upload failed, fallback to server upload: 百度 precreate 失败（errno=31064）"},
      {"a refused completion falls back", {"good-1"},
       [&] {
         backend.failNextMatching(1, BackendFault::withStatus(500, "later"), "POST",
                                  "/api/files/\\d+/baidu-upload/complete");
       },
       {"baidu-prepare", "baidu-complete", "init", "part", "complete"}, "chunked",
       "[uploader] baidu upload failed, fallback to server upload: baidu complete 500: later"},
      {"a failed preparation is logged", {},
       [&] {
         backend.failNextMatching(1, BackendFault::withStatus(503, " down "), "POST",
                                  "/api/files/\\d+/baidu-upload/prepare");
       },
       {"baidu-prepare", "init", "part", "complete"}, "chunked", "[uploader] baidu prepare failed: baidu prepare 503: down"},
  };
  // bad-1 is refused with -6, which brings on the second preparation. bad-2 is handed out by that
  // one, so its refusal with 111 ends the Netdisk way.
  netdisk.refuseToken("bad-1", -6);
  netdisk.refuseToken("bad-2", 111);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A log folder per case keeps lines of earlier cases from satisfying the search below.
    test::TempDir logs;
    log::setupFileLogging(logs.path(), "u.log");
    backend.withState([&](auto& s) {
      s.baiduEnabled = true;
      s.baiduTokens = c.tokens;
      return 0;
    });
    c.arrange();
    backend.clearCalls();
    std::string rel = "t" + std::to_string(i++) + ".bin";
    auto st = send(rel, "payload");
    // The log goes back to stderr before the first ASSERT, since a failed one would leave the loop
    // and remove the folder while the log still pointed into it.
    log::resetToStderr();
    backend.clearFaults();
    netdisk.clearFaults();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(routeKinds(), c.calls);
    auto last = backend.withState([&](auto& s) { return s.fileByPath(7, "docs/" + rel)->versions.back(); });
    EXPECT_EQ(last.via, c.via);
    if (c.via == "baidu") {
      EXPECT_EQ(netdisk.content(last.remotePath), "payload");
      // The completion has to hand the backend the id the Netdisk gave the file, not just its
      // path.
      EXPECT_EQ(last.baiduFsid, netdisk.stat(last.remotePath)->fsID);
      EXPECT_EQ(last.checksum, "sha256:" + sha256Hex("payload"));
    } else {
      EXPECT_EQ(remote(rel), "payload");
    }
    std::string log = test::readTextFile(logs.path() + "/u.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Upload errors are logged, but a token must not appear in the log, whether it was refused or
    // accepted.
    for (const char* token : {"bad-1", "bad-2", "good-1"}) EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
}

// A cancel is the exception to the fall-back: other Netdisk failures move on to the chunked
// upload, but a stopped upload must return the cancelled error and start nothing more.
TEST_F(UploadTest, AStoppedNetdiskUploadDoesNotStartAgainOnTheBackend) {
  backend.withState([](auto& s) {
    s.baiduEnabled = true;
    return 0;
  });
  test::FakeNetdisk::Fault slow;
  slow.api = "upload";
  // The delay keeps the upload call open long enough for the other thread to see it and cancel in
  // the middle.
  slow.delay = 2s;
  netdisk.addFault(slow);
  // The context is replaced before the thread starts, because the thread reaches ctx by reference
  // and must cancel the one that send() uses.
  ctx = Context::background().withCancel();
  std::jthread pause([&] {
    test::waitFor([&] { return netdisk.count("upload") > 0; });
    ctx.cancel();
  });
  auto st = send("s.bin", "payload");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled)) << st.error().message();
  EXPECT_EQ(routeKinds(), std::vector<std::string>{"baidu-prepare"});
}

// The statuses from 400 to 499 are final except 408, 425 and 429, which may pass with time. 399
// and 499 test the edges of the range.
TEST(UploadErrors, FatalStatuses) {
  for (int s : {400, 401, 403, 404, 409, 413, 499}) EXPECT_TRUE(isFatalUploadErr(uploadHTTPError(s, ""))) << s;
  for (int s : {408, 425, 429, 500, 503, 399}) EXPECT_FALSE(isFatalUploadErr(uploadHTTPError(s, ""))) << s;
  // Wrapping keeps the status, so a prefix does not change the verdict. The status is carried
  // beside the text and not read from it: a plain error that merely says "HTTP 413: x" is not
  // final.
  EXPECT_TRUE(isFatalUploadErr(Error::wrap("part 1/2: ", uploadHTTPError(413, "x"))));
  EXPECT_FALSE(isFatalUploadErr(Error("HTTP 413: x")));
}

}  // namespace
}  // namespace ravik::sync
