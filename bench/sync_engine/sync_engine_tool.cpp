// Whole-process figures of the sync engine, driven by run.sh next to find,
// openssl and curl in the same run:
//   tree   --dir D --files N --dirs M          make a tree of small files
//   blobs  --dir D --count N --size-mib S      make N random files of S MiB
//   serve [--delay-ms N]                       a backend on 127.0.0.1 that answers in constant
//                                              time, after N ms, and drops uploaded bytes
//                                              ("listening on URL")
//   seed   --dir D --store F --api URL         write a store whose one session has a complete
//                                              snapshot of D
//   nochange --dir D --api URL                 one full pass over D with a complete snapshot
//   hash   --dir D                             SHA-256 of every file below D, one by one
//   upload --file F --api URL                  report + chunked upload of one file
//   wake --count N --delay-ms D [--touch-kib K]
//                                              the least one call can cost: a thread hands a byte
//                                              to another over a pipe and sleeps in poll() until
//                                              the answer comes D ms later, then reads K KiB of
//                                              memory (0) as a stand-in for the work on a reply;
//                                              CPU of the waiting side
//   nd-first --dir D --netdisk URL --data DIR  the first pass of a Netdisk session over D
//   nd-loop --dir D --netdisk URL --data DIR   the library's UploadFile for every file of D,
//                                              one after the other (the reference of nd-first)
//   nd-nochange --dir D --netdisk URL          a Netdisk session's full pass, snapshot complete
//   nd-touched --dir D --netdisk URL           the same after every file of D got a new time
//   ws-create --port P --payload JSON          "createSession" on a running daemon, then waits
//                                              for the session's first pass to end
//   ws-sync --port P --id ID                   "syncNow", then waits for that pass to end
//   ws-delete --port P --id ID                 "deleteSession"
//                                              (ws-*: timed from the command, once the
//                                              connection's greeting is in; with --pid, the
//                                              daemon's CPU over the same span)
// Netdisk commands talk to a running fake-netdisk; their clients are not
// paced by the request limiter (both sides alike), so the figures show the
// engine's own cost. --data holds the resume file, as the daemon's does.
// Every command prints key=value lines.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "baidupan/client.hpp"
#include "common/files.hpp"
#include "common/http_client_waits.hpp"
#include "bench_backend.hpp"
#include "sync/paths.hpp"
#include "sync/store.hpp"
#include "sync/sync_pass.hpp"
#include "ws_client.hpp"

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

double seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return seconds(ts);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of another process, all its threads (those that ended too),
// read from its CPU-time clock; none when it cannot be read.
std::optional<double> processCPU(pid_t pid) {
  clockid_t clk{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clk) != 0 || ::clock_gettime(clk, &ts) != 0) return std::nullopt;
  return seconds(ts);
}

