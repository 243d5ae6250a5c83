// Whole-process figures of the sync engine, driven by run.sh next to find,
// openssl and curl in the same run:
//   tree   --dir D --files N --dirs M          make a tree of small files
//   blobs  --dir D --count N --size-mib S      make N random files of S MiB
//   serve                                      a backend on 127.0.0.1 that answers at once
//                                              and drops uploaded bytes ("listening on URL")
//   seed   --dir D --store F --api URL         write a store whose one session has a complete
//                                              snapshot of D
//   nochange --dir D --api URL                 one full pass over D with a complete snapshot
//   hash   --dir D                             SHA-256 of every file below D, one by one
//   upload --file F --api URL                  report + chunked upload of one file
// Every command prints key=value lines.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "common/files.hpp"
#include "fake_backend.hpp"
#include "sync/paths.hpp"
#include "sync/store.hpp"
#include "sync/sync_pass.hpp"

using namespace ravik;
using namespace ravik::sync;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

long peakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// VmHWM or VmRSS of this process, in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

// Returns freed set-up memory to the system and restarts the peak, so the
// peak read afterwards belongs to what runs next.
void resetPeak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int usage() {
  std::fprintf(stderr, "usage: sync-engine-bench tree|blobs|serve|seed|nochange|hash|upload [--opt value]...\n");
  return 2;
}

RecordPtr benchRecord(const std::string& dir, const std::string& api) {
  SessionData d;
  d.ID = "00000000-0000-4000-8000-000000000001";
  d.Name = "bench";
  d.SourcePath = dir;
  d.TargetFolderID = 9;
  d.TargetFolderLabel = "Bench";
  d.IntervalMinutes = 5;
  d.MaxVersions = 3;
  d.APIBase = api;
  d.CreatedAt = std::chrono::system_clock::now();
  return std::make_shared<SessionRecord>(std::move(d));
}

