#pragma once
// A recursive folder watcher: one change notifier for a whole tree, one watch
// per directory, and a stream of bare "something changed" signals. It never
// says what changed; the sync pass finds out by scanning.
//
// Directories whose name (below the root) starts with "." are never watched
// and events under them are ignored. Trees created or moved in get their
// watches at once; Reconcile picks up directories whose creation was missed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik::platform {

// A bounded queue of bare signals: sending never blocks and drops the signal
// when `capacity` are already waiting.
class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity = 16) : cap_(capacity) {}
  // False when the signal was dropped because the queue is full.
  bool trySend();
  std::size_t pending() const;

  // Ends the current or next wait of receive() with Wait::woken, without
  // a signal: the receiver has something else to look at.
  void wake();

  enum class Wait { signal, timeout, cancelled, woken };
  // Takes one signal, waiting until the deadline, the end of ctx or a wake().
  Wait receive(const Context& ctx, std::chrono::steady_clock::time_point deadline);
  // Takes one signal if there is one.
  bool tryReceive();

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  bool woken_ = false;
};

// True when the path, relative to root, has an element starting with "."
// (other than "." and ".."); false when it is not below root.
bool isHiddenPath(const std::string& path, const std::string& root);

class RecursiveWatcher {
 public:
  static Result<std::unique_ptr<RecursiveWatcher>> New(const std::string& folder);
  virtual ~RecursiveWatcher() = default;

  // The signal queue (capacity 16); never closed.
  virtual SignalQueue& Events() = 0;
  // Stops the loop and pending retries; no signals after it returns.
  virtual void Close() = 0;
  // Watches directories that have none yet; the number that got one.
  virtual int Reconcile() = 0;
  // Whether a directory may have been missed since the last Reconcile (else
  // Reconcile has nothing to do). When it turns true the queue is woken.
  virtual bool mayHaveMissed() const = 0;

  // Whether the absolute path has a watch.
  virtual bool watches(const std::string& absPath) const = 0;
  virtual std::size_t watchCount() const = 0;
};

// Tests only: every watcher acts as if the system refused watches beyond
// `limit` per watcher (as when the user's watch allowance is used up);
// nullopt lifts it.
void limitWatchesForTesting(std::optional<std::size_t> limit);

}  // namespace ravik::platform
