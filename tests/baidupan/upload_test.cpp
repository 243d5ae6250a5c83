// Chunked upload with resume: block layout, the pure helpers, and whole
// uploads against the fake platform with real files in a temporary folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "common/hash.hpp"
#include "netdisk_fixture.hpp"
#include "test_http_server.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Repeatable pseudo-random bytes from a 32-bit xorshift, keeping the low byte of each state. The
// same seed gives the same data, while different seeds keep the fake from recognising content it
// already holds. A state of zero would yield only zeros; the small seeds used here stay far from
// the one that wraps the sum to zero.
std::string pattern(std::size_t n, int seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Records each progress report in order. The function from fn() holds a pointer to this object, so
// the object must outlive the upload; the tests read calls without the lock only after UploadFile
// has returned.
struct Progress {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressFunc fn() {
    return [this](std::int64_t d, std::int64_t t) {
      std::lock_guard g(mu);
      calls.emplace_back(d, t);
    };
  }
};

// Block numbers in the order the fake received them. Retries are listed too, so a block sent three
// times appears three times.
std::vector<int> partSeqs(const FakeNetdisk& fake) {
  std::vector<int> out;
  for (const auto& r : fake.requests("upload")) out.push_back(std::stoi(r.param("partseq")));
  return out;
}

}  // namespace

TEST(UploadHelpers, BlockLayoutAndMD5s) {
  struct Case {
    std::int64_t size;
    std::vector<std::int64_t> lens;
  };
  const std::int64_t B = 4194304;
  // An exact multiple of the block size has no empty block at its end: 2 * B gives two blocks, and
  // one byte more gives a third of length 1.
  for (const auto& tc : std::vector<Case>{{0, {0}}, {1, {1}}, {B, {B}}, {2 * B, {B, B}}, {2 * B + 1, {B, B, 1}}}) {
    std::vector<std::int64_t> got;
    // The test for i == 0 lets the zero length of an empty file's only block into the list; after
    // that the first zero ends the loop.
    for (std::int64_t i = 0; i == 0 || partLen(i, tc.size, B) > 0; ++i) got.push_back(partLen(i, tc.size, B));
    EXPECT_EQ(got, tc.lens) << tc.size;
  }
  // A block size of zero gives length 0 instead of a division by zero. Below, 10 bytes in blocks
  // of 2 end with block 4, so block 5 is empty.
  EXPECT_EQ(partLen(0, 10, 0), 0);
  EXPECT_EQ(partLen(5, 10, 2), 0);

  TempDir dir;
  for (std::int64_t size : {std::int64_t{0}, 2 * B, 2 * B + 1}) {
    auto data = pattern(static_cast<std::size_t>(size));
    writeTextFile(dir / "f", data);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    std::string buf;
    auto md5s = blockMD5s(Context::background(), fd, size, B, buf);
    ASSERT_TRUE(md5s);
    std::vector<std::string> want;
    for (std::int64_t off = 0; off < size; off += B) want.push_back(md5Hex(std::string_view(data).substr(off, B)));
    // An empty file still has one block, whose digest is the MD5 of no input.
    if (want.empty()) want.push_back("d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(*md5s, want) << size;
    if (size > B) {
      // Block 2 is read before block 0, so a block must be found by its index and not by where the
      // last read stopped. For 2 * B bytes block 2 starts right at the end, and the read succeeds
      // with an empty buffer.
      ASSERT_TRUE(readPart(fd, 2, size, B, buf));
      EXPECT_EQ(buf, data.substr(2 * B));
      ASSERT_TRUE(readPart(fd, 0, size, B, buf));
      EXPECT_EQ(buf.size(), static_cast<std::size_t>(B));
    }
    ::close(fd);
  }
}

TEST(UploadHelpers, PartsToUploadAndBlockIndexLists) {
  struct Case {
    int n;
    long long rt;
    std::vector<int> platform;
    std::set<int> done;
    std::vector<int> want;
  };
  // The platform's list is sorted, freed of duplicates and cut to valid indexes, so {2, 0, 2, 5,
  // -1} of three blocks becomes {0, 2}; then finished blocks are taken out. An empty list asks for
  // every block, rt 2 for none, and n = 0 still yields block 0.
  for (const auto& tc : std::vector<Case>{
           {3, 1, {0, 2}, {}, {0, 2}},
           {3, 1, {2, 0, 2, 5, -1}, {}, {0, 2}},
           {3, 1, {0, 1, 2}, {0, 1}, {2}},
           {3, 1, {}, {1}, {0, 2}},
           {3, 2, {}, {}, {}},
           {0, 1, {}, {}, {0}},
       })
    EXPECT_EQ(partsToUpload(tc.n, tc.rt, tc.platform, tc.done), tc.want);

  // Whole numbers and strings holding one are kept, and other elements are skipped one by one.
  // Text that is no complete array gives an empty list, which partsToUpload takes as a request for
  // every block.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"[0, 2]", {0, 2}},
           {R"(["1", 3, "x"])", {1, 3}},
           {R"([1.5, "2", null, {}, 4])", {2, 4}},
           {"null", {}},
           {"  ", {}},
           {"", {}},
           {R"({"a":1})", {}},
           {"[0,", {}},
       })
    EXPECT_EQ(parseBlockIndexList(raw), want) << raw;

  // The wait doubles with each attempt: 400 ms times 2^3 is 3200 ms at the fourth.
  EXPECT_EQ(partRetryBackoff(1), 400ms);
  EXPECT_EQ(partRetryBackoff(4), 3200ms);
  // 400 ms doubled 63 times is far beyond a 64-bit count of nanoseconds, yet attempt 64 must still
  // give a positive wait; from there to 65 the result drops to zero.
  EXPECT_EQ(partRetryBackoff(65), 0ns);
  EXPECT_GT(partRetryBackoff(64), 0ns);

  // Transport errors and deadlines are worth another try. Cancellation is not, even inside a
  // wrapped error, and API errors are told apart by their number.
  EXPECT_TRUE(retryablePartErr(Error("Recv failure")));
  EXPECT_TRUE(retryablePartErr(Error::deadlineExceeded()));
  EXPECT_TRUE(retryablePartErr(apiError(31034, "百度分片上传")));
  EXPECT_FALSE(retryablePartErr(Error::cancelled()));
  EXPECT_FALSE(retryablePartErr(Error::wrap("x: ", Error::cancelled())));
  EXPECT_FALSE(retryablePartErr(apiError(111, "百度分片上传")));
}

