// Whole passes of a backend session against the fake backend: what is
// scanned, what is sent, what the backend ends up holding, and what the next
// pass retries.

#include <sys/stat.h>
#include <unistd.h>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "pass_fixture.hpp"
#include "sync/paths.hpp"
#include "sync/session_manager.hpp"

namespace ravik::sync {
namespace {

using fixture::PassTest;
using test::FakeBackend;
using fixture::setMTimeMillis;
using test::BackendFault;
using test::TestRequest;
using test::TestResponse;
using nlohmann::json;

// The files cover what a pass sends and what it leaves out. The folder a/empty, whose one file is
// hidden, is kept by an empty marker file. "~$notes.txt" looks like an office lock, but its
// extension is not an office one, so it goes up as a plain file. The second pass shows that the
// snapshot left by the first is enough to send nothing.
TEST_F(PassTest, FirstPassSendsEveryFileInNameOrderAndTheNextSendsNothing) {
  std::string big(2500, 'x');
  // The pattern repeats every 26 bytes, so a part read from a wrong offset gives other bytes
  // unless the offset is out by a multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  put("b.txt", "bee");
  put("a/z.bin", big);
  put("a/empty/.only-hidden", "h");  // a folder with only hidden names gets a marker
  put(".git/config", "secret");
  put("skip/me.txt", "no");
  put("~$notes.txt", "not a lock file");
  ASSERT_EQ(::symlink((src + "/b.txt").c_str(), (src + "/link.txt").c_str()), 0);
  rec->ExcludePaths = {"skip"};

  auto out = pass();
  ASSERT_FALSE(out.error) << out.error->message();
  // '~' sorts after the letters, so "~$notes.txt" is the last regular file. The marker comes after
  // the regular files although "a/empty" would sort before "a/z.bin", and it is listed by its
  // relative path.
  EXPECT_EQ(okPaths(out), (std::vector<std::string>{"ok " + src + "/a/z.bin", "ok " + src + "/b.txt",
                                                    "ok " + src + "/~$notes.txt",
                                                    "ok a/empty/.tolvo-empty-dir"}));
  EXPECT_EQ(remote("a/z.bin"), big);
  EXPECT_EQ(remote("b.txt"), "bee");
  EXPECT_EQ(remote("a/empty/.tolvo-empty-dir"), "");
  EXPECT_EQ(out.result->Files[0].TargetPath, formatTargetPath("Docs", 7, "docs/a/z.bin", ""));
  EXPECT_EQ(out.result->Files[0].Bytes, 2500);
  EXPECT_EQ(out.result->Files[3].Bytes, 0);

  // Three parts for the big file, one each for the small ones; the marker
  // went by the form upload.
  EXPECT_EQ(backend.callsTo("PUT", "/api/files/").size(), 5u);
  // Netdisk preparations (answered "disabled"), inits, completes, form.
  EXPECT_EQ(backend.callsTo("POST", "/api/files/").size(), 3u + 3u + 3u + 1u);
  // The snapshot keeps the bare hex hash, while the report sends the same value behind "sha256:".
  // The marker has an entry too; without it the marker would look new to the next pass.
  auto snap = snapshot();
  EXPECT_EQ(snap.at("a/z.bin").Hash, sha256Hex(big));
  EXPECT_EQ(snap.at("a/empty/.tolvo-empty-dir").Hash, kEmptySHA256);
  EXPECT_FALSE(snap.count(".git/config"));
  EXPECT_FALSE(snap.count("skip/me.txt"));
  EXPECT_FALSE(snap.count("link.txt"));
  // Reports come in sending order, so index 0 is a/z.bin and index 1 is b.txt.
  auto report = backend.callsTo("POST", "/api/folders/7/report")[1];
  EXPECT_EQ(report.bearer(), "jwt-1");
  EXPECT_EQ(report.json()["checksum"], "sha256:" + sha256Hex("bee"));
  EXPECT_EQ(report.json()["ingestSource"], "BACKUP_SYNC");

  backend.clearCalls();
  out = pass();
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.result->Files.empty());
  EXPECT_TRUE(reported().empty());
}

// Three ways through the change check. a.txt keeps its 5 bytes but gets a new time, so it is
// hashed, found equal and not sent. b.txt grows from 4 to 5 bytes under its old time, so the size
// alone marks it. c.txt keeps 5 bytes with a new time, and its hash shows the change.
TEST_F(PassTest, ChangesAreFoundBySizeAndTimeAndHashedOnlyWhenTheyMust) {
  std::string a = put("a.txt", "alpha");
  std::string b = put("b.txt", "beta");
  std::string c = put("c.txt", "gamma");
  setMTimeMillis(a, 1'700'000'000'000);
  setMTimeMillis(b, 1'700'000'000'000);
  setMTimeMillis(c, 1'700'000'000'000);
  ASSERT_FALSE(pass().error);
  backend.clearCalls();

  setMTimeMillis(a, 1'700'000'500'000);  // touched, same content
  test::writeTextFile(b, "betaa");       // new size, old time
  // Writing the file sets a fresh time, so the old one has to be put back after the write.
  // Otherwise the time would give b.txt away as well, and the size rule would go untested.
  setMTimeMillis(b, 1'700'000'000'000);
  test::writeTextFile(c, "GAMMA");  // same size, new time, new content
  setMTimeMillis(c, 1'700'000'600'000);

  auto out = pass();
  ASSERT_FALSE(out.error);
  EXPECT_EQ(reported(), (std::vector<std::string>{"docs/b.txt", "docs/c.txt"}));
  auto snap = snapshot();
  // A touched file that proves unchanged still gets its new time stored; with the old time kept,
  // its time would differ again on the next pass.
  EXPECT_EQ(snap.at("a.txt").MTime, 1'700'000'500'000);
  EXPECT_EQ(snap.at("a.txt").Hash, sha256Hex("alpha"));
  EXPECT_EQ(snap.at("c.txt").Hash, sha256Hex("GAMMA"));
  EXPECT_EQ(remote("c.txt"), "GAMMA");
  // A changed file found by its hash is reported with it.
  EXPECT_EQ(backend.callsTo("POST", "/api/folders/7/report")[1].json()["checksum"], "sha256:" + sha256Hex("GAMMA"));
}

// Only the innermost empty folder gets a marker: a holds b and so needs none. The marker is sent
// once, not sent again while nothing changes, and dropped from the snapshot once the folder holds
// a real file.
TEST_F(PassTest, EmptyFolderMarkersComeAndGo) {
  ASSERT_TRUE(makeDirs(src + "/a/b"));
  auto out = pass();
  ASSERT_FALSE(out.error);
  EXPECT_EQ(okPaths(out), std::vector<std::string>{"ok a/b/.tolvo-empty-dir"});
  auto form = backend.callsTo("POST", "/api/files/");
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form[0].param("maxVersions"), "3");
  EXPECT_TRUE(form[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(form[0].body.find("name=\"file\"; filename=\".tolvo-empty-dir\""), std::string::npos);

  backend.clearCalls();
  ASSERT_TRUE(pass().result->Files.empty());

  put("a/b/f.txt", "now full");
  ASSERT_FALSE(pass().error);
  EXPECT_FALSE(snapshot().count("a/b/.tolvo-empty-dir"));
  EXPECT_TRUE(snapshot().count("a/b/f.txt"));
}

// The clean-up call's failure is only logged: the pass goes on and resends
// the document either way.
TEST_F(PassTest, VanishedOfficeLockResendsTheDocumentAndCleansUpTheTarget) {
  // The page has 70006 bytes, 6 for the tag and 70000 of filler. The log is expected to keep the
  // first 64 KiB, 65536 bytes, so the tag and 65530 of the x characters remain.
  const std::string longPage = "<html>" + std::string(70000, 'x');
  struct Case {
    const char* name;
    std::optional<BackendFault> fault;
    std::string logged;  // the clean-up failure line, without its date; empty: none
    bool reasonFollows = false;  // logged is the start of the line; the transport's reason follows
    int faults = 1;
  } cases[] = {
      {"accepted", std::nullopt, ""},
      {"refused", BackendFault::withStatus(500, "  boom\n"), "[uploader] 清理目标端 Office 临时文件失败：HTTP 500 boom"},
      {"long page", BackendFault::withStatus(502, longPage),
       "[uploader] 清理目标端 Office 临时文件失败：HTTP 502 " + longPage.substr(0, 64 << 10)},
      // A connection dropped before any answer may be tried once more by the
      // client, so both tries are dropped.
      {"dropped", BackendFault::dropped(), "[uploader] 清理目标端 Office 临时文件失败：", true, 2},
  };
  // A failed ASSERT leaves the test body at once. The destructor puts the log back to stderr on
  // that way out too, so later tests do not write to this test's file.
  struct Restore {
    ~Restore() { log::resetToStderr(); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("w-") + c.name;
    put(folder + "/report.docx", "doc v1");
    std::string lock = put(folder + "/~$report.docx", "lock");
    // This pass puts the document and its lock into the snapshot. A vanished lock can be noticed
    // only against such an entry.
    ASSERT_FALSE(pass().error);
    backend.clearCalls();

    const std::string logName = folder + ".log";
    ASSERT_TRUE(log::setupFileLogging(dir.path(), logName));
    if (c.fault) backend.failNext(c.faults, *c.fault, "POST", "/api/folders/7/office-temp-cleanup");
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    // The document itself has not changed, so the missing lock is the sole reason to send it
    // again. The pass is a change-only one, so the reason is found locally and not by asking the
    // backend what it lost.
    auto out = pass(false);
    log::resetToStderr();
    ASSERT_FALSE(out.error);
    EXPECT_EQ(reported(), std::vector<std::string>{"docs/" + folder + "/report.docx"});
    if (!c.fault) {
      std::vector<json> cleanups = backend.withState([](auto& s) { return s.officeCleanups; });
      ASSERT_FALSE(cleanups.empty());
      EXPECT_EQ(cleanups.back(), (json{{"paths", {"docs/" + folder + "/~$report.docx"}}}));
    }
    std::string logText = test::readTextFile(dir.path() + "/" + logName);
    std::string line;
    // The cut starts behind the date and ends before the newline. Without such a line in the log,
    // line stays empty, which is what the accepted case expects.
    if (auto p = logText.find("[uploader] 清理目标端"); p != std::string::npos)
      line = logText.substr(p, logText.find('\n', p) - p);
    if (c.reasonFollows)
      EXPECT_TRUE(line.starts_with(c.logged) && line.size() > c.logged.size()) << line;
    else
      EXPECT_EQ(line, c.logged);
  }
}

// A lock name needs the "~$" prefix and an office extension. The extension is matched without
// regard to case, and the document name keeps its spelling: "~$Budget.XLSX" gives "Budget.XLSX".
// For a name that is no lock the document name comes back empty.
TEST(OfficeNames, LockFilesAreRecognisedByTheirExtension) {
  struct Case {
    const char* name;
    const char* doc;
    bool lock;
  } cases[] = {
      {"~$report.docx", "report.docx", true}, {"~$Budget.XLSX", "Budget.XLSX", true},
      {"~$deck.potx", "deck.potx", true},     {"~$", "", false},
      {"~$notes.txt", "", false},             {"report.docx", "", false},
      {"~$noext", "", false},
  };
  for (const auto& c : cases) {
    auto [doc, lock] = officeTempRealName(c.name);
    EXPECT_EQ(lock, c.lock) << c.name;
    EXPECT_EQ(doc, c.doc) << c.name;
  }
}

TEST_F(PassTest, FullPassesResendWhatTheTargetLostInBatchesOf400) {
  // Four digits make name order equal number order, so the first batch runs from 0000 to 0399. The
  // content is the number without padding, "500" for f/0500.txt.
  for (int i = 0; i < 1000; ++i) put(fmt::format("f/{:04}.txt", i), std::to_string(i));
  {
    // The snapshot already holds every file (as after a complete pass).
    auto scan = scanDirectory(ctx, src, {}, {});
    ASSERT_TRUE(scan);
    std::lock_guard g(rec->mapMu);
    // Size and time come from a real scan, so the change check finds no difference and the empty
    // hash is not needed. Filling the table this way spares 1000 uploads.
    for (const auto& [k, s] : scan->snapshot) rec->Snapshot.set(k, {s.Size, s.MTime, {}});
  }
  backend.route("POST", "/api/folders/(\\d+)/missing-live-paths",
                [](const TestRequest&, const std::smatch&, FakeBackend::State&) {
                  // Each of the three batches gets this same reply. The pass has to trim the
                  // slashes, drop the empty entry and send a file once although it was named three
                  // times.
                  return TestResponse::json(200, json{{"missing", {"docs/f/0007.txt", "/docs/f/0500.txt/", ""}}});
                });

  ASSERT_FALSE(pass(false).error);
  EXPECT_TRUE(backend.callsTo("POST", "/api/folders/7/missing-live-paths").empty()) << "a change-only pass never asks";

  auto out = pass(true);
  ASSERT_FALSE(out.error) << out.error->message();
  auto checks = backend.callsTo("POST", "/api/folders/7/missing-live-paths");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].json()["paths"].size(), 400u);
  EXPECT_EQ(checks[1].json()["paths"].size(), 400u);
  EXPECT_EQ(checks[2].json()["paths"].size(), 200u);
  EXPECT_EQ(checks[0].json()["paths"][0], "docs/f/0000.txt");
  EXPECT_EQ(reported(), (std::vector<std::string>{"docs/f/0007.txt", "docs/f/0500.txt"}));
  EXPECT_EQ(remote("f/0500.txt"), "500");

  // A failing check leaves the pass to the local changes.
  backend.failNext(1, BackendFault::withStatus(500, "down"), "POST", "/api/folders/7/missing-live-paths");
  backend.clearCalls();
  // One failed batch is enough to set the check aside: the route would still name two files for
  // the later batches, yet nothing is sent and the pass succeeds.
  ASSERT_FALSE(pass(true).error);
  EXPECT_TRUE(reported().empty());

  // Only the first MiB of a reply is read: white space after the answer
  // does not matter, an answer that runs past it cannot be read.
  for (bool past : {false, true}) {
    SCOPED_TRACE(past ? "answer runs past the first MiB" : "white space after the answer");
    std::string answer = R"({"missing":["docs/f/0009.txt"]})";
    // substr(1) drops the opening brace of the answer, so the pad and the answer join into one
    // object. The pad alone fills 1 MiB and pushes "missing" past the limit.
    std::string reply = past ? R"({"pad":")" + std::string(1 << 20, 'p') + R"(",)" + answer.substr(1)
                             : answer + std::string((1 << 20) + 100, ' ');
    backend.route("POST", "/api/folders/(\\d+)/missing-live-paths",
                  [reply](const TestRequest&, const std::smatch&, FakeBackend::State&) {
                    return TestResponse::text(200, reply, "application/json");
                  });
    backend.clearCalls();
    ASSERT_FALSE(pass(true).error);
    EXPECT_EQ(reported(), past ? std::vector<std::string>{} : std::vector<std::string>{"docs/f/0009.txt"});
  }
}

// Files go in name order up to the first failure: a and b are stored, c is listed as failed, d and
// e are not tried. The snapshot then lacks c, d and e, so the next change-only pass sends just
// these.
TEST_F(PassTest, AFailureStopsThePassAndTheNextPassRetriesTheRest) {
  for (const char* n : {"a", "b", "c", "d", "e"}) put(std::string(n) + ".txt", n);
  int rejects = 1;
  backend.route("POST", "/api/folders/(\\d+)/report",
                [&rejects](const TestRequest& req, const std::smatch&, FakeBackend::State& s) {
                  json body = json::parse(req.body);
                  // && leaves the counter alone for other paths. It starts at 1, so a second
                  // report of c.txt in the same pass would get through; the failed result shows
                  // that a report is not tried again.
                  if (body["relativePath"] == "docs/c.txt" && rejects-- > 0)
                    return TestResponse::text(503, "  busy \n");
                  std::string rel = body["relativePath"];
                  auto* f = s.fileByPath(7, rel);
                  if (!f) {
                    FakeBackend::File nf;
                    nf.id = s.nextId++;
                    nf.folderId = 7;
                    nf.relativePath = rel;
                    f = &s.files.emplace(nf.id, nf).first->second;
                  }
                  return TestResponse::json(200, json{{"id", f->id}});
                });

  auto out = pass();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "report 503: busy");
  EXPECT_EQ(okPaths(out), (std::vector<std::string>{"ok " + src + "/a.txt", "ok " + src + "/b.txt",
                                                    "fail " + src + "/c.txt"}));
  EXPECT_EQ(out.result->Files[2].Error, "report 503: busy");
  EXPECT_EQ(out.result->Files[2].Bytes, 1);
  auto snap = snapshot();
  EXPECT_TRUE(snap.count("b.txt"));
  EXPECT_FALSE(snap.count("c.txt"));
  EXPECT_FALSE(snap.count("d.txt"));
  EXPECT_FALSE(remote("d.txt"));

