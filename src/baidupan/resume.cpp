/*
 * Keeps upload progress in a JSON file, with a record found by local path, remote path, size and
 * block list. Load, Save and Clear each read the whole file again, and the latter two write the
 * changed list back. Nothing is cached between calls; mu covers the whole read-change-write, so
 * threads sharing one store do not lose each other's updates.
 */
#include "baidupan/resume.hpp"

#include "common/files.hpp"
#include "common/json.hpp"

namespace ravik::baidupan {

namespace {

struct Record {
  std::string localPath, remotePath;
  std::int64_t size = 0;
  std::vector<std::string> blocks;
  std::string uploadID;
  std::vector<int> done;
};

// The block list is what catches a file edited in place without a change of size: its MD5s then
// differ and the old progress no longer applies.
bool sameResume(const Record& r, const std::string& local, const std::string& remote, std::int64_t size,
                const std::vector<std::string>& blocks) {
  return r.localPath == local && r.remotePath == remote && r.size == size && r.blocks == blocks;
}

std::vector<Record> readRecords(const std::string& path) {
  std::vector<Record> out;
  auto text = readFile(path);
  if (!text || text->empty()) return out;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("records");
  if (it == doc->end() || !it->is_array()) return out;
  // A missing field takes its default and an entry that is not an object is skipped, but a field
  // of the wrong type throws and so drops the whole list.
  try {
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      Record r;
      r.localPath = v.value("localPath", "");
      r.remotePath = v.value("remotePath", "");
      r.size = v.value("size", std::int64_t{0});
      if (auto b = v.find("blocks"); b != v.end() && b->is_array())
        for (const auto& x : *b) r.blocks.push_back(x.get<std::string>());
      r.uploadID = v.value("uploadId", "");
      if (auto d = v.find("done"); d != v.end() && d->is_array())
        for (const auto& x : *d) r.done.push_back(x.get<int>());
      out.push_back(std::move(r));
    }
  } catch (const std::exception&) {
    return {};  // a file that does not decode holds no records
  }
  return out;
}

void writeRecords(const std::string& path, const std::vector<Record>& recs) {
  auto slash = path.find_last_of('/');
  // A bare file name, or a file directly under the root, has no directory to make.
  if (slash != std::string::npos && slash > 0) {
    if (!makeDirs(path.substr(0, slash), 0755)) return;
  }
  ordered_json list = ordered_json::array();
  for (const auto& r : recs) {
    ordered_json o;
    o["localPath"] = r.localPath;
    o["remotePath"] = r.remotePath;
    o["size"] = r.size;
    o["blocks"] = r.blocks;
    o["uploadId"] = r.uploadID;
    o["done"] = r.done;
    list.push_back(std::move(o));
  }
  ordered_json doc;
  doc["records"] = std::move(list);
  (void)writeFileAtomic(path, encodeJSONIndented(doc), 0600);
}

}  // namespace

std::vector<int> doneIndexes(const std::set<int>& done) { return {done.begin(), done.end()}; }

// No match gives an empty entry. The upload ID is not part of the match, so the caller must
// compare it before relying on done.
ResumeEntry JSONStore::Load(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                            const std::vector<std::string>& blocks) {
  std::lock_guard g(mu);
  for (const auto& r : readRecords(path))
    if (sameResume(r, localPath, remotePath, size, blocks))
      return {r.uploadID, std::set<int>(r.done.begin(), r.done.end())};
  return {};
}

void JSONStore::Save(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                     const std::vector<std::string>& blocks, const std::string& uploadID,
                     const std::set<int>& done) {
  std::lock_guard g(mu);
  auto recs = readRecords(path);
  Record rec{localPath, remotePath, size, blocks, uploadID, doneIndexes(done)};
  bool replaced = false;
  // A new upload ID for the same file and blocks overwrites the old record here rather than adding
  // a second one, which Load might never reach.
  for (auto& r : recs)
    if (sameResume(r, localPath, remotePath, size, blocks)) {
      r = rec;
      replaced = true;
      break;
    }
  if (!replaced) recs.push_back(std::move(rec));
  writeRecords(path, recs);
}

void JSONStore::Clear(const std::string& localPath, const std::string& remotePath, std::int64_t size,
                      const std::vector<std::string>& blocks) {
  std::lock_guard g(mu);
  auto recs = readRecords(path);
  std::erase_if(recs, [&](const Record& r) { return sameResume(r, localPath, remotePath, size, blocks); });
  writeRecords(path, recs);
}

}  // namespace ravik::baidupan
