/*
 * Checks that switching autostart on and off writes and removes a desktop entry, with the
 * environment pointed at temporary folders so that the user's own entries stay out of it. The
 * tests switch through the platform calls, then read the entry back from disk. Each switch returns
 * a state and a status, and both are checked because a failed switch still reports a state. The
 * JSON form and the quoting of the Exec value are tested without touching a folder.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/settings.hpp"
#include "platform/autostart.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::platform;

namespace {

// Resolves the link to the running test program, which is what the entry must start. A failed
// lookup gives an empty string.
std::string selfPath() {
  char buf[PATH_MAX];
  return realpath("/proc/self/exe", buf) ? buf : "";
}

// Members are built in the order written: the folder must exist before XDG_CONFIG_HOME names it,
// and the variable is restored before the folder goes.
class Autostart : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "/config"};
  std::string task = currentEdition().taskName;
  std::string entry = dir.path() + "/config/autostart/" + task + ".desktop";
};

}  // namespace

TEST_F(Autostart, OnTwiceReplacesOffTwiceSucceeds) {
  EXPECT_EQ(autostartEntryPath(task), entry);
  auto before = CurrentAutostart();
  EXPECT_FALSE(before.Enabled);
  // The "path" value is the task name, not the path of the desktop file.
  EXPECT_EQ(toJson(before).dump(),
            R"({"supported":true,"enabled":false,"platform":"linux","path":")" + task + R"("})");

  auto [on, st] = SetAutostart(true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(toJson(on).dump(), R"({"supported":true,"enabled":true,"platform":"linux","path":")" + task + R"("})");
  const std::string first = test::readTextFile(entry);
  EXPECT_NE(first.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(first.find("\nType=Application\n"), std::string::npos);
  // The running executable, by absolute path, with no arguments.
  EXPECT_NE(first.find("\nExec=" + autostartExec(selfPath()) + "\n"), std::string::npos) << first;
  struct stat sb {};
  ASSERT_EQ(stat(entry.c_str(), &sb), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // A stale entry stands in for one left by an earlier install. Comparing with the first text
  // shows that switching on again rewrites the whole file instead of accepting what exists.
  test::writeTextFile(entry, "[Desktop Entry]\nExec=/old/place/daemon --stale\n");
  auto [again, st2] = SetAutostart(true);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_TRUE(again.Enabled);
  EXPECT_EQ(test::readTextFile(entry), first);
  EXPECT_FALSE(pathExists(entry + ".tmp"));

  auto [off, st3] = SetAutostart(false);
  ASSERT_TRUE(st3) << st3.error().message();
  EXPECT_FALSE(off.Enabled);
  EXPECT_FALSE(pathExists(entry));
  // Nothing is left to remove here, and that must still count as success.
  auto [off2, st4] = SetAutostart(false);
  EXPECT_TRUE(st4);
  EXPECT_FALSE(off2.Enabled);
}

TEST_F(Autostart, EditionsKeepSeparateEntries) {
  struct Case {
    const char* edition;
    const char* file;
  };
  const Case cases[] = {{"personal", "VelmoraDaemonPersonal.desktop"},
                        {"team", "VelmoraDaemonTeam.desktop"},
                        {"", "VelmoraDaemon.desktop"}};
  for (const auto& c : cases) {
    const std::string name = editionInfo(c.edition).taskName;
    EXPECT_EQ(autostartEntryPath(name), dir.path() + "/config/autostart/" + c.file) << c.edition;
  }
  const std::string personal = editionInfo("personal").taskName, team = editionInfo("team").taskName;
  // The two editions are switched in turn so that a shared entry would show up: with team on,
  // personal must stay off, and removing team must leave personal on.
  ASSERT_TRUE(setAutostartFor(team, true).second);
  EXPECT_TRUE(currentAutostartFor(team).Enabled);
  EXPECT_FALSE(currentAutostartFor(personal).Enabled);
  ASSERT_TRUE(setAutostartFor(personal, true).second);
  ASSERT_TRUE(setAutostartFor(team, false).second);
  EXPECT_TRUE(currentAutostartFor(personal).Enabled);
  EXPECT_FALSE(currentAutostartFor(team).Enabled);
}

TEST(AutostartHome, WithoutXdgConfigHomeUsesDotConfig) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path());
  test::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  auto [info, st] = setAutostartFor("VelmoraDaemonPersonal", true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(info.Enabled);
  EXPECT_TRUE(isRegularFile(home.path() + "/.config/autostart/VelmoraDaemonPersonal.desktop"));
}

TEST_F(Autostart, FailuresReturnTheStateReadAfterwards) {
  // A file where the autostart folder should be: switching on fails.
  test::writeTextFile(dir.path() + "/config/autostart", "not a folder");
  auto [on, st] = SetAutostart(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("创建自启动项失败：")) << st.error().message();
  EXPECT_FALSE(on.Enabled);
  EXPECT_TRUE(on.Supported);
  EXPECT_EQ(on.Path, task);

  // A non-empty folder under the entry's name cannot be removed.
  test::TempDir other;
  // This hides the fixture's override until the end of the test. The entry's path is then a folder
  // holding "keep", so removing it as a file fails.
  test::ScopedEnv xdg2("XDG_CONFIG_HOME", other.path());
  test::writeTextFile(other.path() + "/autostart/" + task + ".desktop/keep", "x");
  auto [off, st2] = SetAutostart(false);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().message().starts_with("删除自启动项失败：")) << st2.error().message();
}

TEST(AutostartJson, ReasonAndPathLeftOutOnlyWhenEmpty) {
  AutostartInfo info{false, false, "linux", "", "no session bus"};
  EXPECT_EQ(toJson(info).dump(), R"({"supported":false,"enabled":false,"platform":"linux","reason":"no session bus"})");
}

TEST(DesktopExec, ExecutableQuotedAndEscaped) {
  struct Case {
    std::string arg;
    std::string field;
  };
  // Two layers of escaping apply. In /a\b/x the quoting turns one backslash into two and the
  // string-value escape turns those into four. A real newline ends up as the two characters \n
  // inside quotes.
  const Case cases[] = {
      {"/opt/velmora/ravik-daemon", "/opt/velmora/ravik-daemon"},
      {"/home/u/My Apps/ravik-daemon", R"("/home/u/My Apps/ravik-daemon")"},
      {"/home/u/同步/ravik-daemon", "/home/u/同步/ravik-daemon"},
      // Inside quotes ", `, $ take a backslash; that backslash, like any
      // other, is then doubled by the string-value escape.
      {R"(/a"b/x)", R"("/a\\"b/x")"},
      {"/a$HOME/x", R"("/a\\$HOME/x")"},
      {"/a`b`/x", R"("/a\\`b\\`/x")"},
      {R"(/a\b/x)", R"("/a\\\\b/x")"},
      // "%" is doubled, and the program is started through env (see
      // autostartExec).
      {"/100%/x", "env /100%%/x"},
      {"/a b%/x", R"(env "/a b%%/x")"},
      {"/a;b/x", R"("/a;b/x")"},
      {"/a\nb/x", R"("/a\nb/x")"},
      {"/a\tb/x", R"("/a\tb/x")"},
      {"/it's/x", R"("/it's/x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostartExec(c.arg), c.field) << c.arg;
}