  backend.clearCalls();
  out = pass(false);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(reported(), (std::vector<std::string>{"docs/c.txt", "docs/d.txt", "docs/e.txt"}));
  EXPECT_EQ(remote("e.txt"), "e");
}

TEST_F(PassTest, ACancelledContextStopsThePass) {
  put("a.txt", "a");
  put("b.txt", "b");
  ctx = Context::background().withCancel();
  backend.route("POST", "/api/files/(\\d+)/uploads/([^/]+)/complete",
                [this](const TestRequest&, const std::smatch&, FakeBackend::State&) {
                  // The cancel arrives while a.txt is being completed. The answer itself is a
                  // success, so the error of the pass can come only from the context.
                  ctx.cancel();
                  return TestResponse::json(200, json::object());
                });
  auto out = pass();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::cancelled)) << out.error->message();
  EXPECT_EQ(reported(), std::vector<std::string>{"docs/a.txt"});
  EXPECT_FALSE(snapshot().count("b.txt"));
}

TEST_F(PassTest, SourceProblemsEndThePassWithoutResult) {
  rec->SourcePath = dir.path() + "/gone";
  auto out = pass();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "源目录不存在或不可读：" + dir.path() + "/gone");
  EXPECT_FALSE(out.result);
  rec->SourcePath = "";
  EXPECT_EQ(pass().error->message(), "源路径为空");
}

