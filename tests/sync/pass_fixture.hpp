/*
 * Sets up a temporary source folder, a fake HTTP backend and a session record that joins the two.
 * A test writes files with put(), runs SyncOnce through pass(), then compares the backend's
 * content and calls with the snapshot. Every pass starts from the snapshot the record holds at
 * that moment, so the order of passes within a test matters.
 */
#pragma once
// A backend session over a real folder and the fake backend, for tests of
// whole passes and of the upload ways.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "common/files.hpp"
#include "fake_backend.hpp"
#include "sync/sync_pass.hpp"
#include "test_util.hpp"

namespace ravik::sync::fixture {

using test::FakeBackend;
using test::TempDir;
using namespace std::chrono_literals;

// Changes access and modification time alike, and on a symlink those of the link itself. 1500 ms
// becomes 1 s and 500000000 ns. A failed ASSERT leaves just this helper; the calling test runs on.
inline void setMTimeMillis(const std::string& path, std::int64_t ms) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class PassTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kFolder = 7;
  TempDir dir;
  FakeBackend backend;
  Uploader up{""};
  // Built from dir, so it must stay declared after it.
  std::string src = dir.path() + "/docs";
  PassEnv env;
  std::vector<std::chrono::nanoseconds> waits;  // between part attempts
  RecordPtr rec;
  Context ctx = Context::background();

  void SetUp() override {
    ASSERT_TRUE(makeDirs(src));
    env.uploader = &up;
    env.upload.client = &up.client();
    env.upload.edition = "personal";
    env.upload.tunables.chunkSize = 1024;
    env.upload.tunables.partRetries = 3;
    env.upload.tunables.partTimeout = 30s;
    // Notes the wait and returns at once, so retries cost a test no real time.
    env.upload.sleep = [this](const Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return true;
    };
    SessionData d;
    d.ID = "s1";
    d.Name = "docs";
    d.SourcePath = src;
    d.TargetFolderID = kFolder;
    d.TargetFolderLabel = "Docs";
    d.MaxVersions = 3;
    d.IntervalMinutes = 5;
    d.APIBase = backend.url() + "/";
    d.JWT = "jwt-1";
    rec = std::make_shared<SessionRecord>(std::move(d));
  }

  std::string put(const std::string& rel, const std::string& content) {
    std::string p = src + "/" + rel;
    // Always finds a slash, since p has one between src and rel.
    auto slash = p.rfind('/');
    EXPECT_TRUE(makeDirs(p.substr(0, slash)));
    test::writeTextFile(p, content);
    return p;
  }
  // Runs a pass and installs its snapshot as the pass runner does.
  PassOutcome pass(bool full = true) {
    auto out = SyncOnce(ctx, env, rec, full);
    // A pass without a result or a new table leaves the old snapshot in place, and the next pass
    // compares against that.
    if (out.result && out.result->Snapshot) {
      std::lock_guard g(rec->mapMu);
      rec->Snapshot = *out.result->Snapshot;
    }
    return out;
  }
  SnapshotTable snapshot() {
    std::lock_guard g(rec->mapMu);
    return rec->Snapshot;
  }
  // Content the backend holds for a file of the session ("docs/<rel>").
  std::optional<std::string> remote(const std::string& rel) { return backend.contentOf(kFolder, "docs/" + rel); }
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const auto& c : backend.callsTo("POST", "/api/folders/7/report"))
      out.push_back(c.json().value("relativePath", ""));
    return out;
  }
  static std::vector<std::string> okPaths(const PassOutcome& o) {
    std::vector<std::string> out;
    if (o.result)
      for (const auto& f : o.result->Files) out.push_back((f.OK ? "ok " : "fail ") + f.SourcePath);
    return out;
  }
};

}  // namespace ravik::sync::fixture
