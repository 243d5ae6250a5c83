// Netdisk sessions against the fake Netdisk: history version names and their
// matching rules, rotation with its limits, rollback and pruning, and whole
// passes (what reaches the Netdisk, what the snapshot keeps after a failure).

#include <thread>

#include "common/log.hpp"
#include "netdisk_fixture.hpp"
#include "sync/version.hpp"

namespace ravik::sync {
namespace {

using fixture::NetdiskPassTest;
using test::FakeNetdisk;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The extension starts at the last dot, unless that dot opens or ends the name; then the whole
// name is the stem and the version suffix goes at the end. So "a.tar.gz" gives "a.tar (v1).gz",
// while ".env" and "x." give ".env (v1)" and "x. (v1)". A name that already ends in a version gets
// a second suffix, which keeps the history of "plan (v1).txt" apart from that of "plan.txt".
TEST(VersionNames, HistoryNameOfEachKindOfName) {
  struct Case {
    std::string name, stem, ext, firstVersion;
  } cases[] = {
      {"report.docx", "report", ".docx", "report (v1).docx"},
      {"notes", "notes", "", "notes (v1)"},
      {".env", ".env", "", ".env (v1)"},
      {"a.tar.gz", "a.tar", ".gz", "a.tar (v1).gz"},
      {"x.", "x.", "", "x. (v1)"},
      {"..", "..", "", ".. (v1)"},
      {"plan (v1).txt", "plan (v1)", ".txt", "plan (v1) (v1).txt"},
      {"数据 表.xlsx", "数据 表", ".xlsx", "数据 表 (v1).xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stem, ext] = splitNameExt(c.name);
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(versionName(stem, 1, ext), c.firstVersion);
    // A name we make is always found again as that version.
    EXPECT_EQ(versionNumberOf(versionName(stem, 12, ext), stem, ext), 12);
  }
}

// Matching decides which remote files rotation may count and delete, so a near miss has to be
// treated as a user's own file. Case, spacing and extension must match exactly, but leading zeros
// are accepted: "(v07)" is version 7. A number too large for 64 bits gives no version instead of a
// wrapped one, and "report (v1) (v2).docx" belongs to "report (v1).docx", not to "report.docx".
TEST(VersionNames, OnlyTheExactSpellingCountsAsAVersion) {
  struct Case {
    std::string entry;
    std::optional<std::int64_t> version;  // of report.docx
  } cases[] = {
      {"report (v3).docx", 3},
      {"report (v07).docx", 7},
      {"Report (v7).docx", std::nullopt},
      {"report (v7).DOCX", std::nullopt},
      {"report (v).docx", std::nullopt},
      {"report (v-1).docx", std::nullopt},
      {"report(v1).docx", std::nullopt},
      {"report  (v1).docx", std::nullopt},
      {"report (v1) .docx", std::nullopt},
      {"report (V1).docx", std::nullopt},
      {"report (v1).docx.bak", std::nullopt},
      {"report (v99999999999999999999).docx", std::nullopt},
      {"report.docx", std::nullopt},
      {"report (v1) (v2).docx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(versionNumberOf(c.entry, "report", ".docx"), c.version);
  }
}

// ---- rotation on the Netdisk -------------------------------------------------------

class RotationTest : public NetdiskPassTest {
 protected:
  // Uploads local content to /apps/x/docs/<name> with rotation.
  Status upload(const std::string& name, const std::string& content, bool existed, int versions,
                const Context* c = nullptr) {
    std::string p = put(name, content);
    ChangedFile f{p, name, name, static_cast<std::int64_t>(content.size()), 1000, "", false};
    return uploadWithVersionRotation(c ? *c : ctx, client, std::string(kRoot) + "/" + name, existed, versions, f);
  }
  // Each seeded file's content carries its own name, so after a rename the content still tells
  // which file it used to be.
  void seed(const Strings& names) {
    for (const auto& n : names) fake.addFile(std::string(kRoot) + "/" + n, "old " + n);
  }
};

// The new version takes the highest existing number plus one, and then only the newest count minus
// one versions stay. With count 3 and v1, v2 present, the current copy becomes v3 and v1 is
// dropped; with v1 and v5 under count 5 it becomes v6 and nothing is dropped. Count 1 makes no
// version and leaves an old v1 alone. "a.tar.gz (v1)" does not end in ".gz", so it is no version
// of "a.tar.gz" and survives untouched.
TEST_F(RotationTest, KeepsTheCurrentCopyAndAtMostCountMinusOneVersions) {
  struct Case {
    std::string title;
    std::string name;
    Strings before;
    bool existed;
    int versions;
    Strings after;
    std::string newest;  // the name that now holds the previous current copy
  } cases[] = {
      {"count 3 drops the oldest", "report.docx", {"report.docx", "report (v1).docx", "report (v2).docx"}, true, 3,
       {"report (v2).docx", "report (v3).docx", "report.docx"}, "report (v3).docx"},
      {"count 1 replaces in place", "report.docx", {"report.docx", "report (v1).docx"}, true, 1,
       {"report (v1).docx", "report.docx"}, ""},
      {"count 2 keeps one version", "report.docx", {"report.docx", "report (v1).docx", "report (v2).docx"}, true, 2,
       {"report (v3).docx", "report.docx"}, "report (v3).docx"},
      {"gaps are not filled", "a.txt", {"a.txt", "a (v1).txt", "a (v5).txt"}, true, 5,
       {"a (v1).txt", "a (v5).txt", "a (v6).txt", "a.txt"}, "a (v6).txt"},
      {"not synced before: no version", "a.txt", {"a.txt"}, false, 3, {"a.txt"}, ""},
      {"no extension", "notes", {"notes", "notes (v2)"}, true, 3, {"notes", "notes (v2)", "notes (v3)"}, "notes (v3)"},
      {"dot-file", ".env", {".env"}, true, 3, {".env", ".env (v1)"}, ".env (v1)"},
      {"double extension", "a.tar.gz", {"a.tar.gz", "a.tar.gz (v1)"}, true, 3,
       {"a.tar (v1).gz", "a.tar.gz", "a.tar.gz (v1)"}, "a.tar (v1).gz"},
      {"trailing dot", "x.", {"x.", "x. (v1)"}, true, 3, {"x.", "x. (v1)", "x. (v2)"}, "x. (v2)"},
      {"other case and extension are someone else's", "r.doc", {"r.doc", "R (v4).doc", "r (v4).DOC"}, true, 3,
       {"R (v4).doc", "r (v1).doc", "r (v4).DOC", "r.doc"}, "r (v1).doc"},
      {"a name that looks like a version", "p (v1).txt", {"p (v1).txt", "p (v2).txt"}, true, 3,
       {"p (v1) (v1).txt", "p (v1).txt", "p (v2).txt"}, "p (v1) (v1).txt"},
      {"gone from the Netdisk: uploaded directly", "a.txt", {"a (v1).txt", "a (v2).txt"}, true, 3,
       {"a (v1).txt", "a (v2).txt", "a.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The cases share names such as a.txt, so files left by one would be counted as versions in
    // the next.
    fake.reset();
    seed(c.before);
    auto st = upload(c.name, "new " + c.name, c.existed, c.versions);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(names(), c.after);
    EXPECT_EQ(at(c.name), "new " + c.name);
    // The seeded text "old a.txt" under "a (v6).txt" shows that the former current copy was moved
    // there, not merely that a file of that name exists.
    if (!c.newest.empty()) { EXPECT_EQ(at(c.newest), "old " + c.name); }
  }
}

// If the folder counted, the new version would be v10, and pruning could delete a whole folder.
// The folder needs its own stat check because names() leaves folders out.
TEST_F(RotationTest, FoldersNamedLikeVersionsAreIgnored) {
  fake.addDir(std::string(kRoot) + "/a (v9).txt");
  seed({"a.txt"});
  ASSERT_TRUE(upload("a.txt", "new", true, 3));
  EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt"}));
  EXPECT_TRUE(fake.stat(std::string(kRoot) + "/a (v9).txt")->dir);
}

// Numbers keep rising although old versions are pruned, because the newest version survives each
// round and sets the next number. The file starts out as c0 and is already known, so upload i
// turns c(i-1) into version i.
TEST_F(RotationTest, EveryLimitKeepsTheNewestCopies) {
  for (int limit = 1; limit <= 5; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    fake.reset();
    fake.addFile(std::string(kRoot) + "/f.txt", "c0");
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(upload("f.txt", "c" + std::to_string(i), true, limit));
    Strings expect{"f.txt"};
    // The first surviving version after six uploads is 6 - (limit - 1) + 1. For limit 3 that is 5,
    // leaving v5 and v6 with contents c4 and c5; for limit 5 it is 3, leaving v3 to v6.
    for (int v = 6 - (limit - 1) + 1; v <= 6 && limit > 1; ++v) expect.push_back("f (v" + std::to_string(v) + ").txt");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(names(), expect);
    EXPECT_EQ(at("f.txt"), "c6");
    // Version n holds the content that was current before upload n.
    for (int v = 6 - (limit - 1) + 1; v <= 6 && limit > 1; ++v)
      EXPECT_EQ(at("f (v" + std::to_string(v) + ").txt"), "c" + std::to_string(v - 1));
  }
}

// Listing and renaming both come before the first upload request, so an error in either must end
// the call with the remote folder as it was and no precreate sent.
TEST_F(RotationTest, FailuresBeforeTheUploadChangeNothing) {
  struct Case {
    std::string api;
    std::string error;
  } cases[] = {
      {"list", "列出目标目录失败：百度目录列表 失败（errno=31066）"},
      {"rename", "生成历史版本失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    fake.reset();
    seed({"a.txt", "a (v1).txt"});
    FakeNetdisk::Fault f;
    f.api = c.api;
    f.errnum = 31066;
    fake.addFault(f);
    // With a limit of 2 a successful upload would drop v1, so finding v1 still there also shows
    // that pruning does not run ahead of a failed step.
    auto st = upload("a.txt", "new", true, 2);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt"}));
    EXPECT_EQ(at("a.txt"), "old a.txt");
    EXPECT_EQ(fake.count("precreate"), 0u);
  }
}

// Pruning has to wait until the new content is stored. In each failed attempt a.txt is renamed to
// v2, the commit is refused, and v2 is renamed back while v1 stays. If v1 were deleted first, a
// few retries against a full Netdisk would use up the history with nothing gained.
TEST_F(RotationTest, AFailedUploadRollsBackAndCostsNoVersion) {
  seed({"a.txt", "a (v1).txt"});
  // A full Netdisk refuses the commit twice: the retries of later passes
  // must not eat the one history version.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FakeNetdisk::Fault f;
    f.api = "create";
    f.errnum = 31112;
    fake.addFault(f);
    auto st = upload("a.txt", "new", true, 2);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("31112"), std::string::npos) << st.error().message();
    EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt"}));
    EXPECT_EQ(at("a.txt"), "old a.txt");
    EXPECT_EQ(at("a (v1).txt"), "old a (v1).txt");
  }
  // The rollback is a rename, so two failed attempts must not have deleted anything.
  EXPECT_EQ(fake.count("delete"), 0u);
  ASSERT_TRUE(upload("a.txt", "new", true, 2));
  // The version is v2, not v4, because the failed attempts left no numbers behind. Only now, with
  // the new content stored, does v1 go.
  EXPECT_EQ(names(), (Strings{"a (v2).txt", "a.txt"}));
  EXPECT_EQ(at("a (v2).txt"), "old a.txt");
}

// When both the upload and the undoing rename fail, the file's old content exists remotely under
// its version name alone. The error must carry both causes and that path, and the log must say so
// too, since a user looking for a.txt would not find it.
TEST_F(RotationTest, AFailedRollbackNamesWhereTheFileIsNow) {
  test::TempDir logs;
  log::setupFileLogging(logs.path(), "t.log");
  seed({"a.txt"});
  FakeNetdisk::Fault create;
  create.api = "create";
  create.errnum = 31112;
  fake.addFault(create);
  FakeNetdisk::Fault rename;
  rename.api = "rename";
  rename.skip = 1;  // the first rename makes the version, the second would undo it
  rename.errnum = -7;
  fake.addFault(rename);
  auto st = upload("a.txt", "new", true, 3);
  // Logging is switched back before the first assertion, because a failed ASSERT returns at once
  // and would leave later tests writing into a temporary folder that is gone.
  log::resetToStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "上传失败（百度 create 失败（errno=31112）），且回滚历史版本改名也失败（rename 失败（errno=-7）），"
            "文件当前在云端以「/apps/x/docs/a (v1).txt」存在")
      << st.error().message();
  EXPECT_EQ(names(), (Strings{"a (v1).txt"}));
  // The search stops at the colon, so the test does not depend on how the log words the cause
  // after it.
  EXPECT_NE(test::readTextFile(logs.path() + "/t.log")
                .find("[uploader] 「/apps/x/docs/a.txt」上传新内容失败后回滚历史版本改名也失败，当前只在云端以历史版本「/apps/x/"
                      "docs/a (v1).txt」存在，需要手动改回原名："),
            std::string::npos);
}

// The rollback rename has to run although the pass's context is already cancelled; if it used that
// context it would fail too, and a.txt would stay under its version name after an ordinary pause.
TEST_F(RotationTest, ThePauseThatEndsAnUploadDoesNotStopTheRollback) {
  seed({"a.txt"});
  FakeNetdisk::Fault slow;
  slow.api = "upload";
  // The delay keeps the block request open long enough for the other thread to see it and cancel.
  // Without it the upload could finish first.
  slow.delay = 2s;
  fake.addFault(slow);
  Context pass = Context::background().withCancel();
  // The thread uses the pass context by reference. It is declared after that context, so it is
  // joined before the context is destroyed.
  std::jthread pause([&] {
    test::waitFor([&] { return fake.count("upload") > 0; });
    pass.cancel();
  });
  auto st = upload("a.txt", "new", true, 3, &pass);
  ASSERT_FALSE(st);
  // The error keeps its cancelled kind through the rollback, so a pause can still be told from a
  // real upload failure.
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled)) << st.error().message();
  EXPECT_EQ(names(), (Strings{"a.txt"}));
  EXPECT_EQ(at("a.txt"), "old a.txt");
}

// A marker stands for an empty folder. Existed is true and the limit is 3, which would give an
// ordinary file a version; the marker flag alone prevents that.
TEST_F(RotationTest, MarkersCreateTheirFolderAndNeverAVersion) {
  // The local path is empty because a marker has no file to read; the last field marks it as a
  // marker.
  ChangedFile marker{"", "e/.tolvo-empty-dir", ".tolvo-empty-dir", 0, 1000, "", true};
  ASSERT_TRUE(uploadWithVersionRotation(ctx, client, std::string(kRoot) + "/e/.tolvo-empty-dir", true, 3, marker));
  ASSERT_TRUE(fake.stat(std::string(kRoot) + "/e"));
  EXPECT_TRUE(fake.stat(std::string(kRoot) + "/e")->dir);
  // Just the folder is created. The marker's own name never appears on the Netdisk, although a
  // pass reports it as a target path.
  EXPECT_EQ(names(std::string(kRoot) + "/e"), Strings{});
  EXPECT_EQ(fake.count("rename"), 0u);
}

// ---- whole passes ------------------------------------------------------------------

TEST_F(NetdiskPassTest, FirstPassSendsEverythingStraightToTheNetdisk) {
  put("a/b.txt", "bee");
  put("top.txt", "top");
  // Only the innermost empty folder needs a marker, since creating empty/inner brings its parent
  // along. That makes three snapshot entries: two files and one marker.
  ASSERT_TRUE(makeDirs(src + "/empty/inner"));
  auto out = netdiskPass();
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.result);
  Strings targets;
  for (const auto& f : out.result->Files) targets.push_back((f.OK ? "ok " : "fail ") + f.TargetPath);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (Strings{"ok /apps/x/docs/a/b.txt", "ok /apps/x/docs/empty/inner/.tolvo-empty-dir",
                              "ok /apps/x/docs/top.txt"}));
  EXPECT_EQ(at("b.txt", "/apps/x/docs/a"), "bee");
  EXPECT_EQ(at("top.txt"), "top");
  EXPECT_TRUE(fake.stat("/apps/x/docs/empty/inner")->dir);
  EXPECT_TRUE(backend.calls().empty()) << "a Netdisk session never calls the backend";
  EXPECT_EQ(snapshot().size(), 3u);
  EXPECT_EQ(snapshot().at("top.txt").Hash, Sha256Sum(sha256Hex("top")));

