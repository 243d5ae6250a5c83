#pragma once
// One daemon per edition and user: an exclusive lock held for the life of
// the process.

#include <functional>
#include <string>

namespace ravik::platform {

struct InstanceLock {
  bool isInstance = true;         // false: another process holds the lock
  std::function<void()> release;  // gives the lock up (never null)
  std::string error;              // why no lock could be taken (then isInstance stays true)
};

// `name` is the lock's name without any namespace prefix.
InstanceLock acquireInstanceLock(const std::string& name);

// Folder that holds the lock files ($XDG_RUNTIME_DIR or a private folder in /tmp).
std::string instanceLockDir();

}  // namespace ravik::platform