// Adds a temporary folder and one resume store, which all uploaders of a test share, so a later
// upload finds what an earlier one recorded. The store is declared after the folder and is
// therefore released before it.
class Upload : public NetdiskTest {
 protected:
  void SetUp() override {
    // The base version resets the shared fake; without this call, files and faults of the previous
    // test would remain.
    NetdiskTest::SetUp();
    store = NewJSONStore(dir / "data/baidu-uploads.json");
  }
  // Small blocks let a few kilobytes cover uploads of several blocks. A size of 0 makes the client
  // use its default of 4 MiB.
  Client uploader(std::int64_t partSize = 1024) {
    auto c = client();
    c.PartSize = partSize;
    c.Resume = store;
    return c;
  }
  // Returns "" while the store has written no file yet; json::parse would throw on that, so tests
  // parse only after an upload has saved something.
  std::string records() {
    auto p = store->filePath();
    return pathExists(p) ? readTextFile(p) : "";
  }
  static bool pathExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

  TempDir dir;
  std::shared_ptr<JSONStore> store;
};

TEST_F(Upload, SendsEveryBlockThenCommitsAndReportsProgress) {
  auto data = pattern(2500);
  writeTextFile(dir / "a.bin", data);
  auto c = uploader(1024);
  Progress p;
  auto r = c.UploadFile(ctx, dir / "a.bin", "/up/a.bin", p.fn());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->rapid);
  EXPECT_EQ(r->fsID, fake.stat("/up/a.bin")->fsID);
  EXPECT_EQ(fake.content("/up/a.bin"), data);
  EXPECT_EQ(partSeqs(fake), (std::vector<int>{0, 1, 2}));
  // The first report comes before any block is sent, and the last adds only the remaining 452
  // bytes: 2500 - 2 * 1024.
  EXPECT_EQ(p.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2500}, {1024, 2500}, {2048, 2500}, {2500, 2500}}));

  auto pre = fake.requests("precreate").back();
  EXPECT_EQ(pre.formValue("path"), "/up/a.bin");
  EXPECT_EQ(pre.formValue("size"), "2500");
  EXPECT_EQ(pre.formValue("isdir"), "0");
  EXPECT_EQ(pre.formValue("autoinit"), "1");
  EXPECT_EQ(pre.formValue("rtype"), "3");
  // The digests are announced in block order, the last one over the short block. The commit has to
  // repeat the same list under the same upload ID, as checked below.
  EXPECT_EQ(pre.formValue("block_list"),
            json({md5Hex(data.substr(0, 1024)), md5Hex(data.substr(1024, 1024)), md5Hex(data.substr(2048))}).dump());
  auto part = fake.requests("upload").front();
  EXPECT_EQ(part.param("method"), "upload");
  EXPECT_EQ(part.param("type"), "tmpfile");
  EXPECT_EQ(part.param("path"), "/up/a.bin");
  EXPECT_TRUE(part.header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(part.header("User-Agent"), "pan.baidu.com");
  auto create = fake.requests("create").back();
  EXPECT_EQ(create.formValue("uploadid"), part.param("uploadid"));
  EXPECT_EQ(create.formValue("block_list"), pre.formValue("block_list"));
  EXPECT_EQ(create.formValue("rtype"), "3");
  EXPECT_EQ(records(), "{\n  \"records\": []\n}");  // cleared after the commit
  EXPECT_FALSE(pathExists(store->filePath() + ".tmp"));

  // The same content again completes at precreate without a block.
  fake.clearRequests();
  Progress again;
  auto rapid = c.UploadFile(ctx, dir / "a.bin", "/up/copy.bin", again.fn());
  ASSERT_TRUE(rapid) << rapid.error().message();
  EXPECT_TRUE(rapid->rapid);
  EXPECT_EQ(rapid->fsID, fake.stat("/up/copy.bin")->fsID);
  EXPECT_EQ(fake.count("upload"), 0u);
  EXPECT_EQ(fake.count("create"), 0u);
  // With nothing to send there is a single report, already at the full size.
  EXPECT_EQ(again.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2500, 2500}}));
}