  // Nothing changed: nothing is sent, not even a listing.
  fake.clearRequests();
  // This pass can find nothing to do because netdiskPass copied the first result's snapshot into
  // the record. Changes are judged from local files and that snapshot, so an idle session costs no
  // request.
  out = netdiskPass();
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.result->Files.empty());
  EXPECT_TRUE(fake.requests().empty());
}

// The version is made because synced() left a snapshot entry for a.txt, which marks it as sent
// before.
TEST_F(NetdiskPassTest, AChangedFileKeepsItsPreviousCopyAsAVersion) {
  synced("a.txt", "one");
  change("a.txt", "two!");
  auto out = netdiskPass(3);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt"}));
  EXPECT_EQ(at("a (v1).txt"), "one");
  EXPECT_EQ(at("a.txt"), "two!");
  EXPECT_EQ(snapshot().at("a.txt").Size, 4);
}

// The snapshot entry both marks a file as changed and allows its version. If a failed pass stored
// the new hash, the next pass would skip the file; if it dropped the entry, the next pass would
// replace the remote copy without keeping "one".
TEST_F(NetdiskPassTest, FilesNotSentKeepTheirEntrySoTheNextPassStillMakesTheVersion) {
  struct Case {
    std::string title;
    std::function<void()> arrange;
  } cases[] = {
      {"the upload failed",
       [&] {
         FakeNetdisk::Fault f;
         f.api = "precreate";
         f.errnum = 31112;
         fake.addFault(f);
       }},
      {"the pass was stopped before the file",
       [&] {
         ctx = Context::background().withCancel();
         ctx.cancel();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fake.reset();
    {
      std::lock_guard g(rec->mapMu);
      // Entries from the case before would make new.txt look already sent, and it must start as
      // unknown.
      rec->Snapshot.clear();
    }
    synced("a.txt", "one");
    change("a.txt", "two!");
    put("new.txt", "fresh");
    c.arrange();
    auto out = netdiskPass(3);
    ASSERT_TRUE(out.error);
    // The second case leaves a cancelled context in the fixture, which would stop the next pass
    // and the listing as well.
    ctx = Context::background();
    EXPECT_EQ(snapshot().at("a.txt").Hash, Sha256Sum(sha256Hex("one"))) << "the previous entry stays";
    EXPECT_FALSE(snapshot().contains("new.txt")) << "a file never sent has no entry";
    EXPECT_EQ(at("a.txt"), "one");

    out = netdiskPass(3);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt", "new.txt"}));
    EXPECT_EQ(at("a (v1).txt"), "one");
    EXPECT_EQ(at("a.txt"), "two!");
  }
}

// The callback reports a versioned upload as soon as it is stored, not at the end of the pass. A
// process that dies in between would otherwise restart with the old entry, upload again and make a
// second version of the same change. The failed b.txt must not be reported.
TEST_F(NetdiskPassTest, AFileStoredWithAVersionIsRecordedAtOnce) {
  synced("a.txt", "one");
  synced("b.txt", "uno");
  change("a.txt", "two!");
  change("b.txt", "dos!");
  FakeNetdisk::Fault f;
  f.api = "precreate";
  // This relies on a.txt being sent before b.txt.
  f.skip = 1;  // a.txt goes through, b.txt fails
  f.errnum = 31112;
  fake.addFault(f);
  Strings recorded;
  NetdiskTarget nd = target(3);
  nd.stored = [&](std::string_view rel, const FileSnap& s) {
    recorded.push_back(std::string(rel));
    EXPECT_EQ(s.Hash, Sha256Sum(sha256Hex("two!")));
  };
  auto out = SyncOnce(ctx, env, rec, true, nd);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(recorded, Strings{"a.txt"});
}

// Syncing one file is an explicit request, so it skips the comparison with the snapshot and
// uploads even equal content. The snapshot entry still decides about the version: a.txt has one
// and gets v1, b.txt has none and is just uploaded.
TEST_F(NetdiskPassTest, SingleFileSyncMakesAVersionEvenWhenUnchanged) {
  synced("a.txt", "same");
  auto out = SyncOne(ctx, env, rec, "a.txt", target(3));
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_EQ(out.result->Files.size(), 1u);
  EXPECT_EQ(out.result->Files[0].TargetPath, "/apps/x/docs/a.txt");
  EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt"}));

  // New to the session: no version.
  put("b.txt", "bee");
  out = SyncOne(ctx, env, rec, "b.txt", target(3));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(names(), (Strings{"a (v1).txt", "a.txt", "b.txt"}));
  EXPECT_TRUE(out.result->Snapshot->contains("b.txt"));
}

// An exclusion is matched against the path as written, so "x/../private/a.txt" would not look like
// "private" although it leads there on disk. Paths with "." or ".." segments are therefore refused
// outright, before the exclusions are consulted. Backslashes become slashes first, which is why
// the message for the backslash case shows slashes.
TEST_F(NetdiskPassTest, SingleFileSyncRefusesDotSegmentsBeforeTheExclusions) {
  {
    std::lock_guard g(rec->mapMu);
    rec->ExcludePaths = {"private"};
  }
  put("private/a.txt", "secret");
  // The folder x has to exist so that "x/.." resolves on disk; otherwise the refusal could come
  // from a missing file.
  ASSERT_TRUE(makeDirs(src + "/x"));
  struct Case {
    std::string rel, error;
  } cases[] = {
      {"x/../private/a.txt", "非法文件路径：x/../private/a.txt"},
      {"./private/a.txt", "非法文件路径：./private/a.txt"},
      {"x//../private/a.txt", "非法文件路径：x//../private/a.txt"},
      {"private/./a.txt", "非法文件路径：private/./a.txt"},
      {"x\\..\\private\\a.txt", "非法文件路径：x/../private/a.txt"},
      {"../docs/private/a.txt", "非法文件路径：../docs/private/a.txt"},
      {"private/a.txt", "该文件已在排除列表中：private/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto out = SyncOne(ctx, env, rec, c.rel, target(3));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.error);
    EXPECT_FALSE(out.result);
  }
  EXPECT_EQ(fake.count("precreate"), 0u);
}

// Leaving out the target argument gives a Netdisk session no client. The pass then returns an
// error with no result at all, so there is no file list or snapshot to store.
TEST_F(NetdiskPassTest, WithoutAClientThePassEndsBeforeScanning) {
  put("a.txt", "a");
  auto out = SyncOnce(ctx, env, rec, true);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "尚未连接百度网盘");
  EXPECT_FALSE(out.result);
}

}  // namespace
}  // namespace ravik::sync
