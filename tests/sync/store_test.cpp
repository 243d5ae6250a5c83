/*
 * Checks how Store keeps session records on disk, by saving them to a temporary folder and reading
 * the JSON back, either raw or through a second Store on the same path. The fixture builds stores
 * and records; tests pass records to Upsert, Delete or SaveLater and compare the file's text, keys
 * or order. Records are shared pointers, so a test can change one in place and save it again;
 * where other threads may be reading, the change is made under mapMu. Malformed input, injected
 * disk errors and delayed writes are covered by comparing the file before and after.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "platform/credential.hpp"
#include "sync/store.hpp"
#include "test_util.hpp"

namespace ravik::sync {
namespace {

using test::readTextFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeTextFile;
using namespace std::chrono;

// Record times are written in the local zone; the fixtures pin it.
class ScopedTZ {
 public:
  // env_ is initialized before this body runs, so tzset() picks up the zone passed in.
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }

 private:
  ScopedEnv env_;
};

// gtest builds a new fixture for each test, so no file or store carries over between them. The
// member order matters: xdg and path are both built from dir, which must therefore be declared
// first.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "/xdg"};
  std::string path = dir.path() + "/data/sessions.json";

  // A failed open is recorded but does not stop the test, and the caller gets nullptr; a test that
  // goes on to use the store relies on the open having worked.
  std::shared_ptr<Store> open() {
    auto s = Store::open(path);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }
  static RecordPtr record(std::string id, std::string name = "n") {
    SessionData d;
    d.ID = std::move(id);
    d.Name = std::move(name);
    d.SourcePath = "/src";
    d.IntervalMinutes = 5;
    d.MaxVersions = 3;
    d.CreatedAt = system_clock::now();
    return std::make_shared<SessionRecord>(std::move(d));
  }
  // Parses the file afresh on each call, so it shows what was really saved and not what the store
  // holds in memory.
  json fileJson() { return json::parse(readTextFile(path)); }
  // Lists the IDs in array order, which lets tests check positions as well as membership.
  std::vector<std::string> fileIDs() {
    std::vector<std::string> ids;
    json j = fileJson();
    for (const auto& s : j["sessions"]) ids.push_back(s["id"]);
    return ids;
  }
};

TEST_F(StoreTest, MissingFileCreatesFolderAndWritesNothingUntilFirstUpsert) {
  auto s = open();
  EXPECT_TRUE(isDir(dir.path() + "/data"));
  EXPECT_FALSE(pathExists(path));
  EXPECT_TRUE(s->All().empty());

  ASSERT_TRUE(s->Upsert(record("a")));
  EXPECT_EQ(fileJson()["version"], 1);
  EXPECT_FALSE(pathExists(path + ".tmp"));
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A file of zero bytes is not valid JSON, yet it must open as a store without sessions and not
// fail like the malformed texts below.
TEST_F(StoreTest, EmptyFileLoadsAsEmptyStore) {
  makeDirs(dir.path() + "/data");
  writeTextFile(path, "");
  auto s = open();
  EXPECT_TRUE(s->All().empty());
}

TEST_F(StoreTest, VersionIsKeptAsFound) {
  makeDirs(dir.path() + "/data");
  // The null list matters too: it must load as no sessions and still accept the record added
  // below.
  writeTextFile(path, R"({"version": 7, "sessions": null})");
  auto s = open();
  EXPECT_EQ(s->version(), 7);
  ASSERT_TRUE(s->Upsert(record("a")));
  EXPECT_EQ(fileJson()["version"], 7);
}

TEST_F(StoreTest, MalformedFileFailsAndIsLeftAlone) {
  makeDirs(dir.path() + "/data");
  // The cases run from broken syntax to valid JSON with a wrong type at some depth. In the last
  // one the first session is fine and the second element is an array, so one bad element must fail
  // the whole load.
  const char* cases[] = {
      "{\"version\": 1, \"sessions\": [",
      "not json",
      R"({"sessions": {"id": "x"}})",
      R"({"sessions": [{"id": 5}]})",
      R"({"sessions": [{"id": "a", "createdAt": "yesterday"}]})",
      R"({"version": "one"})",
      R"({"sessions": [{"id": "a", "snapshot": {"x": 5}}]})",
      R"({"sessions": [{"id": "a", "snapshot": {"x": {"size": "big"}}}]})",
      R"({"sessions": [{"id": "a", "snapshot": [1]}]})",
      R"({"sessions": [{"id": "a", "snapshot": {}}, [{"snapshot": {"x": {}}}]]})",
  };
  for (const char* text : cases) {
    writeTextFile(path, text);
    auto s = Store::open(path);
    EXPECT_FALSE(s) << text;
    // error() may only be read when the result holds no value, hence the guard after a check that
    // does not stop the test.
    if (!s) {
      EXPECT_FALSE(s.error().message().empty());
    }
    EXPECT_EQ(readTextFile(path), text);
  }
}

TEST_F(StoreTest, UpsertKeepsPositionAndDeleteKeepsOrder) {
  auto s = open();
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(s->Upsert(record(id)));
  auto b2 = record("b", "renamed");
  ASSERT_TRUE(s->Upsert(b2));
  EXPECT_EQ(fileIDs(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fileJson()["sessions"][1]["name"], "renamed");
  // Compares pointers: the store must now hold the new record object itself, not the old one with
  // its fields updated.
  EXPECT_EQ(s->Get("b"), b2);
  EXPECT_EQ(s->Get("zzz"), nullptr);

  ASSERT_TRUE(s->Delete("b"));
  EXPECT_EQ(fileIDs(), (std::vector<std::string>{"a", "c"}));

  // Deleting an unknown ID still rewrites the file.
  writeTextFile(path, R"({"version":1,"sessions":[]})");
  // The file was just overwritten with an empty list, so a and c can only come back from memory.
  // The store saves what it holds and does not merge in outside edits.
  ASSERT_TRUE(s->Delete("nope"));
  EXPECT_EQ(fileIDs(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(StoreTest, AllSharesTheLiveRecords) {
  auto s = open();
  auto r = record("a");
  ASSERT_TRUE(s->Upsert(r));
  auto all = s->All();
  ASSERT_EQ(all.size(), 1u);
  // The same address proves that All() hands out the stored record and not a copy, so the snapshot
  // entry added below reaches the next save.
  EXPECT_EQ(all[0].get(), r.get());
  {
    std::lock_guard g(r->mapMu);
    r->Snapshot["x.txt"] = {3, 4, ""};
  }
  ASSERT_TRUE(s->Upsert(r));
  EXPECT_EQ(fileJson()["sessions"][0]["snapshot"]["x.txt"]["size"], 3);
}

// The exact file form: key order, omitted keys, sorted snapshot keys, times
// with nanoseconds and the local offset, two-blank indentation.
TEST_F(StoreTest, FileFormat) {
  // POSIX zone strings count hours west of UTC as positive, so CST-8 is eight hours ahead:
  // 1714557600 is 10:00 UTC and is written as 18:00+08:00.
  ScopedTZ tz("CST-8");
  auto s = open();
  SessionData d;
  d.ID = "9b2f6c1e-0000-4000-8000-000000000001";
  d.Name = "proj";
  d.SourcePath = "D:\\work\\proj";
  d.TargetFolderID = 12;
  d.TargetFolderLabel = "Docs";
  d.TargetAbsolutePath = "";
  d.IntervalMinutes = 5;
  d.MaxVersions = 3;
  d.APIBase = "http://api";
  d.Paused = true;
  // 120000000 ns is 0.120000000 s and is written as .12, because trailing zeros are dropped.
  d.CreatedAt = SystemTime(seconds(1714557600) + nanoseconds(120000000));
  // Added before the a/ key and with an upper-case hash, so the expected text below proves both
  // the sorting and the change to lower case. The other entry has no hash, so its hash key is left
  // out.
  d.Snapshot["b.txt"] = {10, 1700000000000, "3E23E8160039594A33894F6564E1B1348BBD7A0088D42C4ACB73EEAED59C009D"};
  d.Snapshot["a/.tolvo-empty-dir"] = {0, 5, ""};
  ASSERT_TRUE(s->Upsert(std::make_shared<SessionRecord>(d)));
  // Compared byte for byte, including that no newline follows the last brace. lastSyncOk is
  // written even when false, whereas lastSyncAt is left out until it is set.
  EXPECT_EQ(readTextFile(path), R"({
  "version": 1,
  "sessions": [
    {
      "id": "9b2f6c1e-0000-4000-8000-000000000001",
      "name": "proj",
      "sourcePath": "D:\\work\\proj",
      "targetFolderId": 12,
      "targetFolderLabel": "Docs",
      "targetAbsolutePath": "",
      "intervalMinutes": 5,
      "maxVersions": 3,
      "apiBase": "http://api",
      "paused": true,
      "createdAt": "2024-05-01T18:00:00.12+08:00",
      "lastSyncOk": false,
      "snapshot": {
        "a/.tolvo-empty-dir": {
          "size": 0,
          "mtime": 5
        },
        "b.txt": {
          "size": 10,
          "mtime": 1700000000000,
          "hash": "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"
        }
      }
    }
  ]
})");

  // Optional keys appear once set; a never-synced, empty record has none.
  auto r = s->Get(d.ID);
  {
    std::lock_guard g(r->mapMu);
    r->TargetRelativePath = "team";
    r->ExcludePaths = {"x", "y/z"};
    r->Token = "tok";
    r->LastSyncAt = SystemTime(seconds(1714557600) + nanoseconds(1));
    r->LastSyncError = "boom";
    r->LastFailedCount = 2;
    // An emptied snapshot drops its key altogether, which is why the expected list below has no
    // snapshot entry.
    r->Snapshot.clear();
  }
  ASSERT_TRUE(s->Upsert(r));
  // ordered_json keeps keys in file order; plain json would sort them and hide a wrong order.
  auto o = ordered_json::parse(readTextFile(path))["sessions"][0];
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "sourcePath", "targetFolderId", "targetFolderLabel",
                                            "targetRelativePath", "targetAbsolutePath", "excludePaths",
                                            "intervalMinutes", "maxVersions", "apiBase", "token", "paused",
                                            "createdAt", "lastSyncAt", "lastSyncOk", "lastSyncError",
                                            "lastFailedCount"}));
  EXPECT_EQ(o["lastSyncAt"], "2024-05-01T18:00:00.000000001+08:00");
}

TEST_F(StoreTest, TimesRoundTripWithNanoseconds) {
  ScopedTZ tz("UTC0");
  auto s = open();
  auto r = record("a");
  r->CreatedAt = SystemTime(seconds(1714557600) + nanoseconds(123456789));
  ASSERT_TRUE(s->Upsert(r));
  // With a zero offset the time ends in Z instead of +00:00, and all nine fraction digits are kept
  // since the last is not zero.
  EXPECT_EQ(fileJson()["sessions"][0]["createdAt"], "2024-05-01T10:00:00.123456789Z");
  auto again = open();
  EXPECT_EQ(again->Get("a")->CreatedAt, r->CreatedAt);
  EXPECT_FALSE(again->Get("a")->LastSyncAt.has_value());
}

// Names of synced files can hold anything a file system allows.
TEST_F(StoreTest, EscapingMatchesTheJsonLibrary) {
  auto s = open();
  SessionData d;
  d.ID = "a";
  // The blank after \x01 also ends the hex escape; without it, the d of "del" would be read as
  // another hex digit.
  d.Name = "quote\" back\\ tab\t nl\n ctl\x01 del\x7f 中文 <&>";
  d.SourcePath = "/x";
  d.ExcludePaths = {"e\"1", "\x1f"};
  d.CreatedAt = system_clock::now();
  d.Snapshot["dir/файл \"q\".txt"] = {1, 2, sha256Hex("q")};
  // The bytes ff and fe cannot occur in valid UTF-8. This key only pins that the store and the
  // library encoder write it alike; how it reads back is not checked.
  d.Snapshot["bad\xff\xfe utf8"] = {1, 2, ""};
  ASSERT_TRUE(s->Upsert(std::make_shared<SessionRecord>(d)));

  // Built from the same data through the library encoder, so any difference in escaping, key order
  // or indentation shows up as a text mismatch.
  ordered_json want;
  want["version"] = 1;
  want["sessions"] = ordered_json::array({sessionRecordToJson(d)});
  EXPECT_EQ(readTextFile(path), encodeJSONIndented(want));

  auto again = open();
  EXPECT_EQ(again->Get("a")->Name, d.Name);
  EXPECT_EQ(again->Get("a")->ExcludePaths, d.ExcludePaths);
  EXPECT_EQ(again->Get("a")->Snapshot.count("dir/файл \"q\".txt"), 1u);
}

// A large record goes to disk in pieces; the file must still be exactly
// what the JSON library prints, and load back whole.
TEST_F(StoreTest, LargeRecordsAreWrittenInPiecesAndReadBackWhole) {
  auto s = open();
  SessionData d;
  d.ID = "big";
  d.SourcePath = "/src";
  d.CreatedAt = system_clock::now();
  // i % 97 makes the keys arrive out of order: file 97 goes to dir000 right after file 96 went to
  // dir096. Each fifth entry has no hash, so both entry forms occur throughout the text.
  for (int i = 0; i < 12000; ++i)
    d.Snapshot.set(fmt::format("dir{:03}/file-{:05}.bin", i % 97, i), {i, 1700000000000 + i, i % 5 ? sha256Hex(std::to_string(i)) : ""});
  // Small records before and after the big one check that the joins between it and its neighbours
  // come out right.
  ASSERT_TRUE(s->Upsert(record("small")));
  ASSERT_TRUE(s->Upsert(std::make_shared<SessionRecord>(d)));
  ASSERT_TRUE(s->Upsert(record("last")));

  ordered_json want;
  want["version"] = 1;
  want["sessions"] = ordered_json::array(
      {sessionRecordToJson(s->Get("small")->copy()), sessionRecordToJson(d), sessionRecordToJson(s->Get("last")->copy())});
  std::string text = readTextFile(path);
  // 3u << 19 is 1572864 bytes.
  EXPECT_GT(text.size(), 3u << 19);  // more than one piece
  EXPECT_EQ(text, encodeJSONIndented(want));
  EXPECT_EQ(*s->encode(), text);
  EXPECT_EQ(open()->Get("big")->Snapshot, d.Snapshot);
}

// Snapshot entries are taken out while the file is parsed; every form the
// file may hold must still land in the right record.
TEST_F(StoreTest, SnapshotsLoadIntoTheirRecordsInEveryForm) {
  writeTextFile(path, R"({"version": 2, "sessions": [
    null,
    {"id": "a", "Snapshot": {"x": null, "y": {"SIZE": 3, "mtime": null, "extra": [1, {"size": 9}]}}},
    {"id": "b", "snapshot": {"z": {"size": 1, "mtime": 2}}, "name": "after"},
    {"id": "c", "snapshot": null},
    {"id": "d", "snapshot": {"x": 5}, "snapshot": {"y": {"size": 1}}},
    {"id": "e", "snapshot": {"k": {"size": 2}}, "Snapshot": {"k": {"size": 1}, "j": {}}}
  ], "other": [{"snapshot": {"q": {"size": 5}}}]})");
  auto s = open();
  ASSERT_TRUE(s);
  auto all = s->All();
  // Six counts the null element, which loads as a blank record and keeps its place. The snapshot
  // under "other" lies outside the sessions list and must not land in any record.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0]->ID, "");
  EXPECT_TRUE(all[0]->Snapshot.empty());
  SnapshotTable a;
  a.set("x", {});
  // SIZE matches whatever its case, a null mtime reads as 0, and the size of 9 nested inside
  // "extra" must not replace the 3.
  a.set("y", {3, 0, {}});
  EXPECT_EQ(all[1]->Snapshot, a);
  SnapshotTable b;
  b.set("z", {1, 2, {}});
  EXPECT_EQ(all[2]->Snapshot, b);
  EXPECT_EQ(all[2]->Name, "after");
  EXPECT_TRUE(all[3]->Snapshot.empty());
  // A key given twice counts once, with its last value (the broken first
  // one included); keys that differ in case all count, the lower-case one
  // last.
  SnapshotTable d;
  d.set("y", {1, 0, {}});
  EXPECT_EQ(all[4]->Snapshot, d);
  SnapshotTable e;
  e.set("j", {});
  // The spelling Snapshot gives k = 1 and j, then snapshot sets k = 2 although it stands earlier
  // in the file; j stays because the two are merged.
  e.set("k", {2, 0, {}});
  EXPECT_EQ(all[5]->Snapshot, e);
}

// Hashes are kept as digests: a stored value that is not one loads as
// unknown (the file is hashed again when its time changes), and upper-case
// hex is written back in lower case.
TEST_F(StoreTest, StoredHashesThatAreNotDigestsLoadAsUnknown) {
  const std::string hex = sha256Hex("x");
  std::string upper = hex;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeTextFile(path, R"({"version":1,"sessions":[{"id":"a","snapshot":{)"
                      R"("bad.txt":{"size":1,"mtime":2,"hash":"not-a-digest"},)"
                      R"("up.txt":{"size":3,"mtime":4,"hash":")" + upper + R"("}}}]})");
  auto s = open();
  ASSERT_TRUE(s);
  auto r = s->Get("a");
  EXPECT_TRUE(r->Snapshot.at("bad.txt").Hash.empty());
  EXPECT_EQ(r->Snapshot.at("up.txt").Hash.hex(), hex);
  ASSERT_TRUE(s->Upsert(r));
  json j = fileJson();
  EXPECT_FALSE(j["sessions"][0]["snapshot"]["bad.txt"].contains("hash"));
  EXPECT_EQ(j["sessions"][0]["snapshot"]["up.txt"]["hash"], hex);
}

TEST_F(StoreTest, JWTIsProtectedAtRestAndPlainValuesStillLoad) {
  auto s = open();
  auto r = record("a");
  r->JWT = "secret-token-value";
  ASSERT_TRUE(s->Upsert(r));
  std::string text = readTextFile(path);
  EXPECT_EQ(text.find("secret-token-value"), std::string::npos);
  std::string stored = fileJson()["sessions"][0]["jwt"];
  EXPECT_TRUE(platform::isProtected(stored));
  EXPECT_EQ(open()->Get("a")->JWT, "secret-token-value");

  // A value written unprotected by an earlier version.
  writeTextFile(path, R"({"version":1,"sessions":[{"id":"b","jwt":"plain-old","createdAt":"2024-01-01T00:00:00Z"}]})");
  auto old = open();
  EXPECT_EQ(old->Get("b")->JWT, "plain-old");
  // Saving the loaded record unchanged is enough to turn its plain value into a protected one.
  ASSERT_TRUE(old->Upsert(old->Get("b")));
  EXPECT_TRUE(platform::isProtected(fileJson()["sessions"][0]["jwt"].get<std::string>()));

  // An empty token writes no key.
  old->Get("b")->JWT.clear();
  ASSERT_TRUE(old->Upsert(old->Get("b")));
  EXPECT_FALSE(fileJson()["sessions"][0].contains("jwt"));
}

TEST_F(StoreTest, FailedWriteKeepsOldFileAndMemory) {
  auto s = open();
  ASSERT_TRUE(s->Upsert(record("a")));
  std::string before = readTextFile(path);
  // A folder where the temporary file should go makes the write fail.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(s->Upsert(record("b")));
  EXPECT_EQ(readTextFile(path), before);
  // The failed Upsert still keeps b in memory, so once the blocking folder is gone, saving c
  // writes a, b and c together.
  EXPECT_EQ(s->All().size(), 2u);
  ::rmdir((path + ".tmp").c_str());
  ASSERT_TRUE(s->Upsert(record("c")));
  EXPECT_EQ(fileIDs(), (std::vector<std::string>{"a", "b", "c"}));
}

// A full disk or a failing device at each step of a save: Upsert reports the
// error, the previous file stays whole, no temporary is left, and reopening
// reads the previous sessions.
TEST_F(StoreTest, DiskFaultsKeepThePreviousFile) {
  struct Case {
    FileOp op;
    int err;
  };
  for (Case c : {Case{FileOp::write, ENOSPC}, Case{FileOp::write, EIO}, Case{FileOp::fsync, EIO},
                 Case{FileOp::rename, ENOSPC}, Case{FileOp::rename, EIO}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(c.err));
    ::unlink(path.c_str());
    // The file from the previous case was removed above, so each fault starts from an empty store
    // and a good first save.
    auto s = open();
    auto a = record("a");
    for (int i = 0; i < 2000; ++i) a->Snapshot["dir/file-" + std::to_string(i)] = {i, i, ""};
    ASSERT_TRUE(s->Upsert(a));
    std::string before = readTextFile(path);

    // Armed only after the first save, so the fault hits the save of b and there is an intact file
    // to compare with.
    FileFaults::failNext(c.op, c.err, "sessions.json");
    auto st = s->Upsert(record("b"));
    // Cleared before the assertions, since a failing ASSERT leaves the test at once and would
    // leave the fault armed for later ones.
    FileFaults::clear();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(std::strerror(c.err)), std::string::npos) << st.error().message();

    EXPECT_EQ(readTextFile(path), before);
    EXPECT_FALSE(pathExists(path + ".tmp"));
    auto reopened = open();
    ASSERT_TRUE(reopened);
    // Only a is on disk: b was accepted by the first store but its save failed, so a reopened
    // store does not know it.
    ASSERT_EQ(reopened->All().size(), 1u);
    EXPECT_EQ(reopened->Get("a")->Snapshot.size(), 2000u);
  }
}

// Passes change snapshots under mapMu while other sessions save.
TEST_F(StoreTest, ConcurrentSavesWriteConsistentFiles) {
  auto s = open();
  std::vector<RecordPtr> recs;
  for (int i = 0; i < 4; ++i) {
    recs.push_back(record("r" + std::to_string(i)));
    ASSERT_TRUE(s->Upsert(recs.back()));
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. recs is
    // shared by reference, which works as it no longer grows once threads start.
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        {
          std::lock_guard g(recs[i]->mapMu);
          recs[i]->Snapshot["f" + std::to_string(k)] = {k, k, ""};
        }
        EXPECT_TRUE(s->Upsert(recs[i]));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto j = fileJson();
  // Each thread saves after its last insert, so whichever save comes last must hold all 50 keys of
  // all four records.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(j["sessions"][i]["snapshot"].size(), 50u);
}

// A change that only the last-sync time sees waits for a write instead of
// rewriting the whole file: it goes out with the next write, after the delay,
// on Flush, or when the store closes; until then the file stays as it was.
TEST_F(StoreTest, SaveLaterWritesWithTheNextWriteTheDelayFlushOrClose) {
  // The one-hour delays keep the timer out of the way, so only the trigger named by the case can
  // cause the write. writeOut takes the pointer by reference so that the close case can release
  // the store itself.
  struct Case {
    std::string name;
    std::chrono::milliseconds delay;
    std::function<void(std::shared_ptr<Store>&)> writeOut;
  } cases[] = {
      {"next write", 1h, [&](auto& s) { ASSERT_TRUE(s->Upsert(record("other"))); }},
      {"delay", 50ms, [&](auto&) { EXPECT_TRUE(test::waitFor([&] { return fileJson()["sessions"][0].contains("lastSyncAt"); })); }},
      {"flush", 1h, [&](auto& s) { ASSERT_TRUE(s->Flush()); }},
      {"close", 1h, [&](auto& s) { s.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    auto s = open();
    s->setSaveDelay(c.delay);
    auto a = record("a");
    for (int i = 0; i < 100; ++i) a->Snapshot["f" + std::to_string(i)] = {i, i, ""};
    ASSERT_TRUE(s->Upsert(a));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text = readTextFile(path);

    {
      std::lock_guard g(a->mapMu);
      a->LastSyncAt = system_clock::now();
      a->LastSyncOK = true;
    }
    s->SaveLater(a);
    // The 50 ms case is skipped here because its write may already have happened by now.
    if (c.delay > 1min) {
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0);
      // A save renames a new temporary file over the old one, which changes the inode, so an
      // unchanged number shows that no rewrite took place even if the text were equal.
      EXPECT_EQ(now.st_ino, before.st_ino) << "rewritten at once";
      EXPECT_EQ(readTextFile(path), text);
    }
    c.writeOut(s);
    auto j = fileJson()["sessions"][0];
    EXPECT_EQ(j["lastSyncOk"], true);
    EXPECT_TRUE(j.contains("lastSyncAt"));
    EXPECT_EQ(j["snapshot"].size(), 100u);
    EXPECT_FALSE(pathExists(path + ".tmp"));
  }
}

TEST_F(StoreTest, SaveLaterDoesNotBringBackADeletedRecord) {
  auto s = open();
  auto a = record("a");
  ASSERT_TRUE(s->Upsert(a));
  ASSERT_TRUE(s->Delete("a"));
  s->SaveLater(a);
  ASSERT_TRUE(s->Flush());
  // Closing can also write pending changes, so the store is released before the file is read, to
  // cover that path as well as Flush.
  s.reset();
  EXPECT_TRUE(fileJson()["sessions"].empty());
  EXPECT_TRUE(open()->All().empty());
}

}  // namespace
}  // namespace ravik::sync
