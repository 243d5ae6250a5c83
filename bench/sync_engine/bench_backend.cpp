#include "bench_backend.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/timefmt.hpp"
#include "test_http_server.hpp"

namespace ravik::bench {
namespace {

using nlohmann::json;
using test::TestRequest;
using test::TestResponse;

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::int64_t toInt(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return s.empty() ? -1 : v;
}

json parseBody(const std::string& body) {
  auto v = json::parse(body, nullptr, false);
  return v.is_discarded() ? json() : v;
}

TestResponse reply(int status, const json& v) { return TestResponse::json(status, v); }

TestResponse noContent() {
  TestResponse r;
  r.status = 204;
  return r;
}

TestResponse notFound(const TestRequest& req) {
  return reply(404, json{{"error", "no route " + req.method + " " + req.path}});
}

}  // namespace

struct BenchBackend::Impl {
  struct Upload {
    std::int64_t fileId = 0;
    std::int64_t fileSize = 0;
    std::int64_t chunkSize = 0;
    int totalParts = 0;
    std::string checksum;
    std::unordered_set<int> received;
  };

  std::chrono::milliseconds delay{0};
  mutable std::mutex mu;
  std::unordered_map<std::string, std::int64_t> fileIds;        // folder + "\n" + report path
  std::unordered_map<std::string, Upload> uploads;              // by upload ID
  std::unordered_map<std::string, std::string> sessions;        // token -> target relative path
  std::int64_t nextId = 100;
  BenchBackendStats st;
  std::unique_ptr<test::TestHttpServer> server;

  static json statusOf(const std::string& id, const Upload& u, bool completed) {
    json received = json::array();
    for (int n : u.received) received.push_back(n);
    return json{{"uploadId", id},           {"fileRecordId", u.fileId}, {"fileSize", u.fileSize},
                {"chunkSize", u.chunkSize}, {"totalParts", u.totalParts}, {"checksum", u.checksum},
                {"received", received},     {"completed", completed}};
  }

