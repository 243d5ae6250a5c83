/*
 * Builds small folder trees in a temporary home and compares the JSON replies of the folder
 * listing and of the list of places with what the tree should give. The fixture sets HOME and USER
 * for the length of a test, because the replies depend on both. Most tests call listDir or
 * fsPlaces directly and decode the reply with got; the last one goes through the request handlers
 * to check methods and query decoding.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.hpp"
#include "server/fs_list.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::server;

namespace {

// A reply with its JSON body decoded.
struct Got {
  int status = 0;
  ordered_json body;
};
// Checks the content type along the way, so it is covered wherever a reply is decoded. A body that
// is not JSON makes parse throw, which fails the test.
Got got(const http::Reply& r) {
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  return {r.status, ordered_json::parse(r.body)};
}

// A home folder of its own for every test.
class FsList : public ::testing::Test {
 protected:
  // Has to stay ahead of h, whose initialiser reads home.path(); members are set up in the order
  // of their declaration.
  test::TempDir home;
  test::ScopedEnv h{"HOME", home.path()};
  test::ScopedEnv u{"USER", "alice"};

  // Splits milliseconds into the two parts of a timespec: 1700000000123 becomes 1700000000 s and
  // 123000000 ns. The value must not be negative, since utimensat refuses negative nanoseconds.
  // With follow off the time goes to a symbolic link itself, not to its target.
  static void setMTime(const std::string& path, std::int64_t ms, bool follow = true) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static std::vector<std::string> names(const Got& r) {
    std::vector<std::string> out;
    // A reply for an empty folder has no "entries" key at all; the default array turns that into
    // an empty list.
    for (const auto& e : r.body.value("entries", ordered_json::array())) out.push_back(e["name"]);
    return out;
  }
};

}  // namespace

TEST_F(FsList, EntriesWithTheirFacts) {
  const std::string dir = home / "work";
  test::writeTextFile(dir + "/report.txt", "12345");
  setMTime(dir + "/report.txt", 1'700'000'000'123);
  test::writeTextFile(dir + "/.hidden", "");
  ASSERT_TRUE(makeDirs(dir + "/sub"));
  test::writeTextFile(dir + "/sub/inner", std::string(4096, 'x'));
  // Must come after the file inside is written, because creating an entry updates the folder's own
  // modification time.
  setMTime(dir + "/sub", 1'600'000'000'000);
  ASSERT_EQ(symlink("sub", (dir + "/link-dir").c_str()), 0);
  ASSERT_EQ(symlink("report.txt", (dir + "/link-file").c_str()), 0);
  // The target has 14 characters, and that is the size expected for this link below: with no
  // target to ask, the link's own length and time are reported.
  ASSERT_EQ(symlink("nowhere/at-all", (dir + "/link-broken").c_str()), 0);
  // Following the link would fail here, as its target does not exist.
  setMTime(dir + "/link-broken", 1'500'000'000'000, false);

  auto r = got(listDir(dir));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Working links take size, time and kind from their target, so link-dir sorts among the folders
  // and link-file shows 5 bytes. The time of .hidden was not set and is copied from the reply,
  // where it is expected at index 2 behind the two folders.
  const ordered_json want = ordered_json::parse(R"({"ok":true,"path":")" + dir + R"(","parent":")" + home.path() +
                                                R"(","home":")" + home.path() + R"(","entries":[)"
      R"({"name":"link-dir","path":")" + dir + R"(/link-dir","dir":true,"size":0,"mtime":1600000000000},)"
      R"({"name":"sub","path":")" + dir + R"(/sub","dir":true,"size":0,"mtime":1600000000000},)"
      R"({"name":".hidden","path":")" + dir + R"(/.hidden","dir":false,"size":0,"mtime":)" +
      std::to_string(r.body["entries"][2]["mtime"].get<std::int64_t>()) + R"(},)"
      R"({"name":"link-broken","path":")" + dir + R"(/link-broken","dir":false,"size":14,"mtime":1500000000000},)"
      R"({"name":"link-file","path":")" + dir + R"(/link-file","dir":false,"size":5,"mtime":1700000000123},)"
      R"({"name":"report.txt","path":")" + dir + R"(/report.txt","dir":false,"size":5,"mtime":1700000000123}]})");
  EXPECT_EQ(r.body.dump(), want.dump());
}

TEST_F(FsList, FoldersFirstThenNamesInLowerCase) {
  const std::string dir = home / "mix";
  // 10.txt and 9.txt show that digits are compared as text: "1" comes before "9", so 10.txt is
  // listed first.
  for (const char* f : {"b.txt", "A.txt", "Élan.txt", "éclair.txt", "_x.txt", "10.txt", "9.txt", "B.txt"})
    test::writeTextFile(dir + "/" + f, "");
  for (const char* d : {"zeta", "Alpha", "中文"}) ASSERT_TRUE(makeDirs(dir + "/" + d));
  auto r = got(listDir(dir));
  ASSERT_EQ(r.status, 200);
  // Lower case is compared code point by code point: "_" (U+005F) comes
  // before "a" though after "A"; "É" folds to "é" (U+00E9) and sorts after
  // every ASCII letter; "B.txt" and "b.txt" tie and fall back to the exact
  // name.
  EXPECT_EQ(names(r), (std::vector<std::string>{"Alpha", "zeta", "中文", "10.txt", "9.txt", "_x.txt", "A.txt", "B.txt",
                                                "b.txt", "éclair.txt", "Élan.txt"}));
}

TEST_F(FsList, PathResolution) {
  test::writeTextFile(home / "file.txt", "x");
  ASSERT_TRUE(makeDirs(home / "empty"));
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string error;   // for failures
    std::string listed;  // for successes: the reported "path"
  };
  // The "cleaned" row is trimmed first, then the double slash and the dot are dropped and
  // "empty/.." cancels out, which leaves home/empty. In the last row the explicit length 3 keeps
  // the NUL and the x; without it the literal would end at the NUL.
  const Case cases[] = {
      {"no path lists home", "", 200, "", home.path()},
      {"blank path lists home", "  \t", 200, "", home.path()},
      {"relative", "Documents", 400, "路径必须是绝对路径", ""},
      {"file", home / "file.txt", 400, "不是目录", ""},
      {"missing", home / "missing", 404, "stat " + home.path() + "/missing: No such file or directory", ""},
      {"below a file", home / "file.txt/x", 400, "stat " + home.path() + "/file.txt/x: Not a directory", ""},
      {"cleaned", " " + home.path() + "//empty/./../empty/ ", 200, "", home / "empty"},
      // Without the check, the name would end at the NUL and list home.
      {"NUL inside", home.path() + std::string("/\0x", 3), 400,
       "stat " + home.path() + std::string("/\0x", 3) + ": Invalid argument", ""},
  };
  for (const auto& c : cases) {
    auto r = got(listDir(c.path));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    if (c.status != 200) {
      // The whole body is compared, so these failures must not carry a "path" key either.
      EXPECT_EQ(r.body.dump(), ordered_json({{"ok", false}, {"home", home.path()}, {"error", c.error}}).dump())
          << c.name;
    } else {
      EXPECT_EQ(r.body["path"], c.listed) << c.name;
      EXPECT_EQ(r.body["home"], home.path()) << c.name;
    }
  }
}

TEST_F(FsList, EmptyFolderAndRootHaveNoEntriesOrParent) {
  ASSERT_TRUE(makeDirs(home / "empty"));
  auto r = got(listDir(home / "empty"));
  // No "entries" key is expected, not even with an empty array, so a client has to treat its
  // absence as an empty folder.
  EXPECT_EQ(r.body.dump(), ordered_json({{"ok", true},
                                         {"path", home / "empty"},
                                         {"parent", home.path()},
                                         {"home", home.path()}})
                               .dump());
  auto root = got(listDir("/"));
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.body["path"], "/");
  // The root has nothing above it, and leaving the key out tells a client that it cannot go
  // further up.
  EXPECT_FALSE(root.body.contains("parent"));
  auto top = got(listDir("/tmp/..//usr"));
  EXPECT_EQ(top.body["path"], "/usr");
  EXPECT_EQ(top.body["parent"], "/");
}

// Permissions do not hold back root, so when the tests run as root the
// listing runs in a child process that has become an unprivileged user.
Got listDirUnprivileged(const std::string& path) {
  if (geteuid() != 0) return got(listDir(path));
  int fds[2];
  if (pipe(fds) != 0) return {-1, {}};
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to change first: once the process has given up root, it may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto r = listDir(path);
    // The status goes first on a line of its own, for example "403", and the body follows. The
    // parent splits at the first newline.
    std::string out = std::to_string(r.status) + "\n" + r.body;
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    // _exit leaves without running the exit handlers or flushing the buffers that the child
    // inherited from the test process.
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Reads up to end of file before waiting for the child. The other way round, a child blocked on
  // a full pipe and a waiting parent would hold each other up. End of file comes only because the
  // parent closed its own write end above.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  auto nl = got.find('\n');
  // A child that could not change its user writes nothing, so no newline is found. Status -1 then
  // fails the caller's check, as it matches no HTTP status.
  if (nl == std::string::npos) return {-1, {}};
  return {std::stoi(got.substr(0, nl)), ordered_json::parse(got.substr(nl + 1))};
}

TEST_F(FsList, UnreadableFolderIs403) {
  // The other user has to pass through home to reach the folder under test; otherwise the refusal
  // would come from home and not from "locked".
  ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
  ASSERT_TRUE(makeDirs(home / "locked/inner"));
  ASSERT_EQ(chmod((home / "locked").c_str(), 0311), 0);  // can pass, cannot read
  auto r = listDirUnprivileged(home / "locked");
  EXPECT_EQ(r.status, 403);
  // Here "path" is present, because the stat worked and only opening the folder failed. In the
  // second half the stat itself is refused, and the key is gone.
  EXPECT_EQ(r.body.dump(), ordered_json({{"ok", false},
                                         {"path", home / "locked"},
                                         {"home", home.path()},
                                         {"error", "open " + home.path() + "/locked: Permission denied"}})
                               .dump());
  ASSERT_EQ(chmod((home / "locked").c_str(), 0), 0);  // cannot even look inside
  auto below = listDirUnprivileged(home / "locked/inner");
  EXPECT_EQ(below.status, 403);
  EXPECT_EQ(below.body.dump(),
            ordered_json({{"ok", false},
                          {"home", home.path()},
                          {"error", "stat " + home.path() + "/locked/inner: Permission denied"}})
                .dump());
}

TEST(CleanAbsPath, Table) {
  // Cleaning works on the text alone. In "/a/../b/./c//" the ".." removes a, the "." and the extra
  // slashes vanish, and "/b/c" is left. At the root ".." has no effect, while "..." and "..b" are
  // ordinary names.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"//", "/"}, {"/a/b/", "/a/b"}, {"/a/../b/./c//", "/b/c"}, {"/../..", "/"},
      {"/a/b/..", "/a"}, {"/a/.../b", "/a/.../b"}, {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanAbsPath(in), out) << in;
}

TEST_F(FsList, PlacesThatExistInOrder) {
  ASSERT_TRUE(makeDirs(home / "Downloads"));
  ASSERT_TRUE(makeDirs(home / "Desktop"));
  // The name exists but is a file, so it must not appear as a place. Desktop was created after
  // Downloads and is still expected first, since the order is fixed.
  test::writeTextFile(home / "Documents", "a file, not a folder");
  auto r = got(fsPlaces());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.dump(), ordered_json({{"ok", true},
                                         {"home", home.path()},
                                         {"places",
                                          {{{"id", "home"}, {"name", "alice"}, {"path", home.path()}},
                                           {{"id", "desktop"}, {"name", "桌面"}, {"path", home / "Desktop"}},
                                           {{"id", "downloads"}, {"name", "下载"}, {"path", home / "Downloads"}}}}})
                               .dump());
}

TEST_F(FsList, HomePlaceNamedByUserOrFolder) {
  const std::string named = home / "carol";
  ASSERT_TRUE(makeDirs(named));
  // The trailing slash checks that the folder name is still found as "carol" and does not come out
  // empty.
  test::ScopedEnv h2("HOME", named + "/");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"  bob\t", "bob"}, {"   ", "carol"}, {std::nullopt, "carol"}};
  for (const auto& [user, name] : cases) {
    // Made inside the loop, so one case's value ends before the next begins. It hides the
    // fixture's "alice".
    test::ScopedEnv u2("USER", user);
    auto r = got(fsPlaces());
    ASSERT_TRUE(r.body.contains("places"));
    EXPECT_EQ(r.body["places"][0]["name"], name);
    // This home has no subfolders, so the home entry stands alone.
    EXPECT_EQ(r.body["places"].size(), 1u);
  }
}

TEST(FsHandlers, OnlyGet) {
  auto request = [](std::string method, std::string query = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = "/api/fs/list";
    r.rawQuery = std::move(query);
    return r;
  };
  auto post = request("POST");
  auto p = handleFSPlaces(post);
  EXPECT_EQ(p.status, 405);
  EXPECT_EQ(p.body, "{\"ok\":false}\n");
  // Carries a valid path, so the refusal can only come from the method.
  auto del = request("DELETE", "path=%2F");
  auto l = handleFSList(del);
  EXPECT_EQ(l.status, 405);
  EXPECT_EQ(l.body, "{\"ok\":false,\"error\":\"仅支持 GET\"}\n");
  // Decodes to "/tmp/../usr", which is then cleaned to "/usr": the handler has to decode first and
  // clean afterwards.
  auto get = request("GET", "path=%2Ftmp%2F..%2Fusr");
  auto listed = got(handleFSList(get));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["path"], "/usr");
  auto getPlaces = request("GET");
  EXPECT_EQ(handleFSPlaces(getPlaces).status, 200);
}