TEST_F(Upload, EmptyFileAndDefaultBlockSize) {
  writeTextFile(dir / "empty", "");
  auto c = uploader(0);
  auto r = c.UploadFile(ctx, dir / "empty", "/e");
  ASSERT_TRUE(r) << r.error().message();
  auto pre = fake.requests("precreate").back();
  EXPECT_EQ(pre.formValue("size"), "0");
  // Even an empty file announces one block, because the list must hold a digest.
  EXPECT_EQ(pre.formValue("block_list"), R"(["d41d8cd98f00b204e9800998ecf8427e"])");
  EXPECT_EQ(fake.content("/e"), "");

  // 8 MiB + 1 byte: three blocks of 4 MiB, 4 MiB and 1 byte.
  auto big = pattern(8388609, 3);
  writeTextFile(dir / "big", big);
  fake.clearRequests();
  ASSERT_TRUE(c.UploadFile(ctx, dir / "big", "/big"));
  EXPECT_EQ(partSeqs(fake), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fake.content("/big"), big);
}

TEST_F(Upload, FailedBlockKeepsTheRecordAndTheNextAttemptResumes) {
  // This hook belongs to no client and outlasts the test unless it is cleared.
  setPartRetryBackoff([](int) { return 0ns; });
  auto data = pattern(5000, 2);
  writeTextFile(dir / "r.bin", data);
  auto c = uploader(1024);
  // The third block fails every time: five tries, then the upload fails.
  fake.addFault({.api = "upload", .times = 5, .skip = 2, .status = 500, .body = "<html>busy</html>"});
  auto r = c.UploadFile(ctx, dir / "r.bin", "/r.bin");
  // Cleared before the first ASSERT, which would leave the test on failure and pass the zero wait
  // on to later tests.
  setPartRetryBackoff(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "百度分片上传 HTTP 500: <html>busy</html>");
  // Blocks 0 and 1 pass through skip, then block 2 uses up all five tries; 3 and 4 are never sent.
  EXPECT_EQ(partSeqs(fake), (std::vector<int>{0, 1, 2, 2, 2, 2, 2}));
  auto rec = json::parse(records());
  ASSERT_EQ(rec["records"].size(), 1u);
  auto& one = rec["records"][0];
  EXPECT_EQ(one["localPath"], dir / "r.bin");
  EXPECT_EQ(one["remotePath"], "/r.bin");
  EXPECT_EQ(one["size"], 5000);
  // 5000 bytes make four blocks of 1024 and one of 904.
  EXPECT_EQ(one["blocks"].size(), 5u);
  EXPECT_EQ(one["done"], json({0, 1}));
  const std::string uploadID = one["uploadId"];
  // Checks the key order in the file itself. ordered_json is needed because plain json sorts its
  // keys and would hide the written order.
  EXPECT_EQ(std::vector<std::string>({"localPath", "remotePath", "size", "blocks", "uploadId", "done"}),
            [&] {
              std::vector<std::string> keys;
              auto doc = ordered_json::parse(records());
              for (auto& [k, v] : doc["records"][0].items()) keys.push_back(k);
              return keys;
            }());

  // The platform gives the same upload ID again: blocks 0 and 1 are skipped.
  fake.clearRequests();
  Progress p;
  auto ok = c.UploadFile(ctx, dir / "r.bin", "/r.bin", p.fn());
  ASSERT_TRUE(ok) << ok.error().message();
  // A resumed upload still calls precreate, since only the upload ID in its reply shows whether
  // the record applies.
  EXPECT_EQ(fake.requests("precreate").size(), 1u);
  EXPECT_EQ(partSeqs(fake), (std::vector<int>{2, 3, 4}));
  // Progress starts with the two skipped blocks: 2 * 1024 = 2048.
  EXPECT_EQ(p.calls.front(), (std::pair<std::int64_t, std::int64_t>{2048, 5000}));
  EXPECT_EQ(fake.content("/r.bin"), data);
  EXPECT_EQ(json::parse(records())["records"].size(), 0u);
  EXPECT_EQ(fake.requests("create").back().formValue("uploadid"), uploadID);
}

