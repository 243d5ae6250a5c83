#pragma once
// Shared pieces of the Netdisk client tests: a clock that moves instead of
// sleeping, and one fake platform per test program (the platform hosts are
// settings read once per process, so every test talks to the same fake and
// resets it first).

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "baidupan/baidupan.hpp"
#include "shared_netdisk.hpp"

namespace ravik::test {

class FakeClock final : public baidupan::Clock {
 public:
  time_point now() override {
    std::lock_guard g(mu_);
    return t_;
  }
  Status sleep(const Context& ctx, duration d) override {
    if (auto e = ctx.err()) return fail(*e);
    std::lock_guard g(mu_);
    sleeps_.push_back(d);
    if (d > duration::zero()) t_ += d;
    return {};
  }
  void advance(duration d) {
    std::lock_guard g(mu_);
    t_ += d;
  }
  std::vector<duration> sleeps() const {
    std::lock_guard g(mu_);
    return sleeps_;
  }
  time_point start() const { return time_point{} + std::chrono::hours(1000); }

 private:
  mutable std::mutex mu_;
  time_point t_ = time_point{} + std::chrono::hours(1000);
  std::vector<duration> sleeps_;
};

class NetdiskTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }

  // A client of the fake with its own limiter and clock, so rate-limit
  // replies of one test never hold up another and waits cost no time.
  baidupan::Client client(std::string token = "token-1") {
    auto c = baidupan::New(std::move(token));
    c.rateLimiter = baidupan::newRequestLimiter(clock);
    c.clock = clock;
    return c;
  }

  FakeNetdisk& fake = sharedNetdisk();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::background();
};

}  // namespace ravik::test
