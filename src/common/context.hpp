#pragma once
// Context: cancellation and deadlines handed down to every operation that may
// block. A Context is a cheap handle; copies share one state. Children made
// with withCancel/withTimeout end when their parent ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.hpp"

namespace ravik {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context and all of its children (idempotent).
  void cancel() const;

  // True once cancelled or past its deadline (own or inherited).
  bool done() const;
  // The reason the context ended (cancelled or deadline), or nothing.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline, or nothing when there is none.
  std::optional<Clock::duration> remaining() const;

  // Sleeps for d; returns false as soon as the context ends.
  bool sleepFor(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context ends (at once if it has already ended by
  // cancellation). The callback is unregistered when the handle is destroyed.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Callback onDone(std::function<void()> fn) const;

  // Waits on cv until pred() holds or the context ends; returns pred().
  template <class Pred>
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Pred pred) const {
    // Registered without the caller's lock: on an ended context the callback
    // runs at once and takes that lock itself.
    lk.unlock();
    auto reg = onDone([&cv, m = lk.mutex()] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    lk.lock();
    while (!pred()) {
      if (done()) return pred();
      auto dl = deadline();
      if (dl)
        cv.wait_until(lk, *dl);
      else
        cv.wait(lk);
    }
    return true;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A one-shot signal ("done", "close"): set once, waited on by many.
class Latch {
 public:
  void set();
  bool isSet() const;
  void wait() const;
  // Returns true if set within d.
  bool waitFor(std::chrono::steady_clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace ravik