int usage() {
  std::fprintf(stderr, "usage: sync-engine-bench tree|blobs|serve|seed|nochange|hash|upload|calls|wake|ws-... [--opt value]...\n");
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

RecordPtr netdiskRecord(const std::string& dir) {
  SessionData d;
  d.ID = "00000000-0000-4000-8000-000000000002";
  d.Name = "bench";
  d.SourcePath = dir;
  d.TargetAbsolutePath = "/bench";
  d.IntervalMinutes = 5;
  d.CreatedAt = std::chrono::system_clock::now();
  return std::make_shared<SessionRecord>(std::move(d));
}

// A client of the fake as a Netdisk session's pass gets it: the uploader's
// HTTP client and resume store.
baidupan::Client netdiskClient(Uploader& up, const std::string& url) {
  baidupan::Client c = baidupan::New("bench-token");
  c.HTTPClient = up.clientPtr();
  c.Resume = up.resume();
  c.FileAPI = url + "/rest/2.0/xpan/file";
  c.PCSAPI = url + "/rest/2.0/pcs/superfile2";
  c.rateLimiter = nullptr;
  return c;
}

std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

int netdiskCommand(const std::string& cmd, std::map<std::string, std::string>& opt) {
  auto ctx = Context::background();
  const std::string dir = std::filesystem::absolute(opt["--dir"]).lexically_normal().string();
  Uploader up(opt["--data"].empty() ? std::string() : opt["--data"] + "/baidu-uploads.json");
  baidupan::Client client = netdiskClient(up, opt["--netdisk"]);
  if (cmd == "nd-loop") {
    auto files = filesBelow(dir);
    resetPeak();
    auto t0 = Clock::now();
    long long bytes = 0;
    for (const auto& f : files) {
      auto r = client.UploadFile(ctx, f, "/loop/" + std::filesystem::relative(f, dir).string());
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
      }
      bytes += static_cast<long long>(std::filesystem::file_size(f));
    }
    double secs = secondsSince(t0);
    std::printf("files=%zu\nbytes=%lld\nseconds=%.3f\nmib_per_s=%.1f\npeak_rss_kib=%ld\n", files.size(), bytes, secs,
                bytes / 1048576.0 / secs, statusKiB("VmHWM:"));
    return 0;
  }
  auto rec = netdiskRecord(dir);
  if (cmd != "nd-first") rec->Snapshot = completeSnapshot(dir);
  if (cmd == "nd-touched") {
    // The hashes an earlier pass stored, so equal content is recognised.
    SnapshotTable hashed;
    for (const auto& [k, s] : rec->Snapshot) {
      auto h = sha256OfFile(ctx, joinPathForKey(dir, k));
      if (!h) return 1;
      hashed.set(k, {s.Size, s.MTime, Sha256Sum(*h)});
    }
    rec->Snapshot = std::move(hashed);
    // New times, same content: every file is hashed again.
    for (const auto& f : filesBelow(dir)) {
      timespec ts[2];
      ::clock_gettime(CLOCK_REALTIME, &ts[0]);
      ts[0].tv_sec += 5;
      ts[1] = ts[0];
      ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
    }
  }
  PassEnv env = PassEnv::forUploader(up);
  NetdiskTarget nd{&client, 3, {}};
  resetPeak();
  auto t0 = Clock::now();
  auto out = SyncOnce(ctx, env, rec, true, nd);
  double secs = secondsSince(t0);
  if (out.error) {
    std::fprintf(stderr, "%s\n", out.error->message().c_str());
    return 1;
  }
  long long bytes = 0;
  for (const auto& f : out.result->Files) bytes += f.Bytes;
  std::printf("entries=%zu\nuploaded=%zu\nbytes=%lld\nseconds=%.3f\nmib_per_s=%.1f\npeak_rss_kib=%ld\n",
              out.result->Snapshot ? out.result->Snapshot->size() : 0, out.result->Files.size(), bytes, secs,
              bytes / 1048576.0 / secs, statusKiB("VmHWM:"));
  return 0;
}

