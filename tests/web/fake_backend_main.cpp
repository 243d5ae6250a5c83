// fake-backend: the fake backend service as a program, for the browser tests
// and the local demo. Any bearer token is accepted.
//
//   fake-backend
//
// Prints "listening on http://127.0.0.1:<port>" once it accepts connections
// and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "fake_backend.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: fake-backend\n");
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
  try {
    ravik::test::FakeBackend fake;
    std::printf("listening on %s\n", fake.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    fake.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-backend: %s\n", e.what());
    return 1;
  }
  return 0;
}
