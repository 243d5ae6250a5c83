// Rewriting "sessions.json" with 10 sessions of 20,000 snapshot entries
// each, against writing the same number of bytes with a plain buffered write
// plus rename. Both are reported in bytes per second.
//
//   sync_bench --benchmark_filter='Store|Plain'

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "bench_util.hpp"

namespace ravik::sync::bench {
namespace {

constexpr int kSessions = 10;
constexpr int kEntries = 20000;

struct StoreFixture {
  Scratch dir;
  std::shared_ptr<Store> store;
  RecordPtr first;
  std::size_t bytes = 0;

  StoreFixture() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
    store = *Store::open(dir.path() + "/sessions.json");
    for (int i = 0; i < kSessions; ++i) {
      auto r = benchRecord(i, kEntries, "/src");
      r->JWT = "header.payload.signature";
      if (!first) first = r;
      (void)store->Upsert(r);
    }
    bytes = store->encode()->size();
  }
};

StoreFixture& fixture() {
  static StoreFixture f;
  return f;
}

// The whole save of one record: encode every session, write, fsync, rename.
void BM_StoreUpsert(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto st = f.store->Upsert(f.first);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["fileMB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(BM_StoreUpsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Encoding every record from scratch (what the first save after start-up
// costs; later saves re-encode only the record that changed).
void BM_EncodeAllRecords(benchmark::State& state) {
  auto& f = fixture();
  auto recs = f.store->All();
  std::vector<SessionData> copies;
  for (const auto& r : recs) copies.push_back(r->copy());
  for (auto _ : state)
    for (const auto& d : copies) benchmark::DoNotOptimize(encodeRecordText(d, "enc:v1:xxxx"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_EncodeAllRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The reference: the same number of bytes, already in memory, through a
// buffered stdio write into a temporary file and a rename.
void plainWrite(benchmark::State& state, bool sync) {
  auto& f = fixture();
  std::string data(f.bytes, 'x');
  std::string path = f.dir.path() + "/plain.json";
  std::string tmp = path + ".tmp";
  for (auto _ : state) {
    FILE* fp = std::fopen(tmp.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), fp);
    std::fflush(fp);
    if (sync) ::fsync(::fileno(fp));
    std::fclose(fp);
    std::rename(tmp.c_str(), path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
void BM_PlainWriteRename(benchmark::State& state) { plainWrite(state, false); }
void BM_PlainWriteFsyncRename(benchmark::State& state) { plainWrite(state, true); }
BENCHMARK(BM_PlainWriteRename)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace ravik::sync::bench
