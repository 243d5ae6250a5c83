// The real executable's tray under a private session bus: a stand-in
// StatusNotifierWatcher records the registration, and the test reads the
// item and its menu and fires them through D-Bus as a panel would.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "platform/sysinfo.hpp"
#include "session_bus.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Frees what sd-bus hands out at the end of a scope.
struct BusPtr {
  sd_bus* p = nullptr;
  ~BusPtr() {
    if (p) sd_bus_flush_close_unref(p);
  }
};
struct MsgPtr {
  sd_bus_message* p = nullptr;
  ~MsgPtr() {
    if (p) sd_bus_message_unref(p);
  }
};
struct ErrBox {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrBox() { sd_bus_error_free(&e); }
};

// One child of the menu's root as read by menuLayout. The tooltip comes from the "accessible-desc"
// property, and a text stays empty when the entry does not send it. The id is what clickMenu
// needs.
struct MenuEntry {
  int id = 0;
  std::string label, type, tooltip;
};

// Starts the real daemon with its own home, data folder, PATH and bus. Members are destroyed in
// reverse order, so the daemon goes first and the bus and the folder outlive everything that uses
// them. The watcher is left to each test, since whether and when it appears is what several of
// them are about.
class TrayDaemon : public ::testing::Test {
 protected:
  TempDir root;
  std::string home = root / "home";
  std::string bin = root / "bin";
  std::string dataDir = root / "data";
  std::string opened = root / "opened.txt";
  std::string notified = root / "notified.txt";
  int port = freePort();
  PrivateSessionBus bus;
  std::unique_ptr<StandInWatcher> watcher;
  BusPtr host;  // the panel's connection
  std::unique_ptr<DaemonProcess> daemon;

  void SetUp() override {
    makeDirs(home);
    makeDirs(bin);
    // A runtime directory is meant to be accessible to its owner only, hence 0700.
    makeDirs(root / "run", 0700);
    // Both scripts append, so the text files keep the whole history of a test and a second call
    // shows up as extra text.
    writeTextFile(bin + "/xdg-open", "#!/bin/sh\necho \"xdg-open $*\" >> '" + opened + "'\n");
    // One argument a line, as the notification service would get them.
    writeTextFile(bin + "/notify-send", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + notified + "'\n");
    for (std::string prog : {"xdg-open", "notify-send"}) ::chmod((bin + "/" + prog).c_str(), 0755);
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    host.p = bus.connect();
    ASSERT_NE(host.p, nullptr);
  }

