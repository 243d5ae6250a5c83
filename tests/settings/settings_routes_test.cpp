// The settings endpoints as plain handler calls, with a real configuration
// store and autostart folder in a temporary home.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/settings.hpp"
#include "config/config_store.hpp"
#include "platform/picker.hpp"
#include "platform/sysinfo.hpp"
#include "server/settings_routes.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::test;
using ravik::server::SettingsDeps;

namespace {

// Calls the handlers directly, so no socket or daemon process is involved. The store and the
// autostart entry are real files below root, which lets a test check a change in the reply, in the
// live store and on disk.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir root;
  // Both variables are set while the fixture is being built, before SetUp opens the store, so
  // neither the store nor the autostart code sees the real home.
  ScopedEnv home{"HOME", root / "home"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", root / "config"};
  std::unique_ptr<ConfigStore> config;
  // Handed to the handler afresh on every call, so a test can swap a field between two calls, for
  // example to drop the store.
  SettingsDeps deps;

  void SetUp() override {
    makeDirs(root / "home");
    makeDirs(root / "config");
    makeDirs(root / "data");
    config = std::make_unique<ConfigStore>(root / "data");
    deps.config = config.get();
    deps.localSessions = [] { return std::size_t{0}; };
  }

  // Refused changes are expected to come back with status 200 as well; tests tell them apart by
  // "ok". The body must be JSON, since the parse result is used unchecked.
  json call(const std::string& method, const std::string& body = {}) {
    http::Request r;
    r.method = method;
    r.path = "/api/settings";
    r.body = body;
    http::Reply rep = server::handleSettings(deps, r);
    EXPECT_EQ(rep.status, 200);
    return *parseJSON(rep.body);
  }
  // The calling test has to set deps.pickDirectory first, as SetUp leaves it unset.
  json pick() {
    http::Request r;
    r.method = "POST";
    r.path = "/api/settings/pick-cache-dir";
    http::Reply rep = server::handleSettingsPickCacheDir(deps, r);
    EXPECT_EQ(rep.status, 200);
    return *parseJSON(rep.body);
  }
  std::string configFile() { return readTextFile(root / "data/config.json"); }
  // Puts a regular file where the autostart folder belongs, so no entry can be written below it.
  // Unlike removed permissions, this also fails for root.
  void blockAutostartFolder() { writeTextFile(root / "config/autostart", "not a folder"); }
};

// Needs ordered_json: a plain json object sorts its keys, and the sent order would be lost.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST_F(SettingsTest, PayloadKeysInOrderWithRunningPlatform) {
  deps.localSessions = [] { return std::size_t{3}; };
  http::Request get{.method = "GET", .path = "/api/settings"};
  // Parsed here and not through call(), which returns the sorting kind of json.
  auto body = *parseOrderedJSON(server::handleSettings(deps, get).body);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"ok", "autostart", "maxConcurrentTasks", "maxVersions", "cacheDir",
                                                     "version", "latestVersion", "updateAvailable", "edition", "name",
                                                     "os", "arch", "clientId", "hostname", "localSessions"}));
  EXPECT_EQ(keysOf(body["autostart"]), (std::vector<std::string>{"supported", "enabled", "platform", "path"}));
  EXPECT_EQ(body["ok"], true);
  // 2 tasks and 3 versions are the values of a store in which nothing has been set.
  EXPECT_EQ(body["maxConcurrentTasks"], 2);
  EXPECT_EQ(body["maxVersions"], 3);
  EXPECT_EQ(body["version"], version());
  EXPECT_EQ(body["updateAvailable"], false);
  EXPECT_EQ(body["edition"], edition());
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["arch"], platform::archName());
  EXPECT_EQ(body["hostname"], platform::hostName());
  EXPECT_EQ(body["clientId"], config->EffectiveClientID());
  EXPECT_EQ(body["localSessions"], 3);
}