// The public view counts the source files from the pass's own scan instead
// of walking the folder again, so both must count the same entries.
TEST_F(PassTest, TheScanCountsSourceFilesAsTheFolderCountDoes) {
  put("a.txt", "a");
  put("sub/b.txt", "b");
  put("sub/x.txt", "excluded file");
  put("skip/c.txt", "excluded folder");
  put(".git/d.txt", "hidden folder");
  put(".hidden", "hidden file");
  // An empty folder gets a marker in the pass, but the marker is no source file and must not raise
  // the count.
  ASSERT_TRUE(makeDirs(src + "/empty"));
  ASSERT_EQ(::symlink("a.txt", (src + "/link").c_str()), 0);
  // A link to a folder counts as one entry and is not followed, or sub/b.txt would be counted
  // twice.
  ASSERT_EQ(::symlink("sub", (src + "/dlink").c_str()), 0);
  // Opening a pipe without a writer blocks, so a pass that tried to read this one would hang here.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  rec->ExcludePaths = {"skip", "sub/x.txt"};

  auto out = pass();
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.result->SourceFiles);
  // a.txt, sub/b.txt and the two links and the pipe, which are counted but not sent.
  EXPECT_EQ(*out.result->SourceFiles, 5);
  EXPECT_EQ(*out.result->SourceFiles, countSourceFiles(src, rec->ExcludePaths));
}