  // An empty DISPLAY and WAYLAND_DISPLAY stand for a session without a desktop. The RAVIK_
  // variables are passed empty so that values set where the tests run do not compete with the
  // command line.
  std::map<std::string, std::string> env(bool withBus = true, std::string display = "") {
    return {{"HOME", home},
            {"XDG_RUNTIME_DIR", root / "run"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"DBUS_SESSION_BUS_ADDRESS", withBus ? bus.address() : ""},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
            {"RAVIK_DAEMON_PORT", ""},
            {"RAVIK_DAEMON_ADDR", ""},
            {"RAVIK_DAEMON_DATA", ""}};
  }
  void startDaemon(bool withBus = true, std::string display = "") {
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-port", std::to_string(port), "-open-login=false", "-data", dataDir},
        env(withBus, display));
  }
  // The name holds the daemon's process id, so it changes with every start and can be asked for
  // only after startDaemon.
  std::string itemName() const { return "org.kde.StatusNotifierItem-" + std::to_string(daemon->pid()) + "-1"; }
  std::string log() const { return readTextFile(dataDir + "/ravik-daemon.log"); }
  std::string openedText() const { return readTextFile(opened); }

  // Asks the bus itself, so it works whether or not the daemon is alive. A failed call also gives
  // false.
  bool nameHasOwner(const std::string& name) {
    ErrBox err;
    MsgPtr reply;
    int has = 0;
    if (sd_bus_call_method(host.p, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &err.e, &reply.p, "s", name.c_str()) < 0)
      return false;
    sd_bus_message_read(reply.p, "b", &has);
    return has != 0;
  }

  // Properties.Get on the item; the reply is positioned inside the variant.
  MsgPtr itemProperty(const std::string& prop, const char* contents) {
    ErrBox err;
    MsgPtr reply;
    int r = sd_bus_call_method(host.p, itemName().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                               "Get", &err.e, &reply.p, "ss", "org.kde.StatusNotifierItem", prop.c_str());
    EXPECT_GE(r, 0) << prop << ": " << (err.e.message ? err.e.message : "");
    // On a failed call the reply stays null, which is why the text readers check it before
    // reading.
    if (r >= 0) { EXPECT_GE(sd_bus_message_enter_container(reply.p, 'v', contents), 0) << prop; }
    return reply;
  }
  std::string itemText(const std::string& prop, const char* type = "s") {
    MsgPtr m = itemProperty(prop, type);
    const char* s = nullptr;
    // A string and an object path are both read into a char pointer, so type may be "s" or "o".
    // The marker text makes a failed read differ from an empty property.
    if (!m.p || sd_bus_message_read_basic(m.p, type[0], &s) < 0 || !s) return "<unreadable>";
    return s;
  }

  // Reads the menu's first level from GetLayout. The arguments ask for parent 0 (the root), depth
  // -1 (the whole tree) and an empty list of property names, which means all of them. The reply is
  // a revision followed by one node: id, properties, and children each wrapped in a variant.
  // Reading is strictly in order, so parts of no interest must be skipped, not ignored.
  std::vector<MenuEntry> menuLayout() {
    ErrBox err;
    MsgPtr reply;
    std::vector<MenuEntry> out;
    int r = sd_bus_call_method(host.p, itemName().c_str(), menuPath().c_str(), "com.canonical.dbusmenu", "GetLayout",
                               &err.e, &reply.p, "iias", 0, -1, 0);
    EXPECT_GE(r, 0) << (err.e.message ? err.e.message : "");
    if (r < 0) return out;
    std::uint32_t revision = 0;
    int rootId = -1;
    sd_bus_message_read(reply.p, "u", &revision);
    sd_bus_message_enter_container(reply.p, 'r', "ia{sv}av");
    sd_bus_message_read(reply.p, "i", &rootId);
    EXPECT_EQ(rootId, 0);
    sd_bus_message_skip(reply.p, "a{sv}");
    sd_bus_message_enter_container(reply.p, 'a', "v");
    // Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(reply.p, 'v', "(ia{sv}av)") > 0) {
      MenuEntry e;
      sd_bus_message_enter_container(reply.p, 'r', "ia{sv}av");
      sd_bus_message_read(reply.p, "i", &e.id);
      sd_bus_message_enter_container(reply.p, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply.p, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply.p, "s", &key);
        std::string k = key;
        char type = 0;
        const char* contents = nullptr;
        // The variant's type is looked at before it is read, because reading a boolean or number
        // as a string would fail and leave the message at the same place. Such values are skipped
        // whole.
        sd_bus_message_peek_type(reply.p, &type, &contents);
        if (std::string(contents) == "s") {
          const char* v = nullptr;
          sd_bus_message_read(reply.p, "v", "s", &v);
          if (k == "label") e.label = v;
          if (k == "type") e.type = v;
          if (k == "accessible-desc") e.tooltip = v;
        } else {
          sd_bus_message_skip(reply.p, "v");
        }
        // Containers are left in the reverse order of entering: the dictionary entry here, then
        // the property array, and after the node's own children the struct and the variant around
        // it.
        sd_bus_message_exit_container(reply.p);
      }
      sd_bus_message_exit_container(reply.p);
      sd_bus_message_skip(reply.p, "av");
      sd_bus_message_exit_container(reply.p);
      sd_bus_message_exit_container(reply.p);
      out.push_back(e);
    }
    return out;
  }
  // The item says where its menu is, so the path is not fixed here. If it cannot be read, "/" is
  // still a valid path to call, and the call then fails with an error the caller reports.
  std::string menuPath() {
    MsgPtr m = itemProperty("Menu", "o");
    const char* p = nullptr;
    if (!m.p || sd_bus_message_read_basic(m.p, 'o', &p) < 0) return "/";
    return p;
  }
  void clickMenu(int id) {
    ErrBox err;
    MsgPtr reply;
    // The variant in "isvu" takes two arguments, its type "s" and an empty string. The final 0 is
    // the timestamp.
    int r = sd_bus_call_method(host.p, itemName().c_str(), menuPath().c_str(), "com.canonical.dbusmenu", "Event",
                               &err.e, &reply.p, "isvu", id, "clicked", "s", "", 0u);
    EXPECT_GE(r, 0) << (err.e.message ? err.e.message : "");
  }
  void leftClick() {
    ErrBox err;
    MsgPtr reply;
    // The two numbers are the screen position of the click.
    int r = sd_bus_call_method(host.p, itemName().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", &err.e, &reply.p, "ii", 10, 10);
    EXPECT_GE(r, 0) << (err.e.message ? err.e.message : "");
  }
  bool registeredOnce() {
    return waitFor([&] {
      auto r = watcher->registered();
      // Compares the last registration with the current daemon's name. A new watcher starts with
      // an empty list, so after a restart of the panel only a fresh registration can satisfy this.
      return !r.empty() && r.back() == itemName();
    }, 15s);
  }
};

// A library loaded at run time also appears in the process's memory map, so this tells whether it
// was loaded at all, not only whether it was linked.
bool mapsLibrary(int pid, const std::string& lib) {
  return readTextFile("/proc/" + std::to_string(pid) + "/maps").find(lib) != std::string::npos;
}

}  // namespace

