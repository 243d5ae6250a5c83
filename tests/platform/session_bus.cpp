/*
 * Runs a dbus-daemon on a socket in a temporary folder and serves a small StatusNotifierWatcher on
 * it, so that tray code can be tested without a desktop. The bus must be up before a watcher is
 * built on it, and must outlive it. Neither constructor throws on a failed start: callers look at
 * ok(). The watcher's thread handles the calls and adds to a list that tests read under a mutex.
 */
#include "session_bus.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

extern char** environ;

namespace ravik::test {

PrivateSessionBus::PrivateSessionBus() {
  const std::string socket = dir_ / "bus";
  writeTextFile(dir_ / "session.conf",
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:path=" + socket + "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  std::string conf = "--config-file=" + (dir_ / "session.conf");
  // --nofork keeps the daemon in the spawned process, so pid_ is the one the destructor signals
  // and waits for.
  char* argv[] = {const_cast<char*>("dbus-daemon"), conf.data(), const_cast<char*>("--nofork"),
                  const_cast<char*>("--nopidfile"), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) return;
  pid_ = pid;
  // The socket file appears before the daemon listens on it: ready once a
  // client gets through.
  address_ = "unix:path=" + socket;
  bool up = waitFor([&] {
    sd_bus* probe = connect();
    if (probe) sd_bus_flush_close_unref(probe);
    return probe != nullptr;
  }, std::chrono::seconds(10));
  // An empty address makes ok() false, while pid_ stays set so that the destructor still ends the
  // process.
  if (!up) address_.clear();
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Each failed step releases the half-built connection. While nothing listens on the socket the
// start fails, which is what the constructor's probe relies on.
sd_bus* PrivateSessionBus::connect() const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

int StandInWatcher::onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<StandInWatcher*>(userdata);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  {
    std::lock_guard g(w->mu_);
    // The string belongs to the message, so the list keeps a copy. This runs on the watcher's
    // thread.
    w->registered_.emplace_back(service);
  }
  return sd_bus_reply_method_return(m, "");
}

StandInWatcher::StandInWatcher(const PrivateSessionBus& bus) {
  bus_ = bus.connect();
  if (!bus_) return;
  // sd-bus keeps a pointer to this table instead of copying it, so it must outlive the
  // constructor.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &StandInWatcher::onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable,
                               this) < 0)
    return;
  // The name is taken after the object is in place, so a client that sees the name can already
  // call the method.
  if (sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) return;
  ok_ = true;
  loop_ = std::thread([this] {
    while (!stop_.load()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      // The wait is limited to 100,000 microseconds, so an idle loop sees stop_ within about 0.1
      // s.
      if (r == 0) sd_bus_wait(bus_, 100'000);
    }
  });
}

StandInWatcher::~StandInWatcher() {
  stop_ = true;
  // The thread uses the connection until it ends, so it is joined before the connection is closed.
  if (loop_.joinable()) loop_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::vector<std::string> StandInWatcher::registered() const {
  std::lock_guard g(mu_);
  return registered_;
}

}  // namespace ravik::test
