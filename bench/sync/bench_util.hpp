/*
 * Gives the sync benchmarks a temporary folder tied to the life of an object, and session records
 * whose content, timestamps aside, depends only on the arguments.
 */
#pragma once
// Shared set-up of the sync benchmarks: a scratch folder and records with
// realistic snapshot tables.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "sync/store.hpp"

namespace ravik::sync::bench {

// A scratch folder under $TMPDIR (or /tmp), removed at exit.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ravik-bench-XXXXXX";
    // mkdtemp fills in the X characters inside tmpl. On failure the path stays empty, which the
    // destructor checks before it removes anything.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~Scratch() {
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::shared_ptr<SessionRecord> benchRecord(int i, int entries, const std::string& source) {
  SessionData d;
  d.ID = fmt::format("00000000-0000-4000-8000-{:012}", i);
  d.Name = fmt::format("session {}", i);
  d.SourcePath = source;
  d.TargetFolderID = 1000 + i;
  d.TargetFolderLabel = "项目资料";
  d.TargetAbsolutePath = "";
  d.IntervalMinutes = 5;
  d.MaxVersions = 3;
  d.APIBase = "https://api.example.test";
  d.Token = "tok";
  d.CreatedAt = std::chrono::system_clock::now();
  d.LastSyncAt = d.CreatedAt;
  d.LastSyncOK = true;
  for (int k = 0; k < entries; ++k) {
    FileSnap fs;
    fs.Size = 1000 + k;
    fs.MTime = 1700000000000 + k;
    // Padded to 64 hex digits; k + 1 keeps the first value from being zero.
    fs.Hash = fmt::format("{:064x}", static_cast<unsigned long long>(k + 1) * 2654435761ull);
    // Up to 200 files share a dir: k = 400 gives "dir002/sub09/file-000400.docx".
    d.Snapshot.set(fmt::format("dir{:03}/sub{:02}/file-{:06}.docx", k / 200, k % 17, k), fs);
  }
  return std::make_shared<SessionRecord>(std::move(d));
}

}  // namespace ravik::sync::bench