// ---- single-file passes -----------------------------------------------------------

TEST_F(PassTest, SingleFileSendsOneFileEvenUnchanged) {
  put("a.txt", "a");
  put(".hidden", "dot");
  ASSERT_FALSE(pass().error);
  backend.clearCalls();

  auto out = SyncOne(ctx, env, rec, "a.txt");
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.result->Files.size(), 1u);
  EXPECT_TRUE(out.result->Files[0].OK);
  EXPECT_EQ(reported(), std::vector<std::string>{"docs/a.txt"});

  // The leading slash is dropped, and a hidden file, which whole passes leave out, goes up when it
  // is named. The result carries the whole table, so a.txt from the earlier pass is still in it.
  out = SyncOne(ctx, env, rec, "/.hidden");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(remote(".hidden"), "dot");
  ASSERT_TRUE(out.result->Snapshot);
  EXPECT_EQ(out.result->Snapshot->at(".hidden").Hash, sha256Hex("dot"));
  EXPECT_TRUE(out.result->Snapshot->contains("a.txt"));
}

// The first four paths are turned down before a file is tried, so they give an error without a
// result. missing.txt gets past those checks and fails at stat, which leaves a result with one
// failed entry. ex/b.txt exists on disk, so it is the exclude list that refuses it.
TEST_F(PassTest, SingleFileRefusals) {
  put("a.txt", "a");
  put("ex/b.txt", "b");
  ASSERT_TRUE(makeDirs(src + "/folder"));
  rec->ExcludePaths = {"ex"};
  struct Case {
    const char* rel;
    std::string error;
    bool hasResult;
  } cases[] = {
      {"../outside.txt", "非法文件路径：../outside.txt", false},
      {"  ", "文件相对路径为空", false},
      {"ex/b.txt", "该文件已在排除列表中：ex/b.txt", false},
      {"folder", "不支持单独同步目录：folder", false},
      {"missing.txt", "stat " + src + "/missing.txt: No such file or directory", true},
  };
  for (const auto& c : cases) {
    auto out = SyncOne(ctx, env, rec, c.rel);
    ASSERT_TRUE(out.error) << c.rel;
    EXPECT_EQ(out.error->message(), c.error) << c.rel;
    EXPECT_EQ(out.result.has_value(), c.hasResult) << c.rel;
    if (out.result) {
      ASSERT_EQ(out.result->Files.size(), 1u);
      EXPECT_FALSE(out.result->Files[0].OK);
      EXPECT_EQ(out.result->Files[0].Bytes, 0);
      EXPECT_FALSE(out.result->Snapshot) << "a failed single-file pass leaves the table as it is";
    }
  }
  EXPECT_TRUE(reported().empty());
}

}  // namespace
}  // namespace ravik::sync
