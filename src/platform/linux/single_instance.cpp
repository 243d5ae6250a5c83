/*
 * Lets one process per lock name run for a user, by means of flock on a file in a private folder.
 * The result has three outcomes: held, with release closing the descriptor; held elsewhere, with
 * isInstance false; or failed, with a text in error.
 */
#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravik::platform {

std::string instanceLockDir() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    struct stat sb {};
    if (::stat(r, &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == ::getuid()) return r;
  }
  std::string dir = "/tmp/ravik-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

InstanceLock acquireInstanceLock(const std::string& name) {
  InstanceLock out;
  // Callers can call release on the failure paths too.
  out.release = [] {};
  std::string dir = instanceLockDir();
  struct stat sb {};
  // The fallback folder must be ours alone, or another user could hold our lock.
  if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != ::getuid() ||
      ((sb.st_mode & 0077) != 0 && !std::getenv("XDG_RUNTIME_DIR"))) {
    out.error = "lock folder " + dir + " is not a private folder of this user";
    return out;
  }
  std::string path = dir + "/" + name + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    out.error = "open " + path + ": " + std::strerror(errno);
    return out;
  }
  // The lock belongs to the open file, so the kernel drops it when the process dies, and a
  // leftover file blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      out.isInstance = false;
      return out;
    }
    out.error = "flock " + path + ": " + std::strerror(e);
    return out;
  }
  out.release = [fd] { ::close(fd); };
  return out;
}

}  // namespace ravik::platform
