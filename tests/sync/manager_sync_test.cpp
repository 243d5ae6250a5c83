// Manual passes started through the session manager and its commands.

#include "manager_fixture.hpp"
#include "sync/session_commands.hpp"

namespace ravik::sync {
namespace {

using fixture::ManagerTest;
using test::waitFor;

// Polling with waitFor calls outcomes() many times, and each call drains the client, so the
// envelopes have to be collected here or an earlier outcome would be lost to the next poll.
class ManualPassTest : public ManagerTest {
 protected:
  std::vector<Envelope> seen;
  // Reasons of the pass outcomes broadcast so far.
  std::vector<std::string> outcomes() {
    for (auto& e : events->drain()) seen.push_back(std::move(e));
    std::vector<std::string> out;
    for (const auto& e : seen)
      if (e.Type == "syncResult" || e.Type == "syncError") out.push_back(e.Type + " " + e.Reason);
    return out;
  }
};

TEST_F(ManualPassTest, SyncNowAndSyncFileRunPassesOfTheirOwn) {
  CreateArgs a = backendArgs();
  a.TargetRelativePath = "Team";
  auto st = create(a);
  ASSERT_TRUE(mgr->SetPaused(st.ID, true));  // manual passes work on paused sessions too
  test::writeTextFile(a.SourcePath + "/a.txt", "alpha");

  json id = {{"id", st.ID}};
  auto reply = cmdSyncNow(*mgr, &id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], st.ID);
  // Matching the whole list means a failed pass, which adds a syncError entry, runs into the
  // timeout instead of passing. The fixture holds the runtimes, so no automatic pass adds entries
  // of its own.
  ASSERT_TRUE(waitFor([&] { return outcomes() == std::vector<std::string>{"syncResult 手动"}; }));
  // The remote path is the target's relative path, then the source folder's name, then the file:
  // Team + docs + a.txt.
  EXPECT_EQ(backend.contentOf(42, "Team/docs/a.txt"), "alpha");

  test::writeTextFile(a.SourcePath + "/a.txt", "alpha 2");
  json file = {{"id", st.ID}, {"relativePath", "/Team/docs/a.txt"}};
  reply = cmdSyncFile(*mgr, &file);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["relativePath"], "/Team/docs/a.txt");
  ASSERT_TRUE(waitFor([&] { return outcomes().size() == 2; }));
  EXPECT_EQ(outcomes()[1], "syncResult 单文件");
  EXPECT_EQ(backend.contentOf(42, "Team/docs/a.txt"), "alpha 2");
  // The saved snapshot is keyed by the path inside the source folder, without the Team/docs prefix
  // the command was given.
  EXPECT_TRUE(json::parse(test::readTextFile(storePath))["sessions"][0]["snapshot"].contains("a.txt"));
}

TEST_F(ManualPassTest, Refusals) {
  auto st = create(backendArgs());
  json none = {{"id", "nope"}};
  EXPECT_EQ(cmdSyncNow(*mgr, &none).error().message(), "会话不存在");
  EXPECT_EQ(cmdSyncNow(*mgr, nullptr).error().message(), "会话不存在");
  // This session has no relative target path, so its files lie below docs/ and Other/x.txt belongs
  // to none of them.
  json outside = {{"id", st.ID}, {"relativePath", "Other/x.txt"}};
  EXPECT_EQ(cmdSyncFile(*mgr, &outside).error().message(), "文件路径不属于该同步会话");
  // The path would suit the session created above, so only the unknown id can cause this refusal.
  json noFile = {{"id", "nope"}, {"relativePath", "docs/x.txt"}};
  EXPECT_EQ(cmdSyncFile(*mgr, &noFile).error().message(), "会话不存在");
  EXPECT_TRUE(outcomes().empty());
}

}  // namespace
}  // namespace ravik::sync
