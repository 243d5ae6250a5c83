// transfers-bench [files] [concurrency]
//
// Uploads a folder of small files to the fake Netdisk twice, side by side:
//   1. the library's UploadFile in a plain loop on `concurrency` threads;
//   2. the upload service, through the batch endpoint's handler, with the
//      same concurrency (queue file, folder batch, transfer events included).
// Pacing of the request limiter is taken out of both, so the figures show
// the work per file. Prints both times, their ratio, the bytes written to
// "upload-queue.json", what rewriting the whole queue at every change would
// have written, and the "transferUpdate" envelopes a client that drains
// every 50 ms received.
//
// transfers-bench loop <local folder> <remote folder> [concurrency]
//
// The reference of bench/transfers/run.sh: the library's UploadFile for every
// file of the local folder (name order) in one loop on `concurrency`
// threads, with a client made as the daemon makes one (the process-wide
// limiter with its real pacing; no resume store), against the platform named by
// VELMORA_BAIDU_API_BASE / VELMORA_BAIDU_PCS_BASE. Prints the seconds taken.

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "baidupan/baidupan.hpp"
#include "common/files.hpp"
#include "events/hub.hpp"
#include "fake_netdisk.hpp"
#include "transfers/uploads.hpp"

using namespace ravik;
using Clock = std::chrono::steady_clock;

namespace {

class InstantClock final : public baidupan::Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Status sleep(const Context& ctx, duration) override {
    if (auto e = ctx.err()) return fail(*e);
    return {};
  }
};

baidupan::Client client(const std::shared_ptr<baidupan::RequestLimiter>& lim) {
  auto c = baidupan::New("tok");
  c.rateLimiter = lim;  // pacing costs no time in either run
  return c;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int loopMain(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: transfers-bench loop <local folder> <remote folder> [concurrency]\n");
    return 2;
  }
  std::string src = argv[2], dest = argv[3];
  int conc = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(src))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  auto t0 = Clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < conc; ++w)
    ts.emplace_back([&] {
      auto c = baidupan::New("bench-token");
      for (std::size_t i; (i = next++) < names.size();)
        if (auto r = c.UploadFile(Context::background(), src + "/" + names[i], baidupan::JoinPath(dest, names[i])); !r) {
          std::fprintf(stderr, "%s: %s\n", names[i].c_str(), r.error().message().c_str());
          ++failed;
        }
    });
  for (auto& t : ts) t.join();
  std::printf("%.3f\n", secondsSince(t0));
  return failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "loop") return loopMain(argc, argv);
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  int conc = argc > 2 ? std::atoi(argv[2]) : 2;
  test::FakeNetdisk fake;
  for (const char* var : {"VELMORA_BAIDU_API_BASE", "VELMORA_BAIDU_PCS_BASE", "VELMORA_BAIDU_OAUTH_BASE"})
    ::setenv(var, fake.url().c_str(), 1);
  auto lim = baidupan::newRequestLimiter(std::make_shared<InstantClock>());

  std::string root = std::filesystem::temp_directory_path() / ("transfers-bench-" + std::to_string(::getpid()));
  std::string src = root + "/src/Folder";
  (void)makeDirs(src);
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    std::string p = src + "/f" + std::to_string(i) + ".txt";
    (void)writeFileAtomic(p, "small file number " + std::to_string(i), 0644);
    paths.push_back(p);
  }

  std::printf("files %d, concurrency %d\n", files, conc);
  // 1. The library in a loop.
  auto t0 = Clock::now();
  {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < conc; ++w)
      ts.emplace_back([&] {
        auto c = client(lim);
        for (int i; (i = next++) < files;)
          if (!c.UploadFile(Context::background(), paths[i], "/loop/Folder/f" + std::to_string(i) + ".txt"))
            std::fprintf(stderr, "loop upload %d failed\n", i);
      });
    for (auto& t : ts) t.join();
  }
  double loop = secondsSince(t0);
  std::printf("library loop     %8.2f s\n", loop);
  std::fflush(stdout);

  // 2. The service, with new content so that nothing is a rapid upload.
  for (int i = 0; i < files; ++i) (void)writeFileAtomic(paths[i], "changed file number " + std::to_string(i), 0644);
  Hub hub;
  auto sub = hub.Subscribe();
  std::atomic<long> envelopes{0};
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& e : sub->drain())
        if (e.Type == "transferUpdate") ++envelopes;
    }
  });
  transfers::TransferManager tm(&hub);
  transfers::UploadDeps d;
  d.dataDir = root + "/data";
  d.hub = &hub;
  d.transfers = &tm;
  d.clients.baiduClient = [&](const Context&) -> Result<baidupan::Client> { return client(lim); };
  d.concurrencyLimit = [conc] { return conc; };
  transfers::UploadService svc(d);
  json items = json::array();
  for (int i = 0; i < files; ++i)
    items.push_back({{"localPath", paths[i]}, {"relativePath", "Folder/f" + std::to_string(i) + ".txt"},
                     {"transferId", "t" + std::to_string(i)}, {"folderKey", "/svc/Folder"},
                     {"folderTotalFiles", files}, {"folderTotalBytes", 1}});
  http::Request r;
  r.method = "POST";
  r.body = json{{"dest", "/svc"}, {"items", items}}.dump();
  auto t1 = Clock::now();
  auto rep = svc.handleBaiduUploadLocalBatch(r);
  if (rep.status != 200) {
    std::fprintf(stderr, "batch refused: %s\n", rep.body.c_str());
    return 1;
  }
  while (!svc.queue().List().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double service = secondsSince(t1);
  svc.Stop();
  done = true;
  drainer.join();

  // What one rewrite per Add and per Remove would have written.
  std::uint64_t perTask = transfers::toJson(transfers::UploadTask{
                                                .TransferID = "t9999", .Dest = "/svc", .LocalPath = paths.back(),
                                                .RelativePath = "Folder/f9999.txt",
                                                .RemotePath = "/svc/Folder/f9999.txt", .UploadDir = "/svc/Folder",
                                                .Size = 22, .FolderKey = "/svc/Folder", .FolderTotalBytes = 1,
                                                .FolderTotalFiles = files})
                              .dump(2)
                              .size() +
                          8;
  std::uint64_t naive = 0;
  for (std::uint64_t n = 1; n <= static_cast<std::uint64_t>(files); ++n) naive += 2 * n * perTask;

  std::printf("upload service   %8.2f s  (%.2fx the loop)\n", service, service / loop);
  std::printf("upload-queue.json written: %llu bytes (rewrite per change: ~%llu bytes)\n",
              static_cast<unsigned long long>(svc.queue().bytesWritten()), static_cast<unsigned long long>(naive));
  std::printf("transferUpdate envelopes drained: %ld (%.0f per second)\n", envelopes.load(), envelopes / service);
  std::filesystem::remove_all(root);
  return 0;
}