// The snapshot a complete earlier pass left (hashes known, times equal).
SnapshotTable completeSnapshot(const std::string& dir) {
  auto scan = scanDirectory(Context::background(), dir, {}, {});
  SnapshotTable t;
  if (!scan) return t;
  const Sha256Sum known(kEmptySHA256);
  for (const auto& [k, s] : scan->snapshot) t.set(k, {s.Size, s.MTime, s.Hash.empty() ? known : s.Hash});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  auto ctx = Context::background();

  if (cmd == "tree") {
    const std::string dir = opt["--dir"];
    int files = std::stoi(opt["--files"]), dirs = std::stoi(opt["--dirs"]);
    for (int d = 0; d < dirs; ++d) {
      std::string sub = fmt::format("{}/d{:02}/s{:04}", dir, d % 40, d);
      (void)makeDirs(sub);
      for (int f = d; f < files; f += dirs) {
        std::ofstream(fmt::format("{}/file-{:06}.txt", sub, f)) << fmt::format("content of file {}\n", f);
      }
    }
    return 0;
  }

  if (cmd == "blobs") {
    const std::string dir = opt["--dir"];
    int count = std::stoi(opt["--count"]);
    long long size = std::stoll(opt["--size-mib"]) * 1048576;
    (void)makeDirs(dir);
    std::mt19937_64 rng(42);
    std::string buf(static_cast<std::size_t>(size), '\0');
    for (int i = 0; i < count; ++i) {
      for (std::size_t j = 0; j + 8 <= buf.size(); j += 8) {
        std::uint64_t v = rng();
        std::memcpy(buf.data() + j, &v, 8);
      }
      std::ofstream(fmt::format("{}/blob-{:04}.bin", dir, i), std::ios::binary).write(buf.data(), size);
    }
    return 0;
  }

  if (cmd == "serve") {
    test::FakeBackend backend;
    using test::TestRequest;
    using test::TestResponse;
    using State = test::FakeBackend::State;
    backend.route("POST", "/api/folders/(\\d+)/missing-live-paths",
                  [](const TestRequest&, const std::smatch&, State&) {
                    return TestResponse::json(200, json{{"missing", json::array()}});
                  });
    backend.route("PUT", "/api/files/(\\d+)/uploads/([^/]+)/parts/(\\d+)",
                  [](const TestRequest&, const std::smatch&, State&) { return TestResponse::json(200, json{{"ok", true}}); });
    backend.route("POST", "/api/files/(\\d+)/uploads/([^/]+)/complete",
                  [](const TestRequest&, const std::smatch&, State&) {
                    return TestResponse::json(200, json{{"completed", true}});
                  });
    backend.route("PUT", "/sink(/.*)?", [](const TestRequest&, const std::smatch&, State&) {
      return TestResponse::json(200, json{{"ok", true}});
    });
    std::printf("listening on %s\n", backend.url().c_str());
    std::fflush(stdout);
    // The fake keeps every request; drop them so a long run stays small.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      backend.clearCalls();
    }
  }

  if (cmd == "seed") {
    auto store = Store::open(opt["--store"]);
    if (!store) return usage();
    auto rec = benchRecord(opt["--dir"], opt["--api"]);
    rec->Snapshot = completeSnapshot(opt["--dir"]);
    if (auto st = (*store)->Upsert(rec); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("entries=%zu\n", rec->Snapshot.size());
    return 0;
  }

  if (cmd == "nochange") {
    auto rec = benchRecord(opt["--dir"], opt["--api"]);
    rec->Snapshot = completeSnapshot(opt["--dir"]);
    Uploader up("");
    PassEnv env = PassEnv::forUploader(up);
    resetPeak();
    long rssBefore = statusKiB("VmRSS:");
    auto t0 = Clock::now();
    auto out = SyncOnce(ctx, env, rec, opt["--full"] != "0");
    double secs = secondsSince(t0);
    if (out.error) {
      std::fprintf(stderr, "%s\n", out.error->message().c_str());
      return 1;
    }
    std::printf("entries=%zu\nuploaded=%zu\nseconds=%.3f\npeak_rss_kib=%ld\nrss_before_pass_kib=%ld\n",
                out.result->Snapshot ? out.result->Snapshot->size() : 0, out.result->Files.size(), secs, statusKiB("VmHWM:"), rssBefore);
    return 0;
  }

  if (cmd == "scan") {  // the scan alone, for splitting the pass's time
    SnapshotTable prev = completeSnapshot(opt["--dir"]);
    resetPeak();
    auto t0 = Clock::now();
    auto scan = scanDirectory(ctx, opt["--dir"], prev, {});
    double secs = secondsSince(t0);
    std::printf("entries=%zu\nchanged=%zu\nseconds=%.3f\npeak_rss_kib=%ld\n", scan->snapshot.size(),
                scan->changed.size(), secs, statusKiB("VmHWM:"));
    return 0;
  }

  if (cmd == "hash") {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(opt["--dir"]))
      if (e.is_regular_file()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    long long bytes = 0;
    auto t0 = Clock::now();
    for (const auto& f : files) {
      auto h = sha256OfFile(ctx, f);
      if (!h) return 1;
      struct stat sb {};
      ::stat(f.c_str(), &sb);
      bytes += sb.st_size;
    }
    double secs = secondsSince(t0);
    std::printf("files=%zu\nbytes=%lld\nseconds=%.3f\nmib_per_s=%.1f\n", files.size(), bytes, secs,
                bytes / 1048576.0 / secs);
    return 0;
  }

  if (cmd == "upload") {
    const std::string file = opt["--file"];
    struct stat sb {};
    if (::stat(file.c_str(), &sb) != 0) return usage();
    auto rec = benchRecord(std::filesystem::path(file).parent_path().string(), opt["--api"]);
    Uploader up("");
    UploadEnv env = UploadEnv::forUploader(up);
    env.edition = "team";  // no object storage offered: straight to the chunked upload
    SessionData d = rec->copy();
    ChangedFile f{file, std::filesystem::path(file).filename().string(),
                  std::filesystem::path(file).filename().string(), static_cast<std::int64_t>(sb.st_size),
                  0, "", false};
    auto t0 = Clock::now();
    auto id = reportFile(ctx, env, d.APIBase, d, f);
    if (!id) return 1;
    auto st = uploadFileChunked(ctx, env, d.APIBase, d, *id, std::string(64, '0'), f);
    double secs = secondsSince(t0);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("bytes=%lld\nseconds=%.3f\nmib_per_s=%.1f\npeak_rss_kib=%ld\n", static_cast<long long>(sb.st_size),
                secs, sb.st_size / 1048576.0 / secs, peakRSSKiB());
    return 0;
  }
  return usage();
}
