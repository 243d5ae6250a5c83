/*
 * Runs SessionManager on a real state file and a fake backend, from creating sessions through
 * pausing, rebinding and deleting them to restart and shutdown. Backend sessions register over
 * HTTP and hold a token, while Netdisk sessions have an empty API base and send the backend
 * nothing. Effects are checked in the record in memory, in the JSON file and in the events sent to
 * clients. Draining the events empties the queue, so each check sees just what came after the
 * previous drain. The last test covers the counting of source files by itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "fake_backend.hpp"
#include "platform/credential.hpp"
#include "sync/session_manager.hpp"
#include "manager_fixture.hpp"
#include "test_util.hpp"

namespace ravik::sync {
namespace {

using test::BackendFault;
using test::FakeBackend;
using test::ScopedEnv;
using test::TempDir;
using test::writeTextFile;
using namespace std::chrono;
using fixture::ManagerTest;

// Each case takes valid arguments and spoils one field, so the error can come from that field
// alone. Backend folder ids have to be positive.
TEST_F(ManagerTest, CreateValidation) {
  struct Case {
    std::string name;
    CreateArgs args;
    std::string want;
  };
  CreateArgs blankSource = netdiskArgs();
  blankSource.SourcePath = " \t ";
  CreateArgs noTarget = netdiskArgs();
  noTarget.TargetAbsolutePath = "  ";
  CreateArgs folderZero = backendArgs();
  folderZero.TargetFolderID = 0;
  CreateArgs folderNegative = backendArgs();
  folderNegative.TargetFolderID = -3;
  Case cases[] = {
      {"blank source", blankSource, "源目录不能为空"},
      {"netdisk without target", noTarget, "目标路径不能为空"},
      {"backend folder 0", folderZero, "目标文件夹 ID 无效"},
      {"backend folder -3", folderNegative, "目标文件夹 ID 无效"},
  };
  for (const auto& c : cases) {
    auto st = mgr->Create(c.args);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // Validation comes before any side effect: no record, no file, no request and no event.
  EXPECT_TRUE(store->All().empty());
  EXPECT_FALSE(pathExists(storePath));
  EXPECT_TRUE(backend.calls().empty());
  EXPECT_TRUE(drainTypes().empty());
}

TEST_F(ManagerTest, CreateNetdiskSessionWithDefaults) {
  // The trailing slash tests two things: the name still falls back to "proj", and the path is
  // stored exactly as given. It also lets the file name below be appended directly.
  CreateArgs a = netdiskArgs(makeSource("proj") + "/");
  a.Name = "   ";
  // Target path and exclusions are stored in normal form; "b/" and "/b" collapse into one "b",
  // which stays ahead of "a".
  a.TargetRelativePath = " \\team\\docs/ ";
  a.ExcludePaths = {"b/", "a", "/b", ""};
  a.JWT = "not-kept";
  writeTextFile(a.SourcePath + "one.txt", "1");
  auto st = mgr->Create(a);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(st->Name, "proj");
  EXPECT_EQ(st->IntervalMinutes, 5);
  EXPECT_EQ(st->MaxVersions, 3);
  EXPECT_EQ(st->TargetRelativePath, "team/docs");
  EXPECT_EQ(st->ExcludePaths, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(st->SourcePath, a.SourcePath);  // as given
  EXPECT_EQ(st->SourceFileCount, 1);
  EXPECT_TRUE(st->Running);
  EXPECT_FALSE(st->Paused);
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 is the first digit of the third
  // group, after 8 digits, a hyphen, 4 digits and another hyphen, and holds the version.
  EXPECT_EQ(st->ID.size(), 36u);
  EXPECT_EQ(st->ID[14], '4');  // version 4
  EXPECT_TRUE(backend.calls().empty());

  auto rec = store->Get(st->ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->JWT, "");  // Netdisk sessions carry no backend token
  EXPECT_EQ(rec->APIBase, "");
  EXPECT_TRUE(mgr->isRunning(st->ID));

  auto env = events->drain();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].Type, "sessionUpdate");
  ASSERT_TRUE(env[0].Session);
  EXPECT_EQ((*env[0].Session)["id"], st->ID);
  // Envelopes go out to clients, so the session state in them must not carry the token.
  EXPECT_FALSE(env[0].Session->contains("jwt"));
}

TEST_F(ManagerTest, CreateBackendSessionRegistersIt) {
  ASSERT_TRUE(cfg->SetAuth("http://ignored", "cfg-jwt"));
  CreateArgs a = backendArgs();
  a.JWT = "";  // filled from the configuration
  a.IntervalMinutes = 7;
  a.MaxVersions = 2;
  a.TargetRelativePath = "/Team/";
  auto st = mgr->Create(a);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->APIBase, backend.url());

  auto sessions = backend.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The session keeps the token the backend issued at registration; deleting it later needs that
  // token for the request path.
  EXPECT_EQ(st->Token, sessions[0].token);
  EXPECT_EQ(sessions[0].jwt, "cfg-jwt");
  const auto& body = sessions[0].request;
  EXPECT_EQ(body["targetFolderId"], 42);
  EXPECT_EQ(body["intervalMinutes"], 7);
  EXPECT_EQ(body["maxVersions"], 2);
  EXPECT_EQ(body["sourceFolderLabel"], a.SourcePath);
  EXPECT_EQ(body["targetRelativePath"], "Team");
  EXPECT_EQ(body["clientId"], cfg->EffectiveClientID());
  EXPECT_EQ(body["clientName"], cfg->EffectiveClientName());
  // The path was given, so it is not looked up.
  EXPECT_TRUE(backend.callsTo("GET", "/api/sync-sessions/token/").empty());

  // The record in memory holds the token in plain text, while the state file must hold the
  // protected form.
  EXPECT_EQ(store->Get(st->ID)->JWT, "cfg-jwt");
  std::string storedJWT = fileJson()["sessions"][0]["jwt"];
  EXPECT_TRUE(platform::isProtected(storedJWT));
}

// Without a target path in the arguments, the manager asks the backend for it after registering,
// by the new token. The answer is normalized like user input, "/Team/Docs/" to "Team/Docs", and
// saved.
TEST_F(ManagerTest, CreateBackendSessionLooksUpMissingTargetPath) {
  backend.route("GET", "/api/sync-sessions/token/(.+)", [](const test::TestRequest&, const std::smatch& m, auto&) {
    return test::TestResponse::json(200, {{"token", m[1].str()}, {"targetRelativePath", "/Team/Docs/"}});
  });
  auto st = mgr->Create(backendArgs());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->TargetRelativePath, "Team/Docs");
  EXPECT_EQ(fileJson()["sessions"][0]["targetRelativePath"], "Team/Docs");

  // A failing lookup is ignored.
  backend.failNext(1, BackendFault::withStatus(500), "GET");
  // The fault applies to GET alone, so the registering POST succeeds and the lookup after it
  // fails. The session is still created, with an empty target path.
  auto st2 = mgr->Create(backendArgs());
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(st2->TargetRelativePath, "");
}

// Registration comes before storing, so whichever way it fails, no record, file or event may
// remain. The cases cover refusal, a gateway error, an unreadable reply and a lost connection.
TEST_F(ManagerTest, FailedBackendRegistrationStoresNothing) {
  BackendFault faults[] = {
      BackendFault::withStatus(401, "{\"error\":\"unauthorized\"}"),
      BackendFault::withStatus(502, "bad gateway"),
      BackendFault::garbage(),
      BackendFault::dropped(),
  };
  for (const auto& f : faults) {
    // Twice: a dropped pooled connection is retried once by the HTTP layer.
    backend.failNext(f.drop ? 2 : 1, f, "POST");
    auto st = mgr->Create(backendArgs());
    ASSERT_FALSE(st) << f.status;
    EXPECT_TRUE(st.error().message().starts_with("后端创建会话失败：")) << st.error().message();
    // Just the faults with an HTTP error status have a fixed text made of method, path, status and
    // body. For the others the prefix is all that is checked.
    if (f.status >= 400) {
      EXPECT_EQ(st.error().message(), fmt::format("后端创建会话失败：POST /api/sync-sessions {}: {}", f.status, f.body));
    }
    // Removes a fault that was queued but not used up, which would otherwise hit the next case.
    backend.clearFaults();
  }
  EXPECT_TRUE(store->All().empty());
  EXPECT_FALSE(pathExists(storePath));
  EXPECT_TRUE(drainTypes().empty());
}

// A backend that takes the connection but never answers.
TEST_F(ManagerTest, SilentBackendFailsRegistrationAfterTheReplyWait) {
  mgr->uploader().setReplyWait(milliseconds(300));
  backend.failNext(1, BackendFault::delayed(seconds(3)), "POST");
  auto st = mgr->Create(backendArgs());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("后端创建会话失败：")) << st.error().message();
  EXPECT_TRUE(store->All().empty());
  EXPECT_TRUE(drainTypes().empty());
}

// Deleting ends the runtime, removes the record from memory and file, and unregisters at the
// backend with the session's own token as bearer. Clients get a single sessionDeleted event.
TEST_F(ManagerTest, DeleteStopsUnregistersAndBroadcasts) {
  auto st = create(backendArgs());
  ASSERT_TRUE(mgr->isRunning(st.ID));
  ASSERT_TRUE(mgr->Delete(st.ID));
  EXPECT_FALSE(mgr->isRunning(st.ID));
  EXPECT_EQ(store->Get(st.ID), nullptr);
  EXPECT_TRUE(fileJson()["sessions"].empty());
  auto del = backend.callsTo("DELETE", "/api/sync-sessions/token/");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].path, "/api/sync-sessions/token/" + st.Token);
  EXPECT_EQ(del[0].bearer(), "jwt-1");
  auto env = events->drain();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].Type, "sessionDeleted");
  EXPECT_EQ(env[0].SessionID, st.ID);
}

// The backend's answer does not decide the outcome: the local session goes even when unregistering
// fails. An unknown id also succeeds and is broadcast, so a client that still shows such a session
// can drop it.
TEST_F(ManagerTest, DeleteIgnoresBackendFailureAndUnknownIDs) {
  auto st = create(backendArgs());
  backend.failNext(1, BackendFault::withStatus(500, "down"), "DELETE");
  ASSERT_TRUE(mgr->Delete(st.ID));
  EXPECT_EQ(store->Get(st.ID), nullptr);
  drainTypes();

  ASSERT_TRUE(mgr->Delete("no-such-id"));
  auto env = events->drain();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].Type, "sessionDeleted");
  EXPECT_EQ(env[0].SessionID, "no-such-id");
  // A Netdisk session has no token: nothing is sent.
  backend.clearCalls();
  auto nd = create(netdiskArgs());
  ASSERT_TRUE(mgr->Delete(nd.ID));
  EXPECT_TRUE(backend.calls().empty());
}

TEST_F(ManagerTest, DeleteAllGoesOnAfterFailuresAndReportsTheFirst) {
  for (int i = 0; i < 3; ++i) create(netdiskArgs(makeSource("p" + std::to_string(i))));
  // The store cannot write: every deletion fails.
  ASSERT_EQ(::mkdir((storePath + ".tmp").c_str(), 0700), 0);
  // The count covers deletions that were also saved. All three records leave memory, yet n is 0,
  // because no write of the file succeeded.
  auto [n, err] = mgr->DeleteAll();
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message().empty());
  EXPECT_TRUE(store->All().empty());  // removed in memory, file not rewritten
  ::rmdir((storePath + ".tmp").c_str());

  create(netdiskArgs(makeSource("q")));
  create(netdiskArgs(makeSource("r")));
  auto [n2, err2] = mgr->DeleteAll();
  EXPECT_EQ(n2, 2);
  EXPECT_FALSE(err2.has_value());
  // A successful write carries the whole state, so the file also loses the three sessions whose
  // removal could not be saved before.
  EXPECT_TRUE(fileJson()["sessions"].empty());
}

TEST_F(ManagerTest, PauseAndResume) {
  EXPECT_EQ(mgr->SetPaused("nope", true).error().message(), "会话不存在");
  auto st = create(netdiskArgs());

  // Every state is requested twice. The repeat changes nothing about the runtime but still
  // succeeds and sends its own update.
  struct Step {
    bool paused;
    bool wantRunning;
  } steps[] = {{true, false}, {true, false}, {false, true}, {false, true}};
  for (const auto& s : steps) {
    ASSERT_TRUE(mgr->SetPaused(st.ID, s.paused));
    EXPECT_EQ(mgr->isRunning(st.ID), s.wantRunning);
    EXPECT_EQ(fileJson()["sessions"][0]["paused"], s.paused);
    auto env = events->drain();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].Type, "sessionUpdate");
    EXPECT_EQ((*env[0].Session)["paused"], s.paused);
    EXPECT_EQ((*env[0].Session)["running"], s.wantRunning);
  }
}

// Excluding a path also forgets what was synced below it. Of the six entries the four at or under
// "a" go, the marker of the empty folder included; "ab/x.txt" stays because matching is by whole
// segments.
TEST_F(ManagerTest, AddExcludePathDropsSnapshotEntriesBelowIt) {
  auto st = create(netdiskArgs());
  auto rec = store->Get(st.ID);
  {
    // mapMu guards Snapshot, so even a test has to hold it while changing the table.
    std::lock_guard g(rec->mapMu);
    for (auto k : {"a", "a/x.txt", "a/b/c.txt", "ab/x.txt", "z.txt", "a/.tolvo-empty-dir"}) rec->Snapshot[k] = {1, 1, ""};
  }
  EXPECT_EQ(mgr->AddExcludePath("nope", "a").error().message(), "会话不存在");
  EXPECT_EQ(mgr->AddExcludePath(st.ID, " / ").error().message(), "排除路径不能为空");

  ASSERT_TRUE(mgr->AddExcludePath(st.ID, "\\a\\"));
  ASSERT_TRUE(mgr->AddExcludePath(st.ID, "a/"));  // a duplicate is kept once
  json j = fileJson()["sessions"][0];
  EXPECT_EQ(j["excludePaths"], json({"a"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : j["snapshot"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ab/x.txt", "z.txt"}));
  auto env = events->drain();
  ASSERT_EQ(env.size(), 1u);  // both updates coalesced into the newest
  // The file count in the event comes from the trimmed snapshot, so the update must be built after
  // the entries are dropped.
  EXPECT_EQ((*env[0].Session)["fileCount"], 2);
}

TEST_F(ManagerTest, UpdateJWTChangesTokenWithoutBroadcast) {
  EXPECT_EQ(mgr->UpdateJWT("nope", "t").error().message(), "会话不存在");
  auto st = create(backendArgs());
  // The token is stored byte for byte: its outer blanks survive both in memory and through the
  // file.
  ASSERT_TRUE(mgr->UpdateJWT(st.ID, " new token "));
  EXPECT_EQ(store->Get(st.ID)->JWT, " new token ");
  // Reopening loads the records from disk, which shows that the change was saved and not just made
  // in memory.
  reopen();
  EXPECT_EQ(store->Get(st.ID)->JWT, " new token ");
  EXPECT_TRUE(drainTypes().empty());
}

TEST_F(ManagerTest, BindAuthMovesBackendSessionsOnly) {
  auto b1 = create(backendArgs());
  auto nd = create(netdiskArgs());
  auto b2 = create(backendArgs());

  // A blank token is refused before anything changes, so sessions and configuration both keep
  // their old values.
  EXPECT_EQ(mgr->BindAuth("http://new", " \t").error().message(), "jwt 为空");
  EXPECT_EQ(store->Get(b1.ID)->JWT, "jwt-1");
  EXPECT_EQ(cfg->Snapshot().JWT, "");

  // Blanks and trailing slashes are cut from the address before it reaches the configuration and
  // the sessions.
  ASSERT_TRUE(mgr->BindAuth(" http://new-api/// ", "jwt-2"));
  EXPECT_EQ(cfg->Snapshot().APIBase, "http://new-api");
  EXPECT_EQ(cfg->Snapshot().JWT, "jwt-2");
  for (const auto& id : {b1.ID, b2.ID}) {
    EXPECT_EQ(store->Get(id)->APIBase, "http://new-api");
    EXPECT_EQ(store->Get(id)->JWT, "jwt-2");
  }
  // An empty API base is what marks a Netdisk session. Writing the new address here would turn it
  // into a backend session.
  EXPECT_EQ(store->Get(nd.ID)->APIBase, "");
  EXPECT_EQ(store->Get(nd.ID)->JWT, "");
  std::vector<std::string> updated;
  for (const auto& e : events->drain()) updated.push_back((*e.Session)["id"]);
  // Creating a session broadcasts an update too, so this list holds because the create() helper
  // leaves the queue drained. The Netdisk session must be missing, as nothing in it changed.
  EXPECT_EQ(updated, (std::vector<std::string>{b1.ID, b2.ID}));

  // An empty base keeps each session's address.
  ASSERT_TRUE(mgr->BindAuth("", "jwt-3"));
  EXPECT_EQ(store->Get(b1.ID)->APIBase, "http://new-api");
  EXPECT_EQ(store->Get(b1.ID)->JWT, "jwt-3");
}

TEST_F(ManagerTest, ListIsOldestFirstWithCounts) {
  std::string src = makeSource("counted");
  writeTextFile(src + "/a.txt", "x");
  makeDirs(src + "/sub");
  writeTextFile(src + "/sub/b.txt", "y");
  struct {
    const char* id;
    int hour;
  } recs[] = {{"ten", 10}, {"nine", 9}, {"eleven", 11}};
  // The insertion order and the order of the ids both differ from the order of creation times, so
  // neither can pass for the expected sorting.
  for (const auto& r : recs) {
    SessionData d;
    d.ID = r.id;
    d.SourcePath = src;
    d.Paused = true;
    d.CreatedAt = SystemTime(hours(24 * 19800 + r.hour));
    d.Snapshot["a.txt"] = {5, 1, "h"};
    d.Snapshot["sub/b.txt"] = {7, 1, "h"};
    d.LastFailedCount = 2;
    ASSERT_TRUE(store->Upsert(std::make_shared<SessionRecord>(std::move(d))));
  }
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "nine");
  EXPECT_EQ(list[1].ID, "ten");
  EXPECT_EQ(list[2].ID, "eleven");
  // FileCount and SyncedBytes come from the snapshot, 5 + 7 = 12 bytes, though the files on disk
  // hold one byte each. SourceFileCount comes from walking the folder.
  EXPECT_EQ(list[0].FileCount, 2);
  EXPECT_EQ(list[0].SyncedBytes, 12);
  EXPECT_EQ(list[0].SourceFileCount, 2);
  EXPECT_EQ(list[0].FailedFileCount, 2);
  EXPECT_FALSE(list[0].Running);
}

TEST_F(ManagerTest, LoadAndStartSkipsPausedAndStopAllStopsEverything) {
  for (auto [id, paused] : {std::pair{"a", false}, {"b", true}, {"c", false}}) {
    SessionData d;
    d.ID = id;
    // The folder does not exist, yet the session counts as running once started; a missing source
    // does not keep the runtime from starting.
    d.SourcePath = "/nowhere";
    d.Paused = paused;
    d.CreatedAt = system_clock::now();
    ASSERT_TRUE(store->Upsert(std::make_shared<SessionRecord>(std::move(d))));
  }
  // The new manager begins with no runtimes and has the saved records to go by, as after a restart
  // of the program.
  reopen();
  ASSERT_TRUE(mgr->LoadAndStart());
  EXPECT_TRUE(mgr->isRunning("a"));
  EXPECT_FALSE(mgr->isRunning("b"));
  EXPECT_TRUE(mgr->isRunning("c"));
  mgr->StopAll();
  for (auto id : {"a", "b", "c"}) EXPECT_FALSE(mgr->isRunning(id));
  // Stopping twice is harmless.
  mgr->StopAll();
}

// The owner's context reaches every task of the manager: a manual pass stuck
// in a backend request ends when the owner stops, and the manager's end
// waits for it instead of leaving it running.
TEST_F(ManagerTest, OwnerContextEndsManualPassesAndDestructionJoinsThem) {
  Context owner = Context::background().withCancel();
  mgr.reset();
  mgr = std::make_unique<SessionManager>(store, hub, cfg.get(), netdisk::ClientSource{}, owner);
  mgr->runner().holdRuntimes(true);
  auto st = create(backendArgs());
  // A paused session can still be synced by hand: SyncNow below starts a pass although no runtime
  // is active.
  ASSERT_TRUE(mgr->SetPaused(st.ID, true));
  writeTextFile(backendArgs().SourcePath + "/a.txt", "alpha");

  // Registering the session has already made calls, so the pass is recognized by the count growing
  // beyond this value.
  std::size_t before = backend.calls().size();
  // The delay of a minute is longer than the 20 seconds allowed below, so the pass can end in time
  // just by being cancelled. The high count keeps later requests stuck as well.
  backend.failNext(100, BackendFault::delayed(minutes(1)));
  ASSERT_TRUE(mgr->SyncNow(st.ID));
  ASSERT_TRUE(test::waitFor([&] { return backend.calls().size() > before; })) << "the pass reached the backend";

  owner.cancel();
  // Cancelled, the pass ends with its outcome and the manager can go.
  ASSERT_TRUE(test::waitFor([&] {
    for (const auto& e : events->drain())
      if ((e.Type == "syncError" || e.Type == "syncResult") && e.Reason == "手动") return true;
    return false;
  }, seconds(20)));
  // A cancelled pass is recorded as a failed one, not dropped silently.
  EXPECT_FALSE(store->Get(st.ID)->LastSyncOK);
  // Destroying the manager joins its tasks, so the delays are lifted only after no pass can be
  // using the backend.
  mgr.reset();
  backend.clearFaults();
}

// Without a configuration store the missing token and client id stay empty, and the uploader has
// no file for resume data. Binding a token still reaches the sessions, though there is nowhere to
// save it as a default.
TEST_F(ManagerTest, WorksWithoutConfigurationStore) {
  reopen(false);
  CreateArgs a = backendArgs();
  a.JWT = "";
  auto st = mgr->Create(a);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(backend.sessions().at(0).jwt, "");
  EXPECT_EQ(backend.sessions().at(0).request["clientId"], "");
  EXPECT_EQ(mgr->uploader().resumePath(), "");
  ASSERT_TRUE(mgr->BindAuth("", "j"));
  EXPECT_EQ(store->Get(st->ID)->JWT, "j");
}

// Ten regular files and one link are created. The three with a dot in front of their name or their
// folder's name do not count, which leaves seven plus the link, so 8. The link counts as one entry
// and is not entered, or the files of "sub" would be counted twice. Exclusions are relative to the
// root: "skip" takes away two files and leaves "keep/skip".
TEST(CountSourceFiles, SkipsHiddenExcludedAndLinks) {
  TempDir t;
  std::string root = t.path() + "/root";
  for (auto d : {"", "/sub", "/sub/deep", "/.git", "/skip", "/skip/inner", "/keep"}) makeDirs(root + d);
  for (auto f : {"/a.txt", "/.hidden", "/sub/b.txt", "/sub/deep/c.txt", "/.git/config", "/skip/x", "/skip/inner/y",
                 "/keep/skip", "/sub/.env", "/sub/deep/drop.log"})
    writeTextFile(root + f, "data");
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/link").c_str()), 0);

  struct Case {
    std::vector<std::string> excludes;
    std::int64_t want;
  } cases[] = {
      // a.txt, sub/b.txt, sub/deep/c.txt, sub/deep/drop.log, skip/x, skip/inner/y, keep/skip, link
      {{}, 8},
      {{"skip"}, 6},
      {{"\\skip\\"}, 6},
      {{"sub/deep/drop.log", "keep"}, 6},
      {{"sub"}, 5},
      {{"link"}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(countSourceFiles(root, c.excludes), c.want) << ::testing::PrintToString(c.excludes);
  // A missing root counts as empty and is not an error.
  EXPECT_EQ(countSourceFiles(t.path() + "/missing", {}), 0);
  EXPECT_EQ(countSourceFiles(root + "/.git", {}), 1);  // the root's own name is not checked
}

}  // namespace
}  // namespace ravik::sync