TEST_F(Upload, RecordOfAnotherUploadIDIsIgnored) {
  auto data = pattern(3000, 4);
  writeTextFile(dir / "x.bin", data);
  auto c = uploader(1024);
  // The five failures match the five tries exactly, so no fault is left for the second upload. The
  // waits between tries cost nothing, as the fake clock takes them.
  fake.addFault({.api = "upload", .times = 5, .skip = 2, .status = 400, .body = "x"});
  auto first = c.UploadFile(ctx, dir / "x.bin", "/x.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(json::parse(records())["records"][0]["done"], json({0, 1}));
  auto oldID = json::parse(records())["records"][0]["uploadId"].get<std::string>();

  fake.dropPendingUploads();  // precreate now hands out upload ID B
  fake.clearRequests();
  ASSERT_TRUE(c.UploadFile(ctx, dir / "x.bin", "/x.bin"));
  // The record matches the file, but its done blocks belong to the old upload ID. Skipping them
  // would leave the new upload without blocks 0 and 1.
  EXPECT_EQ(partSeqs(fake), (std::vector<int>{0, 1, 2}));
  EXPECT_NE(fake.requests("upload").front().param("uploadid"), oldID);
  EXPECT_EQ(fake.content("/x.bin"), data);
}

TEST_F(Upload, BlockRetriesBackOffAndStopOnTokenErrors) {
  auto data = pattern(1500, 5);
  writeTextFile(dir / "t.bin", data);
  auto c = uploader(1024);

  // Two dropped connections, then success: three sends, waits of 400 and 800 ms.
  fake.addFault({.api = "upload", .times = 2, .drop = true});
  ASSERT_TRUE(c.UploadFile(ctx, dir / "t.bin", "/t.bin"));
  EXPECT_EQ(partSeqs(fake), (std::vector<int>{0, 0, 0, 1}));
  // Checked before the loop below, whose retries add more sleeps to the same clock.
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::duration>{400ms, 800ms}));

  // 200 with errno -6: no retry. 401 with the same body: retried, HTTP form.
  struct Case {
    int status;
    std::size_t sends;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{{200, 1, "百度分片上传 失败（errno=-6）"},
                                          {401, 5, R"(百度分片上传 HTTP 401: {"errno":-6})"}}) {
    // Ends the unlimited fault of the previous round, sets the counts to zero and drops the stored
    // /t.bin; with that content still present, precreate would finish without sending a block.
    fake.reset();
    fake.addFault({.api = "upload", .times = -1, .status = tc.status, .body = R"({"errno":-6})"});
    auto r = c.UploadFile(ctx, dir / "t.bin", "/t2.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    // The errno counts as a token error only in a 200 reply; under a 401 the error carries the
    // HTTP status instead.
    EXPECT_EQ(IsTokenInvalid(r.error()), tc.status == 200);
    EXPECT_EQ(fake.count("upload"), tc.sends) << tc.status;
    EXPECT_EQ(fake.count("create"), 0u);
  }
}