TEST_F(TrayDaemon, ShowsIconMenuAndQuitsFromMenu) {
  watcher = std::make_unique<StandInWatcher>(bus);
  ASSERT_TRUE(watcher->ok());
  startDaemon();
  ASSERT_TRUE(registeredOnce()) << daemon->stderrText();

  // The start-up notification: title, 5 seconds, the port and the tray.
  const std::string name = "Velmora 个人版";
  // The whole file is compared, one argument a line, so a second notification would fail the test
  // as well as a wrong text.
  EXPECT_TRUE(waitFor([&] {
    return readTextFile(notified) == "-a\n" + name + "\n-t\n5000\n" + name + "\n" + name + "已启动（端口 " +
                                         std::to_string(port) + "）。\n托盘图标已就绪，点击可打开同步管理。\n";
  })) << readTextFile(notified);

  EXPECT_EQ(itemText("Status"), "Active");
  EXPECT_EQ(itemText("Category"), "ApplicationStatus");
  {
    // Tooltip: (icon name, icons, title, text); the title is "<host name> v<version>".
    MsgPtr m = itemProperty("ToolTip", "(sa(iiay)ss)");
    const char *iconName = nullptr, *title = nullptr, *text = nullptr;
    ASSERT_GE(sd_bus_message_enter_container(m.p, 'r', "sa(iiay)ss"), 0);
    sd_bus_message_read(m.p, "s", &iconName);
    // The icon list lies between the name and the title and must be stepped over to reach them.
    sd_bus_message_skip(m.p, "a(iiay)");
    sd_bus_message_read(m.p, "ss", &title, &text);
    EXPECT_EQ(std::string(title), platform::hostName() + " v0.8.0");
  }
  {
    // The built-in icon: square ARGB images, some pixels opaque, corners clear.
    MsgPtr m = itemProperty("IconPixmap", "a(iiay)");
    ASSERT_GE(sd_bus_message_enter_container(m.p, 'a', "(iiay)"), 0);
    int images = 0;
    while (sd_bus_message_enter_container(m.p, 'r', "iiay") > 0) {
      int w = 0, h = 0;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(m.p, "ii", &w, &h);
      sd_bus_message_read_array(m.p, 'y', &data, &size);
      sd_bus_message_exit_container(m.p);
      SCOPED_TRACE(w);
      EXPECT_EQ(w, h);
      // Each pixel takes four bytes with alpha first, so a 32 by 32 image holds 4096 bytes.
      ASSERT_EQ(size, static_cast<size_t>(w) * h * 4);
      auto* px = static_cast<const unsigned char*>(data);
      EXPECT_EQ(px[0], 0) << "corner pixel is transparent";
      // The probe is at half the height and a quarter of the width. For a 32 by 32 image that is
      // row 16, column 8: pixel 520, byte 2080, whose first byte is alpha.
      const unsigned char* mid = px + ((h / 2) * w + w / 4) * 4;
      EXPECT_EQ(mid[0], 255) << "inside the square is opaque";
      ++images;
    }
    EXPECT_GE(images, 3);
  }
  {
    MsgPtr m = itemProperty("ItemIsMenu", "b");
    // Starts at 1 so that a failed read cannot pass for the expected 0.
    int isMenu = 1;
    sd_bus_message_read_basic(m.p, 'b', &isMenu);
    EXPECT_EQ(isMenu, 0) << "a left click activates rather than opening the menu";
  }

  auto menu = menuLayout();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "打开本机界面");
  EXPECT_EQ(menu[0].tooltip, "先登录百度网盘账号，再浏览与同步");
  EXPECT_EQ(menu[1].label, "客户端配置");
  EXPECT_EQ(menu[1].tooltip, "打开客户端配置");
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, "退出");
  EXPECT_EQ(menu[3].tooltip, "退出客户端");

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  leftClick();
  EXPECT_TRUE(waitFor([&] { return openedText().find("xdg-open " + base + "?connect=1\n") != std::string::npos; }))
      << openedText();
  clickMenu(menu[1].id);
  EXPECT_TRUE(waitFor([&] { return openedText().find("xdg-open " + base + "#/sync\n") != std::string::npos; }))
      << openedText();
  clickMenu(menu[0].id);
  EXPECT_TRUE(waitFor([&] {
    auto t = openedText();
    // The left click already left one "?connect=1" in the file, so finding it once proves nothing.
    // The first and last match differ only when the menu entry has opened the page a second time.
    return t.find("?connect=1") != t.rfind("?connect=1");
  })) << openedText();
  std::string l = log();
  EXPECT_NE(l.find("[tray] 打开本机界面（需先登录百度账号）：" + base + "?connect=1"), std::string::npos) << l;
  EXPECT_NE(l.find("[tray] 打开客户端配置：" + base + "#/sync"), std::string::npos) << l;

  clickMenu(menu[3].id);
  EXPECT_EQ(daemon->wait(15s), 0);
  l = log();
  // The order matters: the log must show the user's choice before the shutdown it causes.
  auto quit = l.find("[tray] 用户退出"), closing = l.find("[ravik-daemon] 正在关闭…");
  ASSERT_NE(quit, std::string::npos) << l;
  ASSERT_NE(closing, std::string::npos) << l;
  EXPECT_LT(quit, closing);
  EXPECT_FALSE(nameHasOwner(itemName())) << "the icon is gone with its bus name";
}

