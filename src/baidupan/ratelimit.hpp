#pragma once
// The process-wide request limiter of the Netdisk client: a token bucket with
// a cooldown that one rate-limit reply imposes on every request of the
// process. Time comes through a Clock so tests can move it instead of
// sleeping.

#include <chrono>
#include <memory>
#include <mutex>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik::baidupan {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits d, or until ctx ends; then the cancellation error.
  virtual Status sleep(const Context& ctx, duration d) = 0;
};

// The real steady clock; sleeping wakes on cancellation.
std::shared_ptr<Clock> systemClock();

// Waits for d or the end of ctx, whichever comes first.
Status sleepOrCancel(const Context& ctx, Clock::duration d, Clock& clock);

class RequestLimiter {
 public:
  RequestLimiter(double max, double rate, std::shared_ptr<Clock> clock);

  // Takes one token, waiting for the cooldown and the refill as needed. A
  // cancelled wait returns the cancellation error and takes nothing.
  Status wait(const Context& ctx);
  // Stops every request until now + d (never shortens a running cooldown)
  // and empties the bucket.
  void penalize(Clock::duration d);

  struct State {
    double tokens;
    Clock::time_point last;
    Clock::time_point cooldownUntil;
  };
  State state() const;
  Clock& clock() const { return *clock_; }

 private:
  mutable std::mutex mu;
  double tokens;
  double max;
  double rate;
  Clock::time_point last;
  Clock::time_point cooldownUntil{};
  std::shared_ptr<Clock> clock_;
};

// 25 tokens, full, refilled at 15 per second.
std::shared_ptr<RequestLimiter> newRequestLimiter(std::shared_ptr<Clock> clock = systemClock());

// The one limiter of the process, shared by every Client made by New.
std::shared_ptr<RequestLimiter> sharedLimiter();

}  // namespace ravik::baidupan
