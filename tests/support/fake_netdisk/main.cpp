// fake-netdisk: the fake Netdisk platform as a program, for end-to-end tests
// and a local demo without a real account.
//
//   fake-netdisk [--port N] [--root DIR] [--token T]...
//
// Prints "listening on http://127.0.0.1:<port>" once it accepts connections
// and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_netdisk.hpp"

int main(int argc, char** argv) {
  ravik::test::FakeNetdiskOptions opts;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-netdisk: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port" || a == "-port")
      opts.port = std::atoi(value("--port").c_str());
    else if (a == "--root" || a == "-root")
      opts.root = value("--root");
    else if (a == "--token" || a == "-token")
      tokens.push_back(value("--token"));
    else if (a == "--help" || a == "-h") {
      std::printf("usage: fake-netdisk [--port N] [--root DIR] [--token T]...\n");
      return 0;
    } else {
      std::fprintf(stderr, "fake-netdisk: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  try {
    ravik::test::FakeNetdisk fake(opts);
    if (!tokens.empty()) {
      fake.setAcceptAnyToken(false);
      for (const auto& t : tokens) fake.addToken(t);
    }
    std::printf("listening on %s\n", fake.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    fake.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-netdisk: %s\n", e.what());
    return 1;
  }
  return 0;
}