TEST_F(SettingsTest, WithoutConfigurationStoreShowsBuiltInValues) {
  deps.config = nullptr;
  json body = call("GET");
  EXPECT_EQ(body["maxConcurrentTasks"], 2);
  EXPECT_EQ(body["maxVersions"], 3);
  // With no store to ask, the installation folder is shown as the cache folder.
  EXPECT_EQ(body["cacheDir"], installDir());
  EXPECT_FALSE(body.contains("clientId"));
  // Limits and folder need a store: nothing to change, nothing fails.
  body = call("POST", R"({"maxVersions": 4, "cacheDir": "/x"})");
  EXPECT_EQ(body["ok"], true);
  // The reply shows the built-in 3 and not the requested 4, although "ok" is true.
  EXPECT_EQ(body["maxVersions"], 3);
}

TEST_F(SettingsTest, UndecodableBodiesChangeNothing) {
  struct Case {
    std::string body;
    std::string error;  // full text, or a prefix when it ends in "*"
  };
  // The messages follow the wording of Go's json package. An empty or blank body is "EOF", one
  // that breaks off midway is "unexpected EOF". The row with a wrong autostart also carries a
  // valid maxVersions of 4, which must not be stored: one bad field rejects the whole body.
  const std::vector<Case> cases = {
      {"", "参数无效：EOF"},
      {"  \n", "参数无效：EOF"},
      {R"({"maxVersions": )", "参数无效：unexpected EOF"},
      {"maxVersions=4", "参数无效：*"},
      {"[1, 2]", "参数无效：json: cannot unmarshal array into value of type settingsUpdate"},
      {R"("text")", "参数无效：json: cannot unmarshal string into value of type settingsUpdate"},
      {R"({"maxVersions": "4"})", "参数无效：json: cannot unmarshal string into field maxVersions of type int"},
      {R"({"maxConcurrentTasks": true})",
       "参数无效：json: cannot unmarshal bool into field maxConcurrentTasks of type int"},
      {R"({"maxVersions": 2.5})", "参数无效：json: cannot unmarshal number 2.5 into field maxVersions of type int"},
      {R"({"maxVersions": 1e30})", "参数无效：json: cannot unmarshal number*"},
      {R"({"maxVersions": 99999999999999999999})", "参数无效：json: cannot unmarshal number*"},
      {R"({"maxVersions": 1e999})", "参数无效：*"},
      {R"({"autostart": "yes", "maxVersions": 4})", "参数无效：json: cannot unmarshal string into field autostart of type bool"},
      {R"({"cacheDir": 5})", "参数无效：json: cannot unmarshal number into field cacheDir of type string"},
  };
  const std::string before = configFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    json body = call("POST", c.body);
    EXPECT_EQ(body["ok"], false);
    std::string err = body.value("error", "");
    // The star is dropped before comparing, so only the text in front of it has to match.
    if (c.error.ends_with("*"))
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 1))) << err;
    else
      EXPECT_EQ(err, c.error);
    // Every other field is left at its zero value.
    EXPECT_EQ(body["version"], "");
    // The store holds 3 and 2 at this point, so the zeros show that a refused body is answered
    // without the current settings.
    EXPECT_EQ(body["maxVersions"], 0);
    EXPECT_EQ(body["maxConcurrentTasks"], 0);
    EXPECT_EQ(body["localSessions"], 0);
    EXPECT_EQ(body["autostart"]["supported"], false);
    EXPECT_FALSE(body.contains("cacheDir"));
  }
  EXPECT_EQ(configFile(), before);
  // The file alone is not enough: the live store must not have taken over a value either.
  EXPECT_EQ(config->EffectiveLimits(), (std::pair<int, int>{2, 3}));
}