TEST_F(TrayDaemon, RegistersAgainWhenWatcherRestartsAndQuitsOnSignal) {
  watcher = std::make_unique<StandInWatcher>(bus);
  ASSERT_TRUE(watcher->ok());
  startDaemon();
  ASSERT_TRUE(registeredOnce()) << daemon->stderrText();

  // The old watcher must be gone before the new one is built, because the bus name can have only
  // one owner and the second request would fail.
  watcher.reset();  // the panel goes away and comes back
  watcher = std::make_unique<StandInWatcher>(bus);
  ASSERT_TRUE(watcher->ok());
  EXPECT_TRUE(registeredOnce()) << "the icon is added again";

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(15s), 0);
  std::string l = log();
  EXPECT_LT(l.find("[ravik-daemon] 收到退出信号"), l.find("[ravik-daemon] 正在关闭…")) << l;
  EXPECT_FALSE(nameHasOwner(itemName()));
}

TEST_F(TrayDaemon, WatcherThatStartsAfterTheDaemonGetsTheIcon) {
  // A desktop whose panel comes up after the daemon: the display says a tray
  // may come, so the daemon waits on the bus for the watcher.
  startDaemon(true, ":99");
  HttpClient http;
  // The server may not listen yet, so short requests are repeated until one is answered with 200
  // or 15 seconds have passed.
  ASSERT_TRUE(waitFor([&] {
    auto r = http.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                                               .timeout = 400ms});
    return r && r->status == 200;
  }, 15s)) << daemon->stderrText();
  // The daemon must hold its item name while no watcher exists. Creating the watcher only
  // afterwards makes this the late-panel case and not a normal start.
  ASSERT_TRUE(waitFor([&] { return nameHasOwner(itemName()); }, 15s));
  watcher = std::make_unique<StandInWatcher>(bus);
  ASSERT_TRUE(watcher->ok());
  EXPECT_TRUE(registeredOnce());
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(15s), 0);
}

TEST_F(TrayDaemon, WithoutTrayRunsHeadless) {
  struct Case {
    std::string name;
    bool withBus;
  };
  // A bus without a watcher (and no display), and no bus at all.
  for (const Case& c : {Case{"bus without watcher", true}, Case{"no session bus", false}}) {
    SCOPED_TRACE(c.name);
    // The display is left empty in both cases, so unlike in the test above nothing suggests that a
    // tray may still come.
    startDaemon(c.withBus);
    HttpClient http;
    ASSERT_TRUE(waitFor([&] {
      auto r = http.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                                                 .timeout = 400ms});
      return r && r->status == 200;
    }, 15s)) << daemon->stderrText();
    // The health check has passed by now, so the missing name means a daemon running without a
    // tray, not one still starting.
    EXPECT_FALSE(nameHasOwner(itemName()));
    if (!c.withBus) { EXPECT_FALSE(mapsLibrary(daemon->pid(), "libsystemd")) << "no D-Bus library without a bus"; }
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait(15s), 0);
    // The next case starts a new daemon on the same port and data folder, so this one is released
    // first.
    daemon.reset();
  }
}

TEST_F(TrayDaemon, PortTakenEndsDaemonWithStatusZero) {
  // The server fails at once, before the main loop runs: its quit request
  // must not be lost, or the daemon would stay up without a server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening on the loopback address keeps the port taken for as long as fd is open, so the
  // daemon cannot bind it.
  ASSERT_EQ(::listen(fd, 1), 0);
  watcher = std::make_unique<StandInWatcher>(bus);
  startDaemon();
  // An empty result means the daemon was still running after 20 seconds. The socket is closed
  // before the assert, which would otherwise leave the test with it open.
  auto code = daemon->wait(20s);
  ::close(fd);
  ASSERT_TRUE(code) << "daemon stayed up without its server";
  EXPECT_EQ(*code, 0);
  std::string l = log();
  EXPECT_NE(l.find("[ravik-daemon] 服务退出："), std::string::npos) << l;
  EXPECT_NE(l.find("[ravik-daemon] 正在关闭…"), std::string::npos) << l;
}
