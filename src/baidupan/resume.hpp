#pragma once
// Resume records of chunked uploads: which blocks of which upload ID the
// platform has confirmed, so a later attempt at the same file skips them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ravik::baidupan {

struct ResumeEntry {
  std::string uploadID;
  std::set<int> done;
};

class ResumeStore {
 public:
  virtual ~ResumeStore() = default;
  virtual ResumeEntry Load(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                           const std::vector<std::string>& blocks) = 0;
  virtual void Save(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                    const std::vector<std::string>& blocks, const std::string& uploadID,
                    const std::set<int>& done) = 0;
  virtual void Clear(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                     const std::vector<std::string>& blocks) = 0;
};

// The resume file ("baidu-uploads.json"): {"records": [...]}, rewritten whole
// through a temporary file at every change. Unreadable files count as empty;
// write failures are ignored (uploads then go on without resume).
class JSONStore final : public ResumeStore {
 public:
  explicit JSONStore(std::string path) : path(std::move(path)) {}
  ResumeEntry Load(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                   const std::vector<std::string>& blocks) override;
  void Save(const std::string& localPath, const std::string& remotePath, std::int64_t size,
            const std::vector<std::string>& blocks, const std::string& uploadID, const std::set<int>& done) override;
  void Clear(const std::string& localPath, const std::string& remotePath, std::int64_t size,
             const std::vector<std::string>& blocks) override;
  const std::string& filePath() const { return path; }

 private:
  std::mutex mu;
  std::string path;
};

inline std::shared_ptr<JSONStore> NewJSONStore(std::string path) { return std::make_shared<JSONStore>(std::move(path)); }

// Indexes marked done, ascending.
std::vector<int> doneIndexes(const std::set<int>& done);

}  // namespace ravik::baidupan
