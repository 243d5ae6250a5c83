/*
 * Paces requests with a token bucket: wait() refills it from elapsed clock time, takes one token
 * if it can, and otherwise works out a pause, sleeps with the lock released and tries again.
 * penalize() empties the bucket and moves the cooldown end, which wait() checks before it looks at
 * the tokens. Threads share the bucket and both time points under mu.
 */
#include "baidupan/ratelimit.hpp"

#include <algorithm>
#include <cmath>

namespace ravik::baidupan {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Status sleep(const Context& ctx, duration d) override {
    if (auto e = ctx.err()) return fail(*e);
    if (d <= duration::zero()) return {};
    if (!ctx.sleepFor(d)) {
      if (auto e = ctx.err()) return fail(*e);
      return fail(Error::cancelled());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

Status sleepOrCancel(const Context& ctx, Clock::duration d, Clock& clock) { return clock.sleep(ctx, d); }

RequestLimiter::RequestLimiter(double max_, double rate_, std::shared_ptr<Clock> clock)
    : tokens(max_), max(max_), rate(rate_), clock_(clock ? std::move(clock) : systemClock()) {
  last = clock_->now();
}

Status RequestLimiter::wait(const Context& ctx) {
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    Clock::duration pause{};
    {
      std::unique_lock lk(mu);
      auto now = clock_->now();
      if (now < cooldownUntil) {
        pause = cooldownUntil - now;
      } else {
        // Time inside a cooldown earns no tokens: the refill counts from its end when that is
        // later than last. At a rate of 15, the first caller 0.1 s after the cooldown finds 1.5
        // tokens in the emptied bucket and leaves 0.5.
        auto ref = std::max(last, cooldownUntil);
        if (tokens < max) {
          double elapsed = std::chrono::duration<double>(now - ref).count();
          tokens = std::min(max, tokens + elapsed * rate);
        }
        last = now;
        if (tokens >= 1) {
          tokens -= 1;
          return {};
        }
        // Rounded up rather than truncated: a wait of 0 ns could leave the
        // bucket a rounding error short of one token forever.
        pause = std::chrono::nanoseconds(static_cast<long long>(std::ceil((1 - tokens) / rate * 1e9)));
      }
    }
    // Another thread may take the token during this sleep, so the loop computes everything again
    // instead of assuming there is one.
    if (auto st = sleepOrCancel(ctx, pause, *clock_); !st) return st;
  }
}

void RequestLimiter::penalize(Clock::duration d) {
  std::lock_guard g(mu);
  auto until = clock_->now() + d;
  if (until > cooldownUntil) cooldownUntil = until;
  tokens = 0;
}

RequestLimiter::State RequestLimiter::state() const {
  std::lock_guard g(mu);
  return {tokens, last, cooldownUntil};
}

std::shared_ptr<RequestLimiter> newRequestLimiter(std::shared_ptr<Clock> clock) {
  return std::make_shared<RequestLimiter>(25, 15, std::move(clock));
}

std::shared_ptr<RequestLimiter> sharedLimiter() {
  static const std::shared_ptr<RequestLimiter> l = newRequestLimiter();
  return l;
}

// Made when the library is loaded, so the bucket's "last" is the instant of
// initialisation.
[[maybe_unused]] static const auto gSharedAtLoad = sharedLimiter();

}  // namespace ravik::baidupan
