/*
 * Calls the session commands and the two HTTP endpoint handlers directly, and compares their
 * replies, error texts and key order with fixed values. Commands get a pointer to their JSON
 * payload, null when there is none, and act on the fixture's SessionManager; their effects are
 * read back from the store. Creating a session rejects a payload of the wrong shape, while the
 * other commands carry on with empty values and leave any error to the manager.
 */
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "sync/session_commands.hpp"

namespace ravik::sync {
namespace {

using fixture::ManagerTest;

using CommandsTest = ManagerTest;

// ordered_json keeps insertion order, so the result shows the order in which a reply lists its
// keys.
std::vector<std::string> keysOf(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// No payload and a JSON null are different cases: the first fails to decode, the second decodes to
// empty values and fails later, on the missing source folder. Comparing prefixes leaves the rest
// of each decoding message free to change.
TEST_F(CommandsTest, CreateSessionPayloadErrors) {
  struct Case {
    std::optional<json> payload;  // nothing: no payload at all
    std::string wantPrefix;
  } cases[] = {
      {std::nullopt, "参数无效：unexpected end of JSON input"},
      {json::array({1}), "参数无效：json: cannot unmarshal array"},
      {json("text"), "参数无效：json: cannot unmarshal string"},
      {json{{"targetFolderId", "12"}}, "参数无效：json: cannot unmarshal string"},
      {json{{"intervalMinutes", true}}, "参数无效：json: cannot unmarshal bool"},
      {json{{"excludePaths", "a"}}, "参数无效：json: cannot unmarshal string"},
      {json{{"excludePaths", {1}}}, "参数无效：json: cannot unmarshal number"},
      {json(nullptr), "源目录不能为空"},  // null decodes to empty values
      {json::object(), "源目录不能为空"},
  };
  for (const auto& c : cases) {
    auto r = cmdCreateSession(*mgr, c.payload ? &*c.payload : nullptr);
    ASSERT_FALSE(r) << (c.payload ? c.payload->dump() : "none");
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
  }
  // A refused payload must not leave a half-made session behind.
  EXPECT_TRUE(store->All().empty());
}

TEST_F(CommandsTest, CreateSessionDecodesLeniently) {
  std::string src = makeSource("lenient");
  // Keys match without regard to case and unknown ones are ignored. The null inside excludePaths
  // decodes to an empty entry, which normalizing drops, and the null name counts as blank, so the
  // folder's base name "lenient" takes its place.
  json payload = {{"SOURCEPATH", src},  {"targetAbsolutePath", "/apps/x"}, {"intervalminutes", 2},
                  {"excludePaths", {"a", nullptr}}, {"unknownKey", {1, 2}}, {"name", nullptr}};
  auto r = cmdCreateSession(*mgr, &payload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["sourcePath"], src);
  EXPECT_EQ((*r)["intervalMinutes"], 2);
  EXPECT_EQ((*r)["name"], "lenient");
  EXPECT_EQ((*r)["excludePaths"], ordered_json({"a"}));
  // Pins the whole key list in order, so adding, dropping or moving a state field fails here. The
  // token is not among the keys.
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"id", "name", "sourcePath", "targetFolderId", "targetFolderLabel",
                                                   "targetAbsolutePath", "excludePaths", "intervalMinutes",
                                                   "maxVersions", "apiBase", "paused", "createdAt", "lastSyncOk",
                                                   "fileCount", "sourceFileCount", "syncedBytes", "failedFileCount",
                                                   "running"}));
}

