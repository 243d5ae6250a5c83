#include "platform/desktop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/linux/tray_sni.hpp"

namespace ravik::platform {
namespace {

// The quit request is a latch: set once, readable by poll through an
// eventfd, so a request made before the loop starts is still seen.
struct QuitLatch {
  std::atomic<bool> requested{false};
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  bool post() {
    if (requested.exchange(true)) return false;
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return true;
  }
  // Sleeps until the request; only without an eventfd does it look again
  // every second.
  void wait() const {
    pollfd p{fd, POLLIN, 0};
    while (!requested.load()) ::poll(&p, 1, fd >= 0 ? -1 : 1000);
  }
};

QuitLatch& latch() {
  static QuitLatch l;
  return l;
}

}  // namespace

void runTrayLoop(const TraySpec& spec) {
  QuitLatch& l = latch();
  if (l.requested.load()) return;
  if (sni::runTray(spec, l.fd)) return;
  l.wait();
}

bool quitTrayLoop() { return latch().post(); }

}  // namespace ravik::platform