  TestResponse handle(const TestRequest& req) {
    auto seg = segments(req.path);
    if (seg.size() == 2 && seg[0] == "__bench" && seg[1] == "stats") {
      std::lock_guard g(mu);
      return reply(200, json{{"calls", st.calls},
                             {"reports", st.reports},
                             {"files", st.files},
                             {"completed", st.completed},
                             {"partBytes", st.partBytes},
                             {"sessions", st.sessions}});
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard g(mu);
    ++st.calls;
    return route(req, seg);
  }

  TestResponse route(const TestRequest& req, const std::vector<std::string_view>& seg) {
    const std::string& m = req.method;
    if (!seg.empty() && seg[0] == "sink" && m == "PUT") return reply(200, json{{"ok", true}});
    if (seg.size() < 2 || seg[0] != "api") return notFound(req);

    if (seg[1] == "sync-sessions") {
      if (seg.size() == 2 && m == "POST") {
        json body = parseBody(req.body);
        if (!body.is_object()) return reply(400, json{{"error", "bad json"}});
        std::int64_t id = nextId++;
        std::string token = fmt::format("sess-{}-{}", id, sha256Hex(std::to_string(id)).substr(0, 12));
        sessions[token] = body.value("targetRelativePath", "");
        st.sessions = static_cast<std::int64_t>(sessions.size());
        return reply(200, json{{"id", id}, {"token", token}, {"createdAt", formatRFC3339Nano(std::chrono::system_clock::now())}});
      }
      if (seg.size() == 4 && seg[2] == "token") {
        auto it = sessions.find(std::string(seg[3]));
        if (it == sessions.end()) return reply(404, json{{"error", "session not found"}});
        if (m == "GET") return reply(200, json{{"token", it->first}, {"targetRelativePath", it->second}});
        if (m == "DELETE") {
          sessions.erase(it);
          st.sessions = static_cast<std::int64_t>(sessions.size());
          return noContent();
        }
      }
      if (seg.size() == 4 && seg[2] == "by-client" && m == "DELETE") return noContent();
      return notFound(req);
    }

    if (seg[1] == "folders" && seg.size() == 4 && m == "POST") {
      std::int64_t folder = toInt(seg[2]);
      if (seg[3] == "report") {
        json body = parseBody(req.body);
        if (!body.is_object() || !body.contains("relativePath")) return reply(400, json{{"error", "bad report"}});
        ++st.reports;
        auto [it, added] = fileIds.try_emplace(fmt::format("{}\n{}", folder, body.value("relativePath", "")), 0);
        if (added) {
          it->second = nextId++;
          ++st.files;
        }
        return reply(200, json{{"id", it->second}});
      }
      // Every file counts as present: a complete snapshot seeded without
      // uploads must stay a pass without uploads.
      if (seg[3] == "missing-live-paths") return reply(200, json{{"missing", json::array()}});
      if (seg[3] == "office-temp-cleanup") return reply(200, json::object());
      return notFound(req);
    }

    if (seg[1] == "files" && seg.size() >= 4) {
      std::int64_t fileId = toInt(seg[2]);
      std::string_view what = seg[3];
      if ((what == "object-upload" || what == "baidu-upload") && seg.size() == 5 && seg[4] == "prepare" && m == "POST")
        return reply(200, json{{"enabled", false}, {"message", "disabled"}});
      if (what == "object-upload" && seg.size() == 4 && m == "DELETE") return noContent();
      if (what == "upload" && seg.size() == 4 && m == "POST") {
        st.partBytes += static_cast<std::int64_t>(req.body.size());
        return reply(200, json{{"ok", true}});
      }
      if (what == "uploads") {
        if (seg.size() == 4 && m == "POST") {
          json body = parseBody(req.body);
          if (!body.is_object()) return reply(400, json{{"error", "bad json"}});
          Upload u;
          u.fileId = fileId;
          u.fileSize = body.value("fileSize", std::int64_t{0});
          u.chunkSize = std::max<std::int64_t>(1, body.value("chunkSize", std::int64_t{0}));
          u.totalParts = static_cast<int>((u.fileSize + u.chunkSize - 1) / u.chunkSize);
          u.checksum = body.value("checksum", "");
          std::string id = fmt::format("up-{}", nextId++);
          json r = statusOf(id, u, false);
          uploads.emplace(std::move(id), std::move(u));
          return reply(200, r);
        }
        if (seg.size() < 6) return notFound(req);
        auto it = uploads.find(std::string(seg[4]));
        if (it == uploads.end()) return reply(404, json{{"error", "no such upload"}});
        if (seg.size() == 7 && seg[5] == "parts" && m == "PUT") {
          it->second.received.insert(static_cast<int>(toInt(seg[6])));
          st.partBytes += static_cast<std::int64_t>(req.body.size());
          return reply(200, json{{"ok", true}});
        }
        if (seg.size() == 6 && seg[5] == "complete" && m == "POST") {
          if (static_cast<int>(it->second.received.size()) < it->second.totalParts)
            return reply(409, json{{"error", "parts missing"}});
          json r = statusOf(it->first, it->second, true);
          uploads.erase(it);
          ++st.completed;
          return reply(200, r);
        }
      }
    }
    return notFound(req);
  }
};

BenchBackend::BenchBackend(std::chrono::milliseconds delay) : impl_(std::make_unique<Impl>()) {
  impl_->delay = delay;
  impl_->server = std::make_unique<test::TestHttpServer>([im = impl_.get()](const TestRequest& req) { return im->handle(req); });
}

BenchBackend::~BenchBackend() { stop(); }

std::string BenchBackend::url() const { return impl_->server->url(); }

BenchBackendStats BenchBackend::stats() const {
  std::lock_guard g(impl_->mu);
  return impl_->st;
}

void BenchBackend::stop() { impl_->server->stop(); }

}  // namespace ravik::bench