// The cases share one session and run in table order, so delete has to stay last. Replies echo the
// request and not the stored value: " /x/ " comes back with its blanks and slashes.
TEST_F(CommandsTest, IdCommandsReplyWithTheRequestValues) {
  auto st = create(backendArgs());
  json id = {{"id", st.ID}};
  using Cmd = Result<ordered_json> (*)(SessionManager&, const json*);
  struct Case {
    const char* name;
    Cmd cmd;
    json payload;
    ordered_json want;
  } cases[] = {
      {"pause", cmdPauseSession, id, {{"id", st.ID}}},
      {"resume", cmdResumeSession, id, {{"id", st.ID}}},
      {"updateJWT", cmdUpdateJWT, {{"id", st.ID}, {"jwt", "j2"}}, {{"id", st.ID}}},
      {"addExcludePath", cmdAddExcludePath, {{"ID", st.ID}, {"relativePath", " /x/ "}},
       {{"id", st.ID}, {"relativePath", " /x/ "}}},
      {"bindAuth", cmdBindAuth, {{"apiBase", ""}, {"jwt", "j3"}}, {{"ok", true}}},
      {"delete", cmdDeleteSession, id, {{"id", st.ID}}},
  };
  for (const auto& c : cases) {
    auto r = c.cmd(*mgr, &c.payload);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  EXPECT_EQ(store->Get(st.ID), nullptr);
}

// The commands run while the table is being built, from top to bottom; the loop merely checks the
// stored results. Deleting with an empty id succeeds, because the manager does not treat an
// unknown session as an error.
TEST_F(CommandsTest, WrongShapedPayloadRunsWithEmptyValues) {
  json wrong = json::array({"x"});
  json wrongType = {{"id", 5}};
  struct Case {
    const char* name;
    Result<ordered_json> r;
    std::string wantError;  // empty: success
  } cases[] = {
      {"pause", cmdPauseSession(*mgr, &wrong), "会话不存在"},
      {"resume", cmdResumeSession(*mgr, &wrongType), "会话不存在"},
      {"updateJWT", cmdUpdateJWT(*mgr, nullptr), "会话不存在"},
      {"addExcludePath", cmdAddExcludePath(*mgr, &wrong), "会话不存在"},
      {"bindAuth", cmdBindAuth(*mgr, &wrong), "jwt 为空"},
      {"delete", cmdDeleteSession(*mgr, &wrong), ""},
  };
  for (const auto& c : cases) {
    if (c.wantError.empty()) {
      ASSERT_TRUE(c.r) << c.name;
      EXPECT_EQ(*c.r, ordered_json({{"id", ""}})) << c.name;
    } else {
      ASSERT_FALSE(c.r) << c.name;
      EXPECT_EQ(c.r.error().message(), c.wantError) << c.name;
    }
  }
}

// With no sessions the reply is an empty array, not null. The other two come back in the order of
// their creation.
TEST_F(CommandsTest, ListSessionsIsTheStateList) {
  auto r0 = cmdListSessions(*mgr, nullptr);
  ASSERT_TRUE(r0);
  EXPECT_EQ(*r0, ordered_json::array());
  auto a = create(netdiskArgs(makeSource("a")));
  auto b = create(netdiskArgs(makeSource("b")));
  auto r = cmdListSessions(*mgr, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["id"], a.ID);
  EXPECT_EQ((*r)[1]["id"], b.ID);
}

// Each step builds on the settings left by the one before. An address without a token moves
// nothing, and neither does a complete pair when the flag is false; with both in place the session
// takes over address and token.
TEST_F(CommandsTest, SettingsRebindOnlyWhenApiBaseGivenAndAuthComplete) {
  auto st = create(backendArgs());
  // No token stored yet: nothing moves.
  ASSERT_TRUE(cfg->UpdateSettings("", "", "", "http://moved"));
  rebindAfterSettings(*mgr, true);
  EXPECT_EQ(store->Get(st.ID)->APIBase, backend.url());

  ASSERT_TRUE(cfg->SetAuth("http://moved/", "cfg-jwt"));
  rebindAfterSettings(*mgr, false);
  EXPECT_EQ(store->Get(st.ID)->APIBase, backend.url());

  rebindAfterSettings(*mgr, true);
  EXPECT_EQ(store->Get(st.ID)->APIBase, "http://moved");
  EXPECT_EQ(store->Get(st.ID)->JWT, "cfg-jwt");
}

// A null manager is answered like one without sessions, with status 200 and an empty list. The 405
// reply has an empty body here, whereas the delete-all endpoint sends a JSON error.
TEST_F(CommandsTest, SessionsEndpoint) {
  auto none = handleSyncSessions(nullptr, "GET");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"ok\":true,\"sessions\":[]}\n");

  auto st = create(netdiskArgs());
  auto r = handleSyncSessions(mgr.get(), "GET");
  EXPECT_EQ(r.status, 200);
  auto body = ordered_json::parse(r.body);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"ok", "sessions"}));
  EXPECT_EQ(body["sessions"][0]["id"], st.ID);

  auto post = handleSyncSessions(mgr.get(), "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
}

TEST_F(CommandsTest, DeleteAllEndpoint) {
  auto get = handleSyncSessionsDeleteAll(mgr.get(), "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"error\":\"仅支持 POST\",\"ok\":false}\n");

  EXPECT_EQ(handleSyncSessionsDeleteAll(nullptr, "POST").body, "{\"deleted\":0,\"ok\":true}\n");

  create(netdiskArgs(makeSource("a")));
  create(netdiskArgs(makeSource("b")));
  auto ok = handleSyncSessionsDeleteAll(mgr.get(), "POST");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"deleted\":2,\"ok\":true}\n");

  create(netdiskArgs(makeSource("c")));
  // The store writes through this temporary name, so a directory sitting there makes every save
  // fail, even for root, whom permission bits would not stop.
  ASSERT_EQ(::mkdir((storePath + ".tmp").c_str(), 0700), 0);
  auto bad = handleSyncSessionsDeleteAll(mgr.get(), "POST");
  ::rmdir((storePath + ".tmp").c_str());
  // A failed deletion still answers 200; clients have to read "ok" and "error" in the body. The
  // count stays 0 because a removal that could not be saved does not count.
  EXPECT_EQ(bad.status, 200);
  auto badBody = ordered_json::parse(bad.body);
  EXPECT_EQ(keysOf(badBody), (std::vector<std::string>{"deleted", "error", "ok"}));
  EXPECT_EQ(badBody["deleted"], 0);
  EXPECT_EQ(badBody["ok"], false);
}

}  // namespace
}  // namespace ravik::sync
