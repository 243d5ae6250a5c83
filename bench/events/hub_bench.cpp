// Cost of Hub::Broadcast, and the behaviour of one slow client under a flood
// of progress updates.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "events/hub.hpp"

using namespace ravik;

namespace {

// Resident set size of this process in KiB (current and peak).
long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

std::vector<Envelope> transferUpdates(int transfers) {
  std::vector<Envelope> out;
  for (int i = 0; i < transfers; ++i) {
    Envelope e;
    e.Type = "transferUpdate";
    e.TaskID = "transfer-" + std::to_string(i) + "-0f3a9c2e";  // beyond the small-string buffer, as real IDs are
    e.Status = "running";
    e.Path = "/home/user/Documents/report-" + std::to_string(i) + ".pdf";
    e.Kind = "upload";
    e.Name = "report-" + std::to_string(i) + ".pdf";
    e.BytesTotal = 64 << 20;
    out.push_back(std::move(e));
  }
  return out;
}

// Broadcast of one "transferUpdate" to N subscribed clients whose writers do
// not drain during the run (100 transfers, so every queue stays at 100
// pending entries and each push replaces one).
void BM_Broadcast(benchmark::State& state) {
  Hub hub;
  std::vector<std::shared_ptr<HubClient>> clients;
  for (int i = 0; i < state.range(0); ++i) clients.push_back(hub.Subscribe());
  auto envs = transferUpdates(100);
  std::size_t i = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    Envelope& e = envs[i];
    e.BytesDone = ++done;
    hub.Broadcast(e);
    if (++i == envs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcast)->Arg(0)->Arg(1)->Arg(8);

// The same with 8 writer threads draining their clients as they are woken,
// as the WebSocket writers do: adds the lock hand-over and the wake-ups.
// Second argument: microseconds each writer spends sending one drained burst
// (0: writers are always ready, so nearly every push wakes one, the worst
// case for the producer; on a 2-core machine the 9 threads also take turns).
void BM_BroadcastWithDrainingWriters(benchmark::State& state) {
  Hub hub;
  auto ctx = Context::background().withCancel();
  std::vector<std::jthread> writers;
  const auto sendTime = std::chrono::microseconds(state.range(1));
  for (int i = 0; i < state.range(0); ++i) {
    auto c = hub.Subscribe();
    writers.emplace_back([c, ctx, sendTime] {
      // The real writer encodes what it drained before sending it.
      while (c->wake().wait(ctx)) {
        for (const auto& e : c->drain()) benchmark::DoNotOptimize(encodeJSON(toJson(e)));
        if (sendTime.count() > 0) std::this_thread::sleep_for(sendTime);
      }
    });
  }
  auto envs = transferUpdates(100);
  std::size_t i = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    Envelope& e = envs[i];
    e.BytesDone = ++done;
    hub.Broadcast(e);
    if (++i == envs.size()) i = 0;
  }
  ctx.cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastWithDrainingWriters)->Args({8, 0})->Args({8, 100})->Args({8, 1000})->UseRealTime();

// A producer sends 100,000 "transferUpdate" envelopes for 100 transfers.
// Arg 0: no client; arg 1: one client whose writer takes 1 ms per drain (a
// slow connection); arg 2: one client whose writer never drains (a stalled
// connection), the producer's cost when nothing competes with it. Reports the producer's time per envelope, the largest
// drain, the most envelopes of one transfer in one drain, and memory.
void BM_FloodWithSlowClient(benchmark::State& state) {
  constexpr int kEnvelopes = 100'000, kTransfers = 100;
  const bool withClient = state.range(0) != 0;
  const bool drainer = state.range(0) == 1;
  auto envs = transferUpdates(kTransfers);
  long rssStart = statusKiB("VmRSS");
  std::size_t maxDrain = 0, maxPerTransfer = 0, drains = 0, received = 0;
  double producerSeconds = 0;
  std::size_t clientPending = 0;
  for (auto _ : state) {
    Hub hub;
    std::shared_ptr<HubClient> client;
    std::jthread writer;
    auto ctx = Context::background().withCancel();
    if (withClient) client = hub.Subscribe();
    if (drainer) {
      writer = std::jthread([&] {
        auto once = [&] {
          auto got = client->drain();
          if (got.empty()) return;
          ++drains;
          received += got.size();
          maxDrain = std::max(maxDrain, got.size());
          std::unordered_set<std::string> ids;
          std::size_t repeats = 1;
          for (const auto& e : got)
            if (!ids.insert(e.TaskID).second) repeats = 2;
          maxPerTransfer = std::max(maxPerTransfer, repeats);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the slow socket
        };
        while (client->wake().wait(ctx)) once();
        once();
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < kEnvelopes; ++n) {
      Envelope& e = envs[n % kTransfers];
      e.BytesDone = n;
      hub.Broadcast(e);
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    producerSeconds += std::chrono::duration<double>(t1 - t0).count();
    if (client) clientPending = client->pendingCount();
    ctx.cancel();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.counters["ns_per_envelope"] = producerSeconds * 1e9 / static_cast<double>(state.iterations() * kEnvelopes);
  if (withClient) state.counters["pending_at_end"] = static_cast<double>(clientPending);
  if (drainer) {
    state.counters["max_pending_per_drain"] = static_cast<double>(maxDrain);
    state.counters["max_per_transfer_per_drain"] = static_cast<double>(maxPerTransfer);
    // Per flood of 100,000 envelopes.
    state.counters["drains"] = benchmark::Counter(static_cast<double>(drains), benchmark::Counter::kAvgIterations);
    state.counters["received"] =
        benchmark::Counter(static_cast<double>(received), benchmark::Counter::kAvgIterations);
  }
  state.counters["rss_start_KiB"] = static_cast<double>(rssStart);
  state.counters["rss_end_KiB"] = static_cast<double>(statusKiB("VmRSS"));
  state.counters["rss_peak_KiB"] = static_cast<double>(statusKiB("VmHWM"));
}
BENCHMARK(BM_FloodWithSlowClient)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
