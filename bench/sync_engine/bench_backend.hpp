#pragma once
// The loopback backend of the benchmarks: answers every call a backend
// session makes in constant time per request (hash maps only, nothing kept
// per call), so a pass over a large tree measures the daemon and not the
// backend. Uploaded bytes are counted and dropped. Every answer can be held
// back by a fixed delay, which stands in for a slow service. Its HTTP/1.1
// server is its own and does as little per call as the protocol allows (see
// bench_backend.cpp): what the backend spends on a call is charged to the
// daemon's figures, as the two ping-pong.
//
// GET /__bench/stats answers the counters (never delayed).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ravik::bench {

struct BenchBackendStats {
  std::int64_t calls = 0;          // calls answered, the stats call excluded
  std::int64_t reports = 0;        // file reports
  std::int64_t files = 0;          // distinct files reported
  std::int64_t completed = 0;      // chunked uploads completed
  std::int64_t partBytes = 0;      // bytes received in upload parts and forms
  std::int64_t sessions = 0;       // sessions registered and not removed
  std::int64_t requestBytes = 0;   // bytes of the calls' requests, header and body
  std::int64_t replyBytes = 0;     // bytes of their replies
};

class BenchBackend {
 public:
  explicit BenchBackend(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~BenchBackend();
  BenchBackend(const BenchBackend&) = delete;
  BenchBackend& operator=(const BenchBackend&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  BenchBackendStats stats() const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::bench