TEST_F(SettingsTest, LimitsAreClampedAndStored) {
  struct Case {
    std::string body;
    // The store is kept from one case to the next, so these are running totals and the order of
    // the cases matters.
    int tasks, versions;  // stored afterwards
  };
  // Versions above 5 become 5, even for the largest 64-bit number. Zero and negative values are
  // ignored, not raised to a minimum: after tasks were set to 4, the smallest 64-bit number leaves
  // them at 4. 3.0 counts as the integer 3, while a null field or a null body changes nothing.
  const std::vector<Case> cases = {
      {R"({"maxVersions": 9})", 2, 5},
      {R"({"maxConcurrentTasks": 0})", 2, 5},
      {R"({"maxConcurrentTasks": 4, "maxVersions": -1})", 4, 5},
      {R"({"maxVersions": 9223372036854775807, "maxConcurrentTasks": -9223372036854775808})", 4, 5},
      {R"({"maxversions": 1})", 4, 1},  // keys match without regard to case
      {R"({"maxVersions": 2} {"maxVersions": 4})", 4, 2},  // only the first value counts
      {R"({"maxVersions": 3.0, "maxConcurrentTasks": null, "unknown": [1]})", 4, 3},
      {"null", 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    json body = call("POST", c.body);
    EXPECT_EQ(body["ok"], true) << body.dump();
    EXPECT_EQ(body["maxConcurrentTasks"], c.tasks);
    EXPECT_EQ(body["maxVersions"], c.versions);
    // A second store on the same folder reads from disk, which proves the value was saved and not
    // just shown.
    ConfigStore reread(root / "data");
    EXPECT_EQ(reread.EffectiveLimits(), (std::pair<int, int>{c.tasks, c.versions}));
  }
}

TEST_F(SettingsTest, CacheFolderIsCreatedAndStored) {
  std::string dir = root / "cache/a/b";
  // The blanks around the path must be removed, and all missing parent folders are created.
  json body = call("POST", json{{"cacheDir", "  " + dir + " "}}.dump());
  EXPECT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["cacheDir"], dir);
  EXPECT_TRUE(isDir(dir));
  EXPECT_EQ(ConfigStore(root / "data").EffectiveCacheDir(), dir);

  // A blank folder changes nothing.
  body = call("POST", R"({"cacheDir": "   "})");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["cacheDir"], dir);
}

TEST_F(SettingsTest, CacheFolderThatCannotBeCreatedKeepsOldOne) {
  const std::string old = config->EffectiveCacheDir();
  writeTextFile(root / "file", "x");
  // One path is itself a file, the other lies below a file; neither can become a folder.
  for (std::string bad : {root / "file", root / "file/sub"}) {
    SCOPED_TRACE(bad);
    json body = call("POST", json{{"cacheDir", bad}}.dump());
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body.value("error", "").starts_with("无法创建缓存目录：")) << body.dump();
    // The reply carries the folder still in force, not the one that was refused.
    EXPECT_EQ(body["cacheDir"], old);
  }
  EXPECT_EQ(ConfigStore(root / "data").EffectiveCacheDir(), old);
}

TEST_F(SettingsTest, StepsStopAtFirstFailureKeepingEarlierChanges) {
  // Autostart fails first: the limits are not touched.
  blockAutostartFolder();
  json body = call("POST", R"({"autostart": true, "maxVersions": 4})");
  EXPECT_EQ(body["ok"], false);
  EXPECT_FALSE(body.value("error", "").empty());
  EXPECT_EQ(body["maxVersions"], 3);
  EXPECT_EQ(body["autostart"]["enabled"], false);
  // The second number of the pair is the version limit, still at its starting value of 3.
  EXPECT_EQ(config->EffectiveLimits().second, 3);

  // The limits pass, the folder fails: the limits stay changed.
  writeTextFile(root / "file", "x");
  body = call("POST", json{{"maxVersions", 4}, {"cacheDir", root / "file"}}.dump());
  EXPECT_EQ(body["ok"], false);
  // Changes are applied in the order autostart, limits, cache folder, and nothing is rolled back.
  // A reply with "ok" false can therefore still report a changed limit.
  EXPECT_EQ(body["maxVersions"], 4);
  EXPECT_EQ(ConfigStore(root / "data").EffectiveLimits().second, 4);
}