TEST_F(Upload, PrecreateAndCreateFailures) {
  writeTextFile(dir / "f", "abc");
  auto c = uploader();
  EXPECT_FALSE(c.UploadFile(ctx, dir / "missing", "/m"));
  // The local file is opened before the platform is asked, so a missing one causes no request.
  EXPECT_TRUE(fake.requests().empty());

  fake.addFault({.api = "precreate", .errnum = -7});
  EXPECT_EQ(c.UploadFile(ctx, dir / "f", "/f").error().message(), "百度 precreate 失败（errno=-7）");
  fake.addFault({.api = "precreate", .status = 200, .body = R"({"errno":0,"return_type":1})"});
  EXPECT_EQ(c.UploadFile(ctx, dir / "f", "/f").error().message(), "百度 precreate 未返回 uploadid");
  fake.addFault({.api = "create", .errnum = 31190});
  auto r = c.UploadFile(ctx, dir / "f", "/f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "百度 create 失败（errno=31190）");
  // Block 0 had arrived before the commit failed, so keeping it on record lets the next attempt
  // skip it.
  EXPECT_EQ(json::parse(records())["records"][0]["done"], json::array({0}));  // the record stays
  EXPECT_FALSE(fake.stat("/f"));

  // A block whose bytes do not match the announced MD5 is refused by the
  // platform with an errno.
  auto pre = c.precreate(ctx, "/g", 3, {md5Hex("abc")});
  ASSERT_TRUE(pre) << pre.error().message();
  auto bad = c.uploadPart(ctx, "/g", pre->uploadID, 0, "abd");
  ASSERT_FALSE(bad);
  EXPECT_NE(asAPIError(bad.error()), nullptr);
  // The refusal does not end the upload: the same upload ID still takes the right bytes and can be
  // committed.
  EXPECT_TRUE(c.uploadPart(ctx, "/g", pre->uploadID, 0, "abc"));
  auto id = c.create(ctx, "/g", 3, pre->uploadID, {md5Hex("abc")});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, fake.stat("/g")->fsID);
}

TEST_F(Upload, PrecreateBlockListDecidesWhatIsSent) {
  // A scripted platform that asks for blocks 0 and 2 of three.
  std::mutex mu;
  std::vector<std::string> parts;
  // One handler serves both API addresses and tells the calls apart by method; whatever is neither
  // precreate nor upload is answered as a commit. The server is declared after mu and parts, so it
  // is gone before they are.
  TestHttpServer srv([&](const TestRequest& r) {
    std::lock_guard g(mu);
    if (r.param("method") == "precreate")
      return TestResponse::text(200, R"({"errno":0,"uploadid":"U","return_type":1,"block_list":[0,2]})");
    if (r.param("method") == "upload") {
      parts.push_back(r.param("partseq"));
      return TestResponse::text(200, R"({"md5":"x"})");
    }
    return TestResponse::text(200, R"({"errno":0,"fs_id":77})");
  });
  writeTextFile(dir / "three", pattern(2100));
  auto c = uploader(1000);
  c.FileAPI = srv.url() + "/file";
  c.PCSAPI = srv.url() + "/pcs";
  Progress p;
  auto r = c.UploadFile(ctx, dir / "three", "/three", p.fn());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->fsID, 77);
  EXPECT_EQ(parts, (std::vector<std::string>{"0", "2"}));
  // Of the blocks of 1000, 1000 and 100 bytes only block 1 is not asked for, so reports start at
  // 1000 and end at 2100.
  EXPECT_EQ(p.calls.front().first, 1000);  // block 1 counts as present
  EXPECT_EQ(p.calls.back().first, 2100);
}

