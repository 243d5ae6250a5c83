// The shared request limiter: burst, steady pace, cooldown on the rate-limit
// errno, cancellation. Time is moved by a fake clock, never slept.

#include <gtest/gtest.h>

#include <thread>

#include "netdisk_fixture.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

double secondsSince(FakeClock& c, Clock::time_point from) {
  return std::chrono::duration<double>(c.now() - from).count();
}

}  // namespace

TEST(RequestLimiter, BurstOf25ThenFifteenPerSecond) {
  auto clock = std::make_shared<FakeClock>();
  auto lim = newRequestLimiter(clock);
  const auto t0 = clock->now();
  std::vector<double> starts;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(lim->wait(Context::background()));
    starts.push_back(secondsSince(*clock, t0));
  }
  for (int i = 0; i < 25; ++i) EXPECT_EQ(starts[i], 0.0) << i;
  for (int i = 25; i < 30; ++i) EXPECT_NEAR(starts[i], (i - 24) / 15.0, 1e-6) << i;

  // An idle second refills 15 tokens, and never more than 25.
  clock->advance(1s);
  EXPECT_NEAR(lim->state().tokens, 0.0, 1e-6);  // not brought up to date until asked
  ASSERT_TRUE(lim->wait(Context::background()));
  EXPECT_NEAR(lim->state().tokens, 14.0, 1e-6);
  clock->advance(1h);
  ASSERT_TRUE(lim->wait(Context::background()));
  EXPECT_NEAR(lim->state().tokens, 24.0, 1e-6);
}

TEST(RequestLimiter, CooldownEmptiesTheBucketAndIsNeverShortened) {
  auto clock = std::make_shared<FakeClock>();
  auto lim = newRequestLimiter(clock);
  const auto t0 = clock->now();
  lim->penalize(6s);
  EXPECT_EQ(lim->state().tokens, 0);
  EXPECT_EQ(lim->state().cooldownUntil, t0 + 6s);

  clock->advance(2s);
  lim->penalize(6s);  // a second reply two seconds later extends it
  EXPECT_EQ(lim->state().cooldownUntil, t0 + 8s);
  lim->penalize(1s);  // a shorter one does not shorten it
  EXPECT_EQ(lim->state().cooldownUntil, t0 + 8s);

  // The next request waits for the end of the cooldown and one refill
  // interval, measured from the end of the cooldown (no burst).
  ASSERT_TRUE(lim->wait(Context::background()));
  EXPECT_NEAR(secondsSince(*clock, t0), 8 + 1 / 15.0, 1e-6);
  ASSERT_TRUE(lim->wait(Context::background()));
  EXPECT_NEAR(secondsSince(*clock, t0), 8 + 2 / 15.0, 1e-6);
}

TEST(RequestLimiter, CancelledWaitReturnsAtOnceAndTakesNoToken) {
  auto lim = newRequestLimiter(systemClock());
  lim->penalize(1h);
  auto ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto st = lim->wait(ctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled));
  EXPECT_EQ(lim->state().tokens, 0);

  // With tokens in the bucket, an already-cancelled context takes none.
  auto fresh = newRequestLimiter(systemClock());
  auto done = Context::background().withCancel();
  done.cancel();
  EXPECT_FALSE(fresh->wait(done));
  EXPECT_EQ(fresh->state().tokens, 25);
}

class LimiterWithPlatform : public NetdiskTest {};

TEST_F(LimiterWithPlatform, RateLimitReplyCoolsDownEveryClientOfTheLimiter) {
  auto a = client("a");
  auto b = client("b");
  b.rateLimiter = a.rateLimiter;  // as with the shared limiter of the process
  const auto t0 = clock->now();
  fake.addFault({.api = "list", .errnum = 31034});
  auto r = a.List(ctx, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(asAPIError(r.error())->code(), 31034);
  EXPECT_EQ(a.rateLimiter->state().cooldownUntil, t0 + 6s);

  ASSERT_TRUE(b.Quota(ctx));
  EXPECT_NEAR(std::chrono::duration<double>(clock->now() - t0).count(), 6 + 1 / 15.0, 1e-6);

  // The chunk upload reply is checked too, even when it fails in HTTP form.
  fake.addFault({.api = "upload", .errnum = 31034});
  EXPECT_FALSE(a.uploadPart(ctx, "/x", "nope", 0, "data"));
  EXPECT_EQ(a.rateLimiter->state().tokens, 0);
}

TEST_F(LimiterWithPlatform, ClientWithoutLimiterIsNeitherPacedNorCooled) {
  auto c = client();
  c.rateLimiter = nullptr;
  fake.addFault({.api = "list", .times = 3, .errnum = 31034});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.List(ctx, "/"));
  EXPECT_TRUE(c.List(ctx, "/"));
  EXPECT_TRUE(clock->sleeps().empty());
}
