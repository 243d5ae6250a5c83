// Listing a large folder: the whole reply (read, stat, sort, JSON, encoding)
// against a bare readdir + lstat pass over the same folder, which is the
// floor any listing pays.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/json.hpp"
#include "server/fs_list.hpp"

namespace {

// A folder with n files and n/10 subfolders under $TMPDIR, made once per size.
const std::string& fixture(int n) {
  static std::map<int, std::string> made;
  auto& dir = made[n];
  if (!dir.empty()) return dir;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ravik-bench-XXXXXX";
  dir = mkdtemp(tmpl.data());
  for (int i = 0; i < n; ++i) {
    std::string p = dir + "/File " + std::to_string((i * 7919) % n) + (i % 3 ? ".TXT" : ".txt");
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) ::close(fd);
    if (i % 10 == 0) ::mkdir((dir + "/Folder " + std::to_string(i)).c_str(), 0755);
  }
  std::atexit([] {
    for (auto& [k, d] : made) std::filesystem::remove_all(d);
  });
  return dir;
}

void BM_ListDirReply(benchmark::State& state) {
  const std::string& dir = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ravik::server::listDir(dir);
    benchmark::DoNotOptimize(r.body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 11 / 10);
}
BENCHMARK(BM_ListDirReply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReaddirLstatFloor(benchmark::State& state) {
  const std::string& dir = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    std::size_t n = 0;
    while (dirent* de = ::readdir(d)) {
      struct stat sb {};
      n += ::lstat((dir + "/" + de->d_name).c_str(), &sb) == 0;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 11 / 10);
}
BENCHMARK(BM_ReaddirLstatFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
