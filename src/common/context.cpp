/*
 * Passes cancellation and deadlines down a tree of contexts. Cancelling a state marks it, wakes
 * its sleepers, runs its callbacks and then cancels its children, which it holds only weakly so
 * that abandoned ones can go. A deadline is copied to the child when it is made and compared with
 * the clock on demand; its passing does not mark the state as cancelled. Each state has its own
 * mutex, which is not held while callbacks run. Latch is a separate flag that threads can wait
 * for.
 */
#include "common/context.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace ravik {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // set by cancel() or by the parent's end
  std::optional<Error> reason;
  std::optional<Clock::time_point> deadline;  // effective: min(own, parent's)
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  // The callbacks the end has yet to run (it runs them outside mu): a handle
  // destroyed meanwhile still takes its callback out. One already running
  // is not waited for (it may need a lock the handle's owner holds), so a
  // callback keeps alive what it uses or only touches what outlives it.
  std::map<std::uint64_t, std::function<void()>> firing;
  bool cancellable = true;

  void cancelWith(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard g(mu);
      // The first cancellation wins: a later one neither replaces the reason nor runs the
      // callbacks again.
      if (cancelled) return;
      cancelled = true;
      reason = why;
      // Both are taken out in the same locked step that sets cancelled. Whoever gets the lock
      // afterwards sees the flag, so a new child starts out cancelled and a new callback runs at
      // once; none is lost in between.
      kids.swap(children);
      firing.swap(callbacks);
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard g(mu);
        if (firing.empty()) break;
        auto it = firing.begin();
        fn = std::move(it->second);
        firing.erase(it);
      }
      // Called without mu, since the callback may use this same context and would otherwise
      // deadlock.
      fn();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelWith(why);
  }

  bool cancelledNow() {
    std::lock_guard g(mu);
    return cancelled;
  }
};

struct Context::Callback::Impl {
  // Weak, so a forgotten handle does not keep the state alive; if the state is gone there is
  // nothing to remove.
  std::weak_ptr<State> state;
  std::uint64_t id = 0;
};

Context::Callback::Callback(Callback&&) noexcept = default;
Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    this->~Callback();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Callback::~Callback() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard g(s->mu);
    // The entry moves from one map to the other when cancellation begins, so erasing from both
    // covers either stage.
    s->callbacks.erase(impl_->id);
    s->firing.erase(impl_->id);
  }
  impl_.reset();
}

Context Context::background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    // Shared by all users of background(), so it must not be cancellable: cancel() does nothing on
    // it, and neither children nor callbacks are recorded.
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  {
    std::lock_guard g(s_->mu);
    s->deadline = s_->deadline;
    // A child of a cancelled parent starts out cancelled with the same reason and needs no link,
    // as the parent will not notify anyone again.
    if (s_->cancelled) {
      s->cancelled = true;
      s->reason = s_->reason;
    } else if (s_->cancellable) {
      // Drop links to children that are gone so long-lived parents stay small.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(s);
    }
  }
  return Context(s);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  std::lock_guard g(c.s_->mu);
  // A child can only bring the deadline forward: asking for 30 s under a parent with 5 s left
  // keeps the 5 s.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const {
  if (s_->cancellable) s_->cancelWith(Error::cancelled());
}

bool Context::done() const {
  std::lock_guard g(s_->mu);
  if (s_->cancelled) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

// Cancellation takes precedence over a passed deadline, so its stored reason is what callers see
// even when both apply.
std::optional<Error> Context::err() const {
  std::lock_guard g(s_->mu);
  if (s_->cancelled) return s_->reason;
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error::deadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard g(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto dl = deadline();
  if (!dl) return std::nullopt;
  return std::max(Clock::duration::zero(), *dl - Clock::now());
}

// True means the whole of d has passed with the context still live; false means it was cancelled
// or its deadline came, even if that fell at the same moment as the end of d.
bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  if (!s_->cancellable) {
    // Background never ends; plain sleep.
    lk.unlock();
    std::this_thread::sleep_until(until);
    return true;
  }
  auto limit = s_->deadline ? std::min(until, *s_->deadline) : until;
  s_->cv.wait_until(lk, limit, [&] { return s_->cancelled; });
  if (s_->cancelled) return false;
  if (s_->deadline && Clock::now() >= *s_->deadline) return false;
  return true;
}

// Returns on cancellation or at the deadline, and never on background. The loop checks the flag
// again because a condition variable can wake without cause.
void Context::wait() const {
  std::unique_lock lk(s_->mu);
  if (!s_->cancellable) {
    s_->cv.wait(lk, [] { return false; });
    return;
  }
  while (!s_->cancelled) {
    if (s_->deadline) {
      if (s_->cv.wait_until(lk, *s_->deadline) == std::cv_status::timeout) return;
    } else {
      s_->cv.wait(lk);
    }
  }
}

// fn runs on cancellation, on the thread that cancels. Destroying the returned handle removes a
// callback that has not started, so the caller must keep it for as long as the callback is wanted.
Context::Callback Context::onDone(std::function<void()> fn) const {
  Callback cb;
  {
    std::unique_lock lk(s_->mu);
    if (!s_->cancelled) {
      if (!s_->cancellable) return cb;
      cb.impl_ = std::make_shared<Callback::Impl>();
      cb.impl_->state = s_;
      cb.impl_->id = s_->nextId++;
      s_->callbacks.emplace(cb.impl_->id, std::move(fn));
      return cb;
    }
  }
  // Already cancelled: fn runs on the calling thread before this returns, outside the lock, and
  // the handle is empty.
  fn();
  return cb;
}

void Latch::set() {
  {
    std::lock_guard g(mu_);
    set_ = true;
  }
  cv_.notify_all();
}
bool Latch::isSet() const {
  std::lock_guard g(mu_);
  return set_;
}
void Latch::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}
// Returns whether the latch is set, so false means that d ran out first.
bool Latch::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return set_; });
}

}  // namespace ravik
