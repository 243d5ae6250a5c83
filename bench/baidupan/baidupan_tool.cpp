// baidupan-bench: whole-process figures of the Netdisk client, run by
// run.sh side by side with curl and md5sum.
//
//   baidupan-bench upload  --base URL --file F --remote P   one UploadFile, no resume
//   baidupan-bench md5     --file F                          the block MD5 list only
//   baidupan-bench blocks  --file F                          the block MD5 list as JSON
//   baidupan-bench limiter --base URL --calls N              N concurrent List calls
//
// Prints "key=value" lines; peak_rss_kib is the process's high-water mark.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "baidupan/baidupan.hpp"

using namespace ravik;
using Clock = std::chrono::steady_clock;

namespace {

// Finds the VmHWM line and returns its number; stol skips the blanks before the digits and stops
// at the unit behind them. Without such a line the result is -1.
long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns -1 when stat fails, so a missing file can be told from an empty one.
std::int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: baidupan-bench upload --base URL --file F [--remote P]\n"
               "       baidupan-bench md5|blocks --file F\n"
               "       baidupan-bench limiter --base URL [--calls N]\n");
  // Status 2 marks a wrong call; a run that started and failed ends with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> opt;
  // Arguments are taken in pairs: a last one without a partner is dropped, and of a repeated
  // option the later value stays.
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  auto ctx = Context::background();

  if (cmd == "md5" || cmd == "blocks") {
    // A missing --file yields an empty name here, which open refuses, so the usage text is
    // printed.
    const auto file = opt["--file"];
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return usage();
    auto size = fileSize(file);
    std::string buf;
    auto t0 = Clock::now();
    auto md5s = baidupan::blockMD5s(ctx, fd, size, 4194304, buf);
    double secs = secondsSince(t0);
    ::close(fd);
    // Checked after the clock has been read and the descriptor closed, so both outcomes share that
    // step.
    if (!md5s) {
      std::fprintf(stderr, "%s\n", md5s.error().message().c_str());
      return 1;
    }
    if (cmd == "blocks") {
      std::printf("%s\n", json(*md5s).dump().c_str());
      return 0;
    }
    std::printf("bytes=%lld\nseconds=%.3f\nmib_per_s=%.1f\nblocks=%zu\npeak_rss_kib=%ld\n",
                static_cast<long long>(size), secs, size / 1048576.0 / secs, md5s->size(), peakRSSKiB());
    return 0;
  }

  if (cmd == "upload") {
    ::setenv("VELMORA_BAIDU_API_BASE", opt["--base"].c_str(), 1);
    ::setenv("VELMORA_BAIDU_PCS_BASE", opt["--base"].c_str(), 1);
    const auto file = opt["--file"];
    const auto remote = opt.count("--remote") ? opt["--remote"] : "/bench/upload.bin";
    auto c = baidupan::New("bench-token");
    auto size = fileSize(file);
    // The high-water mark does not go down, so it is read before the upload as well; the
    // difference is what the upload added to the peak.
    long before = peakRSSKiB();
    auto t0 = Clock::now();
    auto r = c.UploadFile(ctx, file, remote);
    double secs = secondsSince(t0);
    if (!r) {
      std::fprintf(stderr, "upload failed: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("bytes=%lld\nseconds=%.3f\nmib_per_s=%.1f\nrapid=%d\npeak_rss_kib=%ld\nrss_before_kib=%ld\n",
                static_cast<long long>(size), secs, size / 1048576.0 / secs, r->rapid ? 1 : 0, peakRSSKiB(), before);
    return 0;
  }

  if (cmd == "limiter") {
    ::setenv("VELMORA_BAIDU_API_BASE", opt["--base"].c_str(), 1);
    const int calls = opt.count("--calls") ? std::stoi(opt["--calls"]) : 1000;
    // One slot per call, sized before the threads start: each thread writes only its own slot,
    // which needs no lock.
    std::vector<double> done(calls, -1);
    std::vector<std::thread> ts;
    ts.reserve(calls);
    // Taken before the first thread is created, so the time to start the threads is part of every
    // figure.
    auto t0 = Clock::now();
    std::atomic<int> failed{0};
    for (int i = 0; i < calls; ++i)
      ts.emplace_back([&, i] {
        auto c = baidupan::New("bench-token");  // the shared limiter of the process
        if (!c.List(ctx, "/"))
          failed++;
        // Failed calls get a finishing time too, so they count in the rate as well as in failed.
        done[i] = secondsSince(t0);
      });
    for (auto& t : ts) t.join();
    // Sorted only after every thread has been joined; from here an index is a place in the order
    // of finishing, no longer a call number.
    std::sort(done.begin(), done.end());
    const int burst = std::min(calls, 25);
    int inFirstTenth = 0;
    for (double d : done)
      if (d < 0.1) inFirstTenth++;
    // The first 25 finishers are left out of the steady rate. With 1000 calls, done[24] = 0.05 and
    // a last call at 97.55 s, it is 975 / 97.5 = 10.00 per second. With 25 calls or fewer nothing
    // is left to measure and the rate is 0.
    double rate = calls > burst ? (calls - burst) / (done.back() - done[burst - 1]) : 0;
    std::printf("calls=%d\nfailed=%d\ndone_within_100ms=%d\nburst_last_s=%.3f\nlast_s=%.3f\nsteady_per_s=%.2f\n", calls,
                failed.load(), inFirstTenth, done[burst - 1], done.back(), rate);
    return 0;
  }
  return usage();
}