TEST_F(Upload, ConcurrentUploadsKeepBothRecords) {
  // Different seeds keep the two files from sharing content.
  for (int i = 0; i < 2; ++i) writeTextFile(dir / ("c" + std::to_string(i)), pattern(4096, 10 + i));
  // Every commit fails, so both records stay with all their blocks done.
  fake.addFault({.api = "create", .times = -1, .errnum = 31190});
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      // Each thread has its own client, but both write to the same store file, so a save that
      // overwrote the other's record would show up below.
      auto c = uploader(1024);
      EXPECT_FALSE(c.UploadFile(ctx, dir / ("c" + std::to_string(i)), "/c" + std::to_string(i)));
    });
  for (auto& t : ts) t.join();
  auto recs = json::parse(records())["records"];
  ASSERT_EQ(recs.size(), 2u);
  // Either thread may save first, so the paths are compared as a set.
  std::set<std::string> remotes{recs[0]["remotePath"], recs[1]["remotePath"]};
  EXPECT_EQ(remotes, (std::set<std::string>{"/c0", "/c1"}));
  std::size_t done = recs[0]["done"].size() + recs[1]["done"].size();
  // 4096 bytes in blocks of 1024 are four blocks per file, eight in both.
  EXPECT_EQ(done, 8u);
}

TEST(ResumeStore, UnreadableFilesHoldNothingAndRecordsMatchOnAllFour) {
  TempDir dir;
  const std::vector<std::string> blocks{"aa", "bb"};
  // Broken in four ways: empty, not JSON, records that are no array, and a block that is a number.
  // Each must load as if nothing were stored.
  for (const std::string text : {"", "not json", R"({"records": 5})", R"({"records":[{"blocks":[1]}]})"}) {
    writeTextFile(dir / "s.json", text);
    JSONStore s(dir / "s.json");
    EXPECT_TRUE(s.Load("/l", "/r", 2, blocks).uploadID.empty()) << text;
  }
  JSONStore s(dir / "nested/deeper/s.json");
  s.Save("/l", "/r", 2, blocks, "U1", {1, 0});
  // Same paths and size but another second digest, so this becomes a record of its own beside U1.
  s.Save("/l", "/r", 2, {"aa", "cc"}, "U2", {});
  EXPECT_EQ(s.Load("/l", "/r", 2, blocks).uploadID, "U1");
  EXPECT_EQ(s.Load("/l", "/r", 2, blocks).done, (std::set<int>{0, 1}));
  EXPECT_TRUE(s.Load("/l", "/r", 3, blocks).uploadID.empty());
  EXPECT_TRUE(s.Load("/l", "/other", 2, blocks).uploadID.empty());
  s.Save("/l", "/r", 2, blocks, "U3", {1});
  // Saving U3 under the same four values replaced U1, so there are two records and not three.
  EXPECT_EQ(json::parse(readTextFile(dir / "nested/deeper/s.json"))["records"].size(), 2u);
  s.Clear("/l", "/r", 2, blocks);
  EXPECT_TRUE(s.Load("/l", "/r", 2, blocks).uploadID.empty());
  EXPECT_EQ(s.Load("/l", "/r", 2, {"aa", "cc"}).uploadID, "U2");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "nested/deeper/s.json").c_str(), &st), 0);
  // The store file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A folder that cannot be made: writes are ignored, loads find nothing.
  writeTextFile(dir / "file", "x");
  // "file" is a regular file, so no folder can be created beneath it.
  JSONStore bad(dir / "file/sub/s.json");
  bad.Save("/l", "/r", 2, blocks, "U", {});
  EXPECT_TRUE(bad.Load("/l", "/r", 2, blocks).uploadID.empty());
}