TEST_F(SettingsTest, AutostartSwitchesTheEntry) {
  // The entry is named after the edition's task name, so the test holds for whichever edition was
  // built.
  const std::string entry = root / ("config/autostart/" + currentEdition().taskName + ".desktop");
  json body = call("POST", R"({"autostart": true})");
  EXPECT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["autostart"]["enabled"], true);
  EXPECT_EQ(body["autostart"]["platform"], "linux");
  // Despite its key, "path" holds the task name and not the location of the entry file.
  EXPECT_EQ(body["autostart"]["path"], currentEdition().taskName);
  EXPECT_TRUE(isRegularFile(entry));

  body = call("POST", R"({"autostart": false})");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["autostart"]["enabled"], false);
  // Switching off removes the entry file; it is not kept and marked as disabled.
  EXPECT_FALSE(pathExists(entry));
}

TEST_F(SettingsTest, PickCacheDir) {
  // The picker below captures this by reference, so assigning to it decides what the following
  // pick() gets.
  Result<std::string> next = std::string();
  std::string title;
  deps.pickDirectory = [&](const Context&, const std::string& t) {
    title = t;
    return next;
  };
  const std::string old = config->EffectiveCacheDir();

  // This one error is treated as a cancelled dialog and reported as success with "canceled" set.
  next = fail(platform::pickerCancelled());
  json body = pick();
  EXPECT_EQ(title, "选择缓存目录");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["canceled"], true);
  EXPECT_EQ(body["cacheDir"], old);

  // Any other picker error is a failure, and its text must reach the reply unchanged.
  next = fail(Error("无法打开文件夹选择器：没有桌面"));
  body = pick();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "无法打开文件夹选择器：没有桌面");
  EXPECT_FALSE(body.contains("canceled"));

  writeTextFile(root / "file", "x");
  // The picker itself succeeds here; the failure comes from trying to use a file as the folder.
  next = root / "file";
  body = pick();
  EXPECT_EQ(body["ok"], false);
  EXPECT_TRUE(body.value("error", "").starts_with("无法创建缓存目录：")) << body.dump();
  EXPECT_EQ(body["cacheDir"], old);

  next = root / "picked/new";
  body = pick();
  EXPECT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["cacheDir"], root / "picked/new");
  EXPECT_TRUE(isDir(root / "picked/new"));
  EXPECT_EQ(ConfigStore(root / "data").EffectiveCacheDir(), root / "picked/new");

  // next still holds a usable folder, so the missing store alone causes the failure. This differs
  // from a POST to /api/settings, which answers "ok" without a store.
  deps.config = nullptr;
  body = pick();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "配置不可用");
}

TEST_F(SettingsTest, OtherMethodsGetBare405) {
  struct Case {
    std::string path, method;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/settings", "DELETE", 405}, {"/api/settings", "PUT", 405},
      {"/api/settings", "GET", 200},    {"/api/settings/pick-cache-dir", "GET", 405},
  };
  auto routes = server::settingsRoutes(deps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.method);
    // Looks the route up by path, so the order of the table does not matter.
    auto it = std::find_if(routes.begin(), routes.end(), [&](const http::Route& r) { return r.path == c.path; });
    ASSERT_NE(it, routes.end());
    // Wraps the handler with the route's own method options, so the test covers those entries and
    // not just the handler. The GET case with 200 shows that allowed methods pass through.
    http::Handler h = http::withMethods(it->options.methods, it->options.bare405, it->handler);
    http::Request r{.method = c.method, .path = c.path};
    http::Reply rep = h(r);
    EXPECT_EQ(rep.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(rep.body, "");
    }
  }
  for (const auto& r : routes) EXPECT_FALSE(r.options.cheap) << r.path;
}