// Commands to a running daemon over "/ws". A pass counts from the command
// sent to the session's "syncResult" or "syncError" of the pass's reason.
int wsCommand(const std::string& cmd, std::map<std::string, std::string>& opt) {
  std::string err;
  auto ws = test::TestWsClient::connect(std::stoi(opt["--port"]), {}, "/ws", true, &err);
  if (!ws) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    return 1;
  }
  const auto wait = std::chrono::hours(3);
  std::string id = opt["--id"];
  json request{{"id", "b1"}};
  std::string reason;
  if (cmd == "ws-create") {
    auto payload = json::parse(opt["--payload"], nullptr, false);
    if (payload.is_discarded()) return usage();
    request["type"] = "createSession";
    request["payload"] = payload;
    reason = "启动";
  } else if (cmd == "ws-sync") {
    request["type"] = "syncNow";
    request["payload"] = json{{"id", id}};
    reason = "手动";
  } else if (cmd == "ws-delete") {
    request["type"] = "deleteSession";
    request["payload"] = json{{"id", id}};
  } else {
    return usage();
  }
  // A new connection is greeted with the snapshots first; the sessions'
  // snapshot counts every source folder's files. That belongs to the
  // connection, not to the command: the clock starts once the last snapshot
  // is in, as for a page that stays connected.
  auto g0 = Clock::now();
  if (!ws->readUntil([](const json& j) { return j.value("type", "") == "downloadTaskSnapshot"; }, std::chrono::minutes(5))) {
    std::fprintf(stderr, "no greeting\n");
    return 1;
  }
  double greeting = secondsSince(g0);
  const pid_t daemon = opt.count("--pid") ? static_cast<pid_t>(std::stol(opt["--pid"])) : 0;
  const auto cpu0 = daemon ? processCPU(daemon) : std::nullopt;
  auto t0 = Clock::now();
  if (!ws->send(request.dump())) return 1;
  json replied, outcome;
  std::vector<json> early;  // envelopes that came before the reply named the session
  auto ok = ws->readUntil(
      [&](const json& j) {
        if (j.value("id", "") == "b1" && j.contains("ok")) {
          replied = j;
          if (id.empty() && j["payload"].is_object()) id = j["payload"].value("id", "");
          if (reason.empty() || j["ok"] != true) return true;
          for (const auto& e : early)
            if (e.value("sessionId", "") == id && e.value("reason", "") == reason) outcome = e;
          return !outcome.is_null();
        }
        std::string type = j.value("type", "");
        if (reason.empty() || (type != "syncResult" && type != "syncError")) return false;
        if (id.empty()) {
          early.push_back(j);
          return false;
        }
        if (j.value("sessionId", "") != id || j.value("reason", "") != reason) return false;
        outcome = j;
        return !replied.is_null();
      },
      wait);
  double secs = secondsSince(t0);
  const auto cpu1 = daemon ? processCPU(daemon) : std::nullopt;
  if (daemon && (!cpu0 || !cpu1)) {  // asked for, so a missing figure is an error, not a blank
    std::fprintf(stderr, "cannot read the CPU clock of process %d\n", static_cast<int>(daemon));
    return 1;
  }
  if (!ok || replied.value("ok", false) != true) {
    std::fprintf(stderr, "%s failed: %s\n", request.value("type", "").c_str(), replied.dump().c_str());
    return 1;
  }
  std::printf("id=%s\ngreeting_seconds=%.3f\n", id.c_str(), greeting);
  if (daemon) std::printf("cpu_seconds=%.3f\n", *cpu1 - *cpu0);
  if (outcome.is_null()) return 0;
  std::size_t results = 0, failed = 0;
  if (outcome["results"].is_array())
    for (const auto& r : outcome["results"]) {
      ++results;
      if (r.value("ok", false) != true) ++failed;
    }
  std::printf("seconds=%.3f\nresults=%zu\nfailed=%zu\nerror=%s\n", secs, results, failed,
              outcome.value("error", "").c_str());
  return 0;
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
    bench::BenchBackend backend(std::chrono::milliseconds(opt.count("--delay-ms") ? std::stoi(opt["--delay-ms"]) : 0));
    std::printf("listening on %s\n", backend.url().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  }

  if (cmd.rfind("ws-", 0) == 0) return wsCommand(cmd, opt);

  if (cmd == "wake") {  // the machine's own cost of one wait, nothing of ours in it
    int n = std::stoi(opt["--count"]);
    auto delay = std::chrono::milliseconds(std::stoi(opt["--delay-ms"]));
    std::vector<unsigned char> mem(static_cast<std::size_t>(opt["--touch-kib"].empty() ? 0 : std::stoi(opt["--touch-kib"])) << 10, 1);
    unsigned sum = 0;
    int ask[2], answer[2];
    if (::pipe(ask) != 0 || ::pipe(answer) != 0) return 1;
    std::thread peer([&] {
      char c;
      while (::read(ask[0], &c, 1) == 1) {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (::write(answer[1], &c, 1) != 1) break;
      }
    });
    auto cpu0 = threadCPU();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      char c = 'x';
      if (::write(ask[1], &c, 1) != 1) return 1;
      pollfd p{answer[0], POLLIN, 0};
      ::poll(&p, 1, -1);
      if (::read(answer[0], &c, 1) != 1) return 1;
      for (std::size_t k = 0; k < mem.size(); k += 64) sum += mem[k];
    }
    double secs = secondsSince(t0), cpu = threadCPU() - cpu0;
    ::close(ask[1]);
    peer.join();
    std::printf("waits=%d\nseconds=%.3f\ncpu_seconds=%.4f\ncpu_us_per_wait=%.1f\nsum=%u\n", n, secs, cpu, cpu * 1e6 / n, sum);
    return 0;
  }

  if (cmd == "calls") {  // the outbound client alone: CPU and wake-ups per report call
    HttpClient client;
    int n = std::stoi(opt["--count"]);
    auto switches = [] {
      rusage ru{};
      ::getrusage(RUSAGE_THREAD, &ru);
      return ru.ru_nvcsw + ru.ru_nivcsw;
    };
    auto sw0 = switches();
    auto waits0 = httpClientWaits();
    auto cpu0 = threadCPU();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      HttpRequest req;
      req.method = "POST";
      req.url = opt["--api"] + "/api/folders/1/report";
      req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench"}};
      req.body = json{{"relativePath", fmt::format("d/file-{}.txt", i)}, {"fileSize", 20}}.dump();
      // A progress callback keeps the request on libcurl's own transfer: the reference.
      if (opt["--libcurl"] == "1") req.onUploadProgress = [](std::int64_t, std::int64_t) {};
      auto rep = client.send(ctx, std::move(req));
      if (!rep || !rep->ok()) return 1;
    }
    double secs = secondsSince(t0), cpu = threadCPU() - cpu0;
    double perCall = static_cast<double>(switches() - sw0) / n;
    double waitsPerCall = static_cast<double>(httpClientWaits() - waits0) / n;
    std::printf("calls=%d\nseconds=%.3f\ncpu_seconds=%.4f\ncpu_us_per_call=%.1f\nswitches_per_call=%.2f\nwaits_per_call=%.2f\n",
                n, secs, cpu, cpu * 1e6 / n, perCall, waitsPerCall);
    return 0;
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

  if (cmd.rfind("nd-", 0) == 0) return netdiskCommand(cmd, opt);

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
