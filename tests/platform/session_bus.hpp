#pragma once
// A private D-Bus session bus (dbus-daemon in a temporary folder) and a
// stand-in StatusNotifierWatcher on it that records registrations, for tests
// of the tray without a desktop.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "test_util.hpp"

namespace ravik::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus();  // check ok() afterwards
  ~PrivateSessionBus();
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  // "unix:path=..." for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // A new client connection (the caller unrefs it), or null.
  sd_bus* connect() const;

 private:
  TempDir dir_;
  std::string address_;
  int pid_ = -1;
};

// Owns org.kde.StatusNotifierWatcher and serves it from a thread of its own.
class StandInWatcher {
 public:
  explicit StandInWatcher(const PrivateSessionBus& bus);
  ~StandInWatcher();  // drops the name
  bool ok() const { return ok_; }
  // The service names passed to RegisterStatusNotifierItem, in order.
  std::vector<std::string> registered() const;
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error* err);

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> registered_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace ravik::test
