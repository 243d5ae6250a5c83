#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app/app_loop.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::app;
using ravik::test::waitFor;

TEST(QuitWatchers, ServerEndQuitsAndIdleWatchersAreJoined) {
  // Nothing happened: the watchers still end and are joined.
  {
    ServerResult result;
    std::atomic<int> quits{0};
    { QuitWatchers w(result, [&] { ++quits; }); }
    EXPECT_EQ(quits, 0);
  }
  // The server task ends, with or without an error: one quit request.
  for (bool failed : {true, false}) {
    ServerResult result;
    std::atomic<int> quits{0};
    QuitWatchers w(result, [&] { ++quits; });
    result.put(failed ? Status(fail("listen: address already in use")) : Status{});
    EXPECT_TRUE(waitFor([&] { return quits == 1; })) << failed;
  }
}

TEST(QuitWatchersDeathTest, TerminationSignalQuits) {
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          // As at start: the signals are blocked in every thread and taken by the watcher.
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          ServerResult result;
          QuitWatchers w(result, [] { std::_Exit(3); });
          kill(getpid(), sig);
          for (;;) pause();
        },
        testing::ExitedWithCode(3), "")
        << sig;
  }
}
