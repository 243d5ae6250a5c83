/*
 * Exercises ConfigStore on a real config.json in a temporary folder. Constructing a store loads
 * the file or creates it, a setter changes the record in memory and then saves it, and a second
 * store on the same folder shows what reached the disk. Addresses the file lacks can come from the
 * environment or from sidecar files beside the executable before the built-in defaults apply. Disk
 * faults and the listen address are process-wide, so tests set them up ahead of the call that uses
 * them and clear the faults afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/listen_url.hpp"
#include "config/config_store.hpp"
#include "platform/credential.hpp"
#include "platform/sysinfo.hpp"
#include "test_util.hpp"

using namespace ravik;
using ravik::test::ScopedEnv;
using ravik::test::TempDir;

namespace {

// A clean environment: private key folder, no configuration variables.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // Has to stay above xdg: members are built in the order they are declared, and xdg takes its
  // path from here.
  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", home.path() + "/xdg"};
  // Unsets this and the next three, since a value from the machine running the tests would fill
  // gaps in the file and change the expected defaults.
  ScopedEnv web{"VELMORA_WEB_URL", std::nullopt};
  ScopedEnv api{"VELMORA_API_BASE", std::nullopt};
  ScopedEnv at{"VELMORA_BAIDU_ACCESS_TOKEN", std::nullopt};
  ScopedEnv rt{"VELMORA_BAIDU_REFRESH_TOKEN", std::nullopt};
  TempDir data;

  // Reads the disk and not the store, so a test sees what was really saved. The parse result is
  // used unchecked, so the file has to exist and hold valid JSON.
  json fileJson() { return *parseJSON(test::readTextFile(data / "config.json")); }
  void writeConfig(const json& j) { test::writeTextFile(data / "config.json", j.dump()); }
};

}  // namespace

TEST_F(ConfigStoreTest, FirstStartWritesDefaults) {
  // No file exists yet, so the constructor itself has to write one.
  ConfigStore s(data.path());
  std::string text = test::readTextFile(data / "config.json");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"clientName\""), std::string::npos) << "two-space indent";
  auto j = fileJson();
  // A new client id is 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(j["clientId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(j["webUrl"], "http://127.0.0.1:5173");
  EXPECT_EQ(j["apiBase"], "http://127.0.0.1:8080");
  // An empty host name falls back to "Velmora", so the test passes on machines without one.
  EXPECT_EQ(j["clientName"], platform::hostName().empty() ? "Velmora" : platform::hostName());
  EXPECT_EQ(j["cacheDir"], installDir());
  EXPECT_EQ(j["maxConcurrentTasks"], 2);
  EXPECT_EQ(j["maxVersions"], 3);
  // A credential that is not set has no key at all, not an empty string.
  EXPECT_FALSE(j.contains("jwt"));
  // Key order of the file is the record's order.
  std::vector<std::string> keys;
  // Parsed again with order kept, since the plain json type need not preserve the order of keys.
  auto ordered = *parseOrderedJSON(text);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "clientName", "cacheDir", "webUrl", "apiBase",
                                            "maxConcurrentTasks", "maxVersions"}));
  struct stat sb {};
  ASSERT_EQ(stat((data / "config.json").c_str(), &sb), 0);
  // Only the owner may read or write the file, which can hold tokens.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(data / "config.json.tmp"));
}

TEST_F(ConfigStoreTest, LoadClampsLimits) {
  struct Case {
    int tasksInFile, versionsInFile, tasks, versions;
  };
  // Values above five are cut to 5. Values below one fall back to the defaults, 2 tasks and 3
  // versions: {9, 0} gives 5 and 3, {-1, 7} gives 2 and 5.
  for (const auto& tc : std::vector<Case>{{9, 0, 5, 3}, {-1, 7, 2, 5}, {3, -2, 3, 3}, {1, 1, 1, 1}}) {
    json j = {{"clientId", "abc"}, {"maxConcurrentTasks", tc.tasksInFile}};
    // A zero in the table means the key is left out of the file, so the first row tests an absent
    // limit and not a stored 0.
    if (tc.versionsInFile) j["maxVersions"] = tc.versionsInFile;
    writeConfig(j);
    ConfigStore s(data.path());
    auto c = s.Snapshot();
    EXPECT_EQ(c.MaxConcurrentTasks, tc.tasks) << tc.tasksInFile;
    EXPECT_EQ(c.MaxVersions, tc.versions) << tc.versionsInFile;
  }
  // Nothing generated: a file that had no maxVersions keeps it absent until a save.
  writeConfig({{"clientId", "abc"}});
  ConfigStore s(data.path());
  EXPECT_FALSE(fileJson().contains("maxVersions"));
  EXPECT_EQ(s.Snapshot().MaxVersions, 3);
}

TEST_F(ConfigStoreTest, InvalidFileIsReplacedWithFreshRecord) {
  // Covers broken syntax, a wrong top-level kind, a member of the wrong type and an empty file.
  // None of them may stop the store from starting.
  for (std::string bad : {"{not json", "[]", R"({"clientId": 5})", ""}) {
    test::writeTextFile(data / "config.json", bad);
    ConfigStore s(data.path());
    auto j = fileJson();
    // The length of 32 shows that a new id was generated.
    EXPECT_EQ(j["clientId"].get<std::string>().size(), 32u) << bad;
    EXPECT_EQ(j["webUrl"], "http://127.0.0.1:5173");
  }
}

TEST_F(ConfigStoreTest, EnvironmentOnlyFillsWhatTheFileLacks) {
  {
    ScopedEnv e("VELMORA_API_BASE", "http://env-api:1");
    ScopedEnv w("VELMORA_WEB_URL", "http://env-web:2");
    writeConfig({{"clientId", "abc"}, {"apiBase", "http://file-api:3"}});
    ConfigStore s(data.path());
    // apiBase is in both places and the file wins; webUrl is only in the environment and is taken
    // from there.
    EXPECT_EQ(s.Snapshot().APIBase, "http://file-api:3");
    EXPECT_EQ(s.Snapshot().WebURL, "http://env-web:2");
  }
  {
    ScopedEnv a("VELMORA_BAIDU_ACCESS_TOKEN", "  tok-a ");
    writeConfig({{"clientId", "abc"}});
    ConfigStore s(data.path());
    // Blanks around an environment value are trimmed before use.
    EXPECT_EQ(s.Snapshot().BaiduAccessToken, "tok-a");
    EXPECT_TRUE(s.BaiduBound());
    // Taken from the environment, so saved at once, protected.
    auto stored = fileJson()["baiduAccessToken"].get<std::string>();
    EXPECT_TRUE(platform::isProtected(stored));
  }
}

TEST_F(ConfigStoreTest, CredentialsAreProtectedAtRestAndPlainOnesStillLoad) {
  writeConfig({{"clientId", "abc"},
               {"jwt", "plain-jwt"},
               {"baiduAccessToken", "plain-access"},
               {"baiduRefreshToken", "plain-refresh"},
               {"baiduName", "n"}});
  ConfigStore s(data.path());
  auto c = s.Snapshot();
  EXPECT_EQ(c.JWT, "plain-jwt");
  EXPECT_EQ(c.BaiduAccessToken, "plain-access");
  EXPECT_EQ(c.BaiduRefreshToken, "plain-refresh");
  ASSERT_TRUE(s.Save());
  std::string text = test::readTextFile(data / "config.json");
  for (auto secret : {"plain-jwt", "plain-access", "plain-refresh"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stored in the clear";
  auto j = fileJson();
  // The profile name is no secret and stays readable.
  EXPECT_EQ(j["baiduName"], "n");
  EXPECT_TRUE(platform::isProtected(j["jwt"].get<std::string>()));
  // A new store has to turn the protected text back into the original, or the login would be lost
  // at restart.
  ConfigStore again(data.path());
  EXPECT_EQ(again.Snapshot().JWT, "plain-jwt");
  EXPECT_EQ(again.Snapshot().BaiduRefreshToken, "plain-refresh");
}

TEST_F(ConfigStoreTest, Setters) {
  ConfigStore s(data.path());
  ASSERT_TRUE(s.SetAuth(" http://api.example/// ", " token-1 "));
  // Blanks and all trailing slashes are cut, so a path can be appended with a single slash.
  EXPECT_EQ(s.Snapshot().APIBase, "http://api.example");
  EXPECT_EQ(s.Snapshot().JWT, "token-1");
  // An empty token means "leave as it is", so token-1 survives the change of address. Removing it
  // takes ClearAuth.
  ASSERT_TRUE(s.SetAuth("http://api2", ""));
  EXPECT_EQ(s.Snapshot().APIBase, "http://api2");
  EXPECT_EQ(s.Snapshot().JWT, "token-1");
  EXPECT_TRUE(fileJson().contains("jwt"));
  ASSERT_TRUE(s.ClearAuth());
  EXPECT_FALSE(fileJson().contains("jwt"));

  ASSERT_TRUE(s.SetBaiduTokens(" a ", " r ", 100));
  auto expires = s.Snapshot().BaiduExpiresAt;
  EXPECT_GT(expires, 0);
  // The empty refresh token and the 0 likewise keep the earlier values while the access token
  // changes.
  ASSERT_TRUE(s.SetBaiduTokens("a2", "", 0));
  EXPECT_EQ(s.Snapshot().BaiduExpiresAt, expires);
  EXPECT_EQ(s.Snapshot().BaiduRefreshToken, "r");
  ASSERT_TRUE(s.SetBaiduProfile(" name ", "", "uk"));
  EXPECT_EQ(s.Snapshot().BaiduName, "name");
  ASSERT_TRUE(s.ClearBaidu());
  auto c = s.Snapshot();
  EXPECT_TRUE(c.BaiduAccessToken.empty() && c.BaiduRefreshToken.empty() && c.BaiduName.empty() &&
              c.BaiduUK.empty() && c.BaiduExpiresAt == 0);
  EXPECT_FALSE(s.BaiduBound());

  // Blank arguments leave their settings alone: the API base is still the one from the second
  // SetAuth, which ClearAuth did not touch.
  ASSERT_TRUE(s.UpdateSettings(" pc ", "", "http://web/", " "));
  EXPECT_EQ(s.Snapshot().ClientName, "pc");
  EXPECT_EQ(s.Snapshot().WebURL, "http://web");
  EXPECT_EQ(s.Snapshot().APIBase, "http://api2");
  EXPECT_EQ(s.EffectiveClientName(), "pc");

  auto limits = s.UpdateLimits(7, 0);
  ASSERT_TRUE(limits);
  // 7 is cut to 5 and 0 becomes the default 3; the caller gets back the limits in force, not those
  // it asked for.
  EXPECT_EQ(*limits, std::make_pair(5, 3));
  EXPECT_EQ(s.EffectiveLimits(), std::make_pair(5, 3));
}

TEST_F(ConfigStoreTest, FailedSaveKeepsChangeInMemoryAndReportsError) {
  ConfigStore s(data.path());
  ASSERT_TRUE(makeDirs(data / "config.json.tmp"));  // the temporary cannot be created
  // The file inside keeps the folder from being removed as an empty leftover, so the save really
  // fails.
  test::writeTextFile(data / "config.json.tmp/x", "x");
  auto st = s.SetAuth("", "tok");
  EXPECT_FALSE(st);
  // The change is not rolled back when saving fails, so the session goes on with the new token.
  EXPECT_EQ(s.Snapshot().JWT, "tok");
}

// A full disk or a failing device at each step of a save: the setter reports
// the error, the previous file stays whole and a fresh store reads it back.
TEST_F(ConfigStoreTest, DiskFaultsKeepThePreviousFile) {
  struct Case {
    FileOp op;
    int err;
  };
  for (Case c : {Case{FileOp::write, ENOSPC}, Case{FileOp::write, EIO}, Case{FileOp::fsync, EIO},
                 Case{FileOp::fsync, ENOSPC}, Case{FileOp::rename, EIO}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(c.err));
    ConfigStore s(data.path());
    ASSERT_TRUE(s.SetAuth("http://api.old", "old-token"));
    // Keeps the exact text, so that the later comparison notices even a partly rewritten file.
    std::string before = test::readTextFile(data / "config.json");

    // Arms one fault, limited to paths matching the last argument.
    FileFaults::failNext(c.op, c.err, "config.json");
    auto st = s.SetAuth("http://api.new", "new-token");
    // Cleared before the assertions, because a failed ASSERT leaves the test at once and would
    // leave an unused fault armed.
    FileFaults::clear();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(std::strerror(c.err)), std::string::npos) << st.error().message();
    EXPECT_EQ(s.Snapshot().APIBase, "http://api.new");  // the change stays in memory

    EXPECT_EQ(test::readTextFile(data / "config.json"), before);
    EXPECT_FALSE(pathExists(data / "config.json.tmp"));
    // The two stores now differ on purpose: s holds the new login in memory, while the disk still
    // gives the old pair.
    ConfigStore reread(data.path());
    EXPECT_EQ(reread.Snapshot().APIBase, "http://api.old");
    EXPECT_EQ(reread.Snapshot().JWT, "old-token");
  }
}

// Another file's fault never fires on this one.
TEST_F(ConfigStoreTest, FaultForAnotherFileDoesNotFire) {
  ConfigStore s(data.path());
  // Saving config.json also ends in a rename, so this would fail the save if the name were
  // ignored.
  FileFaults::failNext(FileOp::rename, EIO, "sessions.json");
  EXPECT_TRUE(s.SetAuth("", "tok"));
  // The fault never fired and is still armed, so it has to go before another test runs.
  FileFaults::clear();
}

TEST_F(ConfigStoreTest, LoginAndClientConfigURLs) {
  // The address is process-wide and not passed to the store, so it has to be set before the URLs
  // are asked for.
  SetListenURL(formatListenURL("127.0.0.1", 38734));
  ConfigStore s(data.path());
  EXPECT_EQ(s.LoginURL(), "http://127.0.0.1:38734/#/login?desktop=1&clientEdition=personal");
  EXPECT_EQ(s.ClientConfigURL(), "http://127.0.0.1:38734/#/sync");
}

TEST(Sidecar, FirstLineMustBeHttpURL) {
  TempDir d;
  struct Case {
    std::string content, want;
  };
  // The first line that is not blank decides; later ones are ignored. It is trimmed, loses its
  // trailing slashes and has to start with http or https, or the result is empty.
  for (const auto& tc : std::vector<Case>{{"http://a.example/\nhttp://b\n", "http://a.example"},
                                          {"  https://x.example//  \r\nmore", "https://x.example"},
                                          {"ftp://a.example", ""},
                                          {"", ""},
                                          {"\n\nhttp://late", "http://late"}}) {
    test::writeTextFile(d / "web.url", tc.content);
    EXPECT_EQ(readSidecarLine(d / "web.url"), tc.want) << tc.content;
  }
  // A missing file gives the same empty result as an empty one.
  EXPECT_EQ(readSidecarLine(d / "missing.url"), "");
}

TEST_F(ConfigStoreTest, SidecarFilesNextToExecutableFillMissingURLs) {
  std::string dir = installDir();
  test::writeTextFile(dir + "/web.url", "http://sidecar-web/\nignored");
  test::writeTextFile(dir + "/api.url", "gopher://nope");
  // The sidecar files are read during construction, so they can be deleted right after it. Left in
  // the install folder, they would change the defaults other tests expect.
  ConfigStore s(data.path());
  ::unlink((dir + "/web.url").c_str());
  ::unlink((dir + "/api.url").c_str());
  EXPECT_EQ(s.Snapshot().WebURL, "http://sidecar-web");
  // The gopher address is refused, so the built-in default applies.
  EXPECT_EQ(s.Snapshot().APIBase, "http://127.0.0.1:8080");
}
