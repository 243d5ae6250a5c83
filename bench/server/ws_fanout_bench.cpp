// End to end over loopback: envelopes per second delivered to each of 8
// connected WebSocket clients. A producer broadcasts envelopes that are never
// merged ("syncResult"), so every client must receive every one.
//
// Usage: build/bench/server/ws_fanout_bench [envelopes=100000] [clients=8]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "server/server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace std::chrono;

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int nClients = argc > 2 ? std::atoi(argv[2]) : 8;
  test::TempDir home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path());
  ConfigStore config(home.path());
  Hub hub;
  server::ServerDeps deps;
  deps.config = &config;
  deps.hub = &hub;
  auto srv = std::move(*server::Server::New("127.0.0.1", 0, std::move(deps)));
  // Start runs on a thread of its own while this one goes on, so the bound address has to be
  // awaited before the port can be read from it.
  std::thread serving([&] { (void)srv->Start(); });
  test::waitFor([&] { return !srv->boundAddress().empty(); });
  int port = std::stoi(srv->boundAddress().substr(srv->boundAddress().rfind(':') + 1));

  std::vector<std::unique_ptr<test::TestWsClient>> clients;
  for (int i = 0; i < nClients; ++i) {
    clients.push_back(test::TestWsClient::connect(port));
    // Taken off before the clock starts, so that the readers below count only the broadcast
    // envelopes.
    for (int k = 0; k < 5; ++k) clients.back()->read();  // greeting and snapshots
  }
  std::vector<std::thread> readers;
  std::vector<double> seconds(nClients);
  // Producer and readers are measured from this one moment, so their times can be compared.
  auto start = steady_clock::now();
  for (int i = 0; i < nClients; ++i)
    readers.emplace_back([&, i] {
      for (int n = 0; n < total; ++n)
        if (!clients[i]->read(seconds.size() ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(0))) {
          std::fprintf(stderr, "client %d stopped after %d envelopes\n", i, n);
          break;
        }
      // Each reader writes only its own slot, and main reads the slots after the joins.
      seconds[i] = duration<double>(steady_clock::now() - start).count();
    });
  Envelope e;
  e.Type = "syncResult";
  e.SessionID = "5f1e2d3c-0000-4000-8000-000000000000";
  e.Reason = "实时";
  for (int n = 0; n < total; ++n) hub.Broadcast(e);
  double produced = duration<double>(steady_clock::now() - start).count();
  for (auto& t : readers) t.join();
  // The slowest client sets the rate: 100000 envelopes with a worst time of 0.5 s give 200000/s
  // per client and 1600000/s for 8.
  double worst = 0;
  for (double s : seconds) worst = std::max(worst, s);
  std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
  std::printf("%d envelopes to each of %d clients: producer done in %.3f s, last client done in %.3f s\n", total,
              nClients, produced, worst);
  std::printf("delivered per client: %.0f envelopes/s (all clients together: %.0f/s)\n", total / worst,
              total * nClients / worst);
  clients.clear();
  // Stop comes before the join, since the serving thread ends only once Start returns.
  srv->Stop(seconds.empty() ? 0ms : 1000ms);
  serving.join();
  // _Exit does not flush stdio, so output still in the buffer would be lost without this.
  std::fflush(stdout);
  std::_Exit(0);
}
