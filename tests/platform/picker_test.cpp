/*
 * Checks how the file and folder pickers turn a zenity run into a choice, a user's cancel or an
 * error. A shell script takes zenity's place at the front of PATH, so each test sets the output,
 * exit status and running time of the "dialog" and then looks at the result and the recorded
 * arguments. The line between the user's cancel and other failures runs through the tests: callers
 * tell them apart with isPickerCancelled, not by the message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "fake_program.hpp"
#include "platform/picker.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::platform;
using namespace std::chrono_literals;

namespace {

// A fake zenity in a folder put in front of PATH. The script body decides
// what the "dialog" answers; every run leaves its arguments in args.txt, one
// per line.
class Picker : public ::testing::Test {
 protected:
  test::TempDir bin;
  test::ScopedEnv path{"PATH", test::pathWithFirst(bin.path())};
  // The fake never connects to this display; the variable only has to be set, since the picker
  // refuses to start without a desktop. Wayland is unset so that tests decide which of the two is
  // present.
  test::ScopedEnv display{"DISPLAY", ":99"};
  test::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};

  void fakeZenity(const std::string& body) {
    // The arguments are written before the body runs, so args.txt exists even when the body sleeps
    // or fails, and tests use it as a sign that the dialog started. Each run overwrites the file,
    // leaving the last run's arguments.
    test::writeFakeProgram(bin.path(), "zenity",
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + bin.path() + "/args.txt'\n" + body);
  }
  std::vector<std::string> args() {
    auto lines = split(test::readTextFile(bin / "args.txt"), '\n');
    // The newline after the last argument makes split return an empty piece at the end, which is
    // not an argument.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
};

}  // namespace

TEST_F(Picker, DirectoryOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::string path;        // expected choice, or
    bool cancelled = false;  // the user's cancel, or
    std::string error = {};  // another error's message
  };
  // Exit status 1 is a cancel even with warnings on stderr, unless they say that the display
  // cannot be opened. For other statuses the message takes the last stderr line, so "first" is
  // dropped and "bad option" kept. A killed program has no exit status to report.
  const Case cases[] = {
      {"choice", "printf '/home/u/My Folder\\n'", "/home/u/My Folder"},
      {"choice with a bar and a trailing blank", "printf '/home/u/a|b \\n'", "/home/u/a|b "},
      {"cancel", "exit 1", "", true},
      {"cancel with GTK warnings",
       "echo 'Gtk-Message: 10:00:00.000: GtkDialog mapped without a transient parent.' >&2; exit 1", "", true},
      {"success without a path", "exit 0", "", true},
      {"no display reachable", "echo '(zenity:42): Gtk-WARNING **: cannot open display: :99' >&2; exit 1", "",
       false, "无法打开文件夹选择器：无法连接图形桌面（(zenity:42): Gtk-WARNING **: cannot open display: :99）"},
      {"other exit status", "echo 'first' >&2; echo 'bad option' >&2; exit 255", "", false,
       "打开文件夹选择器失败（zenity 退出码 255）：bad option"},
      {"killed", "kill -9 $$", "", false, "打开文件夹选择器失败（zenity 异常结束）"},
  };
  for (const auto& c : cases) {
    fakeZenity(c.script);
    auto got = pickDirectory(Context::background(), "");
    if (!c.path.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.path) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(isPickerCancelled(got.error()), c.cancelled) << c.name;
    EXPECT_EQ(got.error().message(), c.cancelled ? "用户已取消" : c.error) << c.name;
  }
  // These are the arguments of the table's last run. The empty title passed there gives the
  // default one.
  EXPECT_EQ(args(), (std::vector<std::string>{"--file-selection", "--directory", "--title=选择要同步的本地目录"}));

  fakeZenity("echo /x");
  ASSERT_TRUE(pickDirectory(Context::background(), "选择缓存目录 \"x\" $HOME"));
  // The quotes and $HOME arrive unchanged, so the title must not pass through a shell on its way
  // to zenity.
  EXPECT_EQ(args().back(), "--title=选择缓存目录 \"x\" $HOME");
}

TEST_F(Picker, FilesOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> files;  // empty: the user's cancel
  };
  // Paths are absolute and joined by "//", so three slashes in a row are the separator plus the
  // next path's first slash: "/f///g" splits into "/f" and "/g". Only the newline that ends the
  // output is removed; the one inside "new\nline" stays.
  const Case cases[] = {
      {"one file", "printf '/home/u/a.txt\\n'", {"/home/u/a.txt"}},
      {"three files in one folder, dialog order",
       "printf '/d/c.txt///d/a.txt///d/b.txt\\n'",
       {"/d/c.txt", "/d/a.txt", "/d/b.txt"}},
      // Names may hold "|", blanks and even a newline: the separator is not
      // a character a name can hold.
      {"names with bar, blank and newline", "printf '/d/x|y.txt///d/new\\nline///d/ b \\n'",
       {"/d/x|y.txt", "/d/new\nline", "/d/ b "}},
      {"file at the root", "printf '/f///g\\n'", {"/f", "/g"}},
      {"cancel", "exit 1", {}},
      {"success without a path", "printf '\\n'", {}},
  };
  for (const auto& c : cases) {
    fakeZenity(c.script);
    auto got = pickFiles(Context::background(), "");
    if (c.files.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(isPickerCancelled(got.error())) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.files) << c.name;
  }
  EXPECT_EQ(args(), (std::vector<std::string>{"--file-selection", "--multiple", "--separator=//",
                                              "--title=选择要上传的文件"}));
}

TEST_F(Picker, UnusableDesktopIsAnErrorNotACancel) {
  {
    // No zenity anywhere on PATH.
    test::TempDir empty;
    test::ScopedEnv p("PATH", empty.path());
    auto got = pickFiles(Context::background(), "");
    ASSERT_FALSE(got);
    EXPECT_FALSE(isPickerCancelled(got.error()));
    EXPECT_TRUE(got.error().message().starts_with("无法打开文件选择器（需要安装 zenity）：")) << got.error().message();
  }
  {
    // No display at all: the dialog is not even tried.
    fakeZenity("echo /x");
    test::ScopedEnv d("DISPLAY", std::nullopt);
    auto got = pickDirectory(Context::background(), "");
    ASSERT_FALSE(got);
    EXPECT_FALSE(isPickerCancelled(got.error()));
    EXPECT_NE(got.error().message().find("没有可用的图形桌面"), std::string::npos) << got.error().message();
    // The missing file proves that the script was not started.
    EXPECT_FALSE(pathExists(bin / "args.txt"));
    // A Wayland session alone is enough.
    test::ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(pickDirectory(Context::background(), ""));
  }
}

TEST_F(Picker, CancelledContextClosesTheDialog) {
  // With exec, sleep replaces the shell, so the process the picker started is the one that holds
  // the output.
  fakeZenity("exec sleep 60");
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Cancelling only after args.txt appears makes sure a running dialog is closed, not one that
    // never started.
    test::waitFor([&] { return pathExists(bin / "args.txt"); });
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = pickDirectory(ctx, "");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::cancelled));
  // A cancelled context is not the user's cancel, although both end the dialog without a choice.
  EXPECT_FALSE(isPickerCancelled(got.error()));
  // The fake sleeps for 60 seconds, so returning within 30 shows that the picker did not wait for
  // it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // The same when the dialog's program leaves a child holding the output.
  fakeZenity("sleep 60; echo /late");
  auto got2 = pickDirectory(Context::background().withTimeout(200ms), "");
  ASSERT_FALSE(got2);
  EXPECT_TRUE(got2.error().is(ErrorKind::deadline));
}

TEST_F(Picker, TwoDialogsOpenAtOnce) {
  // Each dialog answers only once both are open, so a picker that held a
  // process-wide lock would never return (the test would time out at 20 s).
  fakeZenity("touch '" + bin.path() + "/open.'$$\n"
             "i=0; while [ $(ls '" + bin.path() + "' | grep -c '^open\\.') -lt 2 ] && [ $i -lt 200 ]; do "
             "sleep 0.1; i=$((i+1)); done\n"
             "[ $i -lt 200 ] && echo /both || exit 7");
  // Each script leaves a file named after its own process id and polls up to 200 times, 0.1 s
  // apart, until two such files exist. If the second never comes, it exits with 7 and the asserts
  // below fail.
  Result<std::string> a, b;
  std::thread t([&] { a = pickDirectory(Context::background(), ""); });
  b = pickDirectory(Context::background(), "");
  t.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, "/both");
  EXPECT_EQ(*b, "/both");
}

// The cancel is known by its identity: wrapping keeps it, while an error with a similar text or
// the context's own cancel does not count.
TEST(PickerCancel, RecognisedThroughWrapping) {
  EXPECT_TRUE(isPickerCancelled(pickerCancelled()));
  EXPECT_TRUE(isPickerCancelled(Error::wrap("下载失败：", pickerCancelled())));
  EXPECT_FALSE(isPickerCancelled(Error("已取消")));
  EXPECT_FALSE(isPickerCancelled(Error::cancelled()));
}
