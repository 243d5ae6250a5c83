// List with 10 sessions whose source folders hold 20,000 files each: the
// whole call, the part spent counting source files, and `find -type f` over
// the same trees as the reference walk.
//
//   sync_bench --benchmark_filter='List|Count|Find'

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "events/hub.hpp"
#include "sync/session_manager.hpp"

namespace ravik::sync::bench {
namespace {

constexpr int kSessions = 10;
constexpr int kFiles = 20000;

struct ListFixture {
  Scratch dir;
  Hub hub;
  std::shared_ptr<Store> store;
  std::unique_ptr<SessionManager> mgr;
  std::vector<std::string> roots;

  ListFixture() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
    store = *Store::open(dir.path() + "/data/sessions.json");
    for (int i = 0; i < kSessions; ++i) {
      std::string root = fmt::format("{}/src{}", dir.path(), i);
      roots.push_back(root);
      // 100 folders of 200 files, two levels deep, plus hidden entries that
      // the count skips.
      for (int d = 0; d < kFiles / 200; ++d) {
        std::string sub = fmt::format("{}/dir{:03}/sub", root, d);
        std::filesystem::create_directories(sub);
        for (int k = 0; k < 200; ++k) {
          int fd = ::open(fmt::format("{}/file-{:03}.txt", sub, k).c_str(), O_CREAT | O_WRONLY, 0644);
          ::close(fd);
        }
      }
      std::filesystem::create_directories(root + "/.git");
      auto rec = benchRecord(i, kFiles, root);
      rec->Paused = true;
      (void)store->Upsert(rec);
    }
    mgr = std::make_unique<SessionManager>(store, hub, nullptr);
  }
};

ListFixture& fixture() {
  static ListFixture f;
  return f;
}

void BM_List(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto list = f.mgr->List();
    if (list.size() != kSessions || list[0].SourceFileCount != kFiles) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CountSourceFiles(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    for (const auto& r : f.roots) benchmark::DoNotOptimize(countSourceFiles(r, {}));
}
BENCHMARK(BM_CountSourceFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CountSourceFilesWithExclusions(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> ex = {"dir007", "dir050/sub/file-001.txt", "nothing/here"};
  for (auto _ : state)
    for (const auto& r : f.roots) benchmark::DoNotOptimize(countSourceFiles(r, ex));
}
BENCHMARK(BM_CountSourceFilesWithExclusions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The reference: find(1) walking the same ten trees, output discarded.
void BM_FindTypeF(benchmark::State& state) {
  auto& f = fixture();
  std::string cmd = "find";
  for (const auto& r : f.roots) cmd += " " + r;
  cmd += " -type f > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace ravik::sync::bench
