// Hot code of the Netdisk client: block hashing and the limiter's bookkeeping.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "baidupan/baidupan.hpp"

using namespace ravik;

// Writes a scratch file of Arg MiB, then times only the hashing of it. With Arg 64, size is 64 <<
// 20 = 67108864 bytes, which makes 16 blocks of 4194304 bytes per iteration.
static void BM_BlockMD5s(benchmark::State& state) {
  const std::int64_t size = state.range(0) << 20;
  char name[] = "/tmp/baidupan-bench-XXXXXX";
  int fd = ::mkstemp(name);
  std::string chunk(1 << 20, 'x');
  for (std::int64_t off = 0; off < size; off += chunk.size()) {
    // The first byte carries the MiB number (0 to 63 for a 64 MiB file), so that the blocks differ
    // in content.
    chunk[0] = static_cast<char>(off >> 20);
    if (::write(fd, chunk.data(), chunk.size()) < 0) state.SkipWithError("write failed");
  }
  // Declared outside the timed loop, so that every iteration passes the same buffer.
  std::string buf;
  for (auto _ : state) {
    auto r = baidupan::blockMD5s(Context::background(), fd, size, 4194304, buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * size);
  ::close(fd);
  ::unlink(name);
}
BENCHMARK(BM_BlockMD5s)->Arg(64)->Unit(benchmark::kMillisecond);

static void BM_LimiterWaitWithTokens(benchmark::State& state) {
  // A bucket that never runs dry: the cost of the bookkeeping alone.
  baidupan::RequestLimiter lim(1e12, 1e12, baidupan::systemClock());
  auto ctx = Context::background();
  for (auto _ : state) benchmark::DoNotOptimize(lim.wait(ctx));
}
BENCHMARK(BM_LimiterWaitWithTokens);

static void BM_ParseBlockIndexList(benchmark::State& state) {
  std::string raw = "[";
  // The comma goes before each number but the first, which gives "[0,1,...,255]" without a
  // trailing comma.
  for (int i = 0; i < 256; ++i) raw += (i ? "," : "") + std::to_string(i);
  raw += "]";
  for (auto _ : state) benchmark::DoNotOptimize(baidupan::parseBlockIndexList(raw));
}
BENCHMARK(BM_ParseBlockIndexList);
