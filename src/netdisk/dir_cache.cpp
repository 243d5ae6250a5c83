#include "netdisk/dir_cache.hpp"

#include "common/json.hpp"
#include "common/json_escape.hpp"

namespace ravik::netdisk {

// The entries are written directly rather than through a JSON document: a
// folder of many thousand entries is encoded once per listing, and building
// one object per entry cost more than the platform's reply did. The text is
// the same as encodeJSON of the array of RemoteFile::toJson.
std::string encodeEntries(const std::vector<baidupan::RemoteFile>& list) {
  std::string out;
  std::size_t guess = 2;
  for (const auto& f : list) guess += 80 + f.Name.size() + f.Path.size();
  out.reserve(guess);
  out += '[';
  for (const auto& f : list) {
    if (out.size() > 1) out += ',';
    out += "{\"fsId\":\"";
    appendInt(out, f.FsID);
    out += "\",\"name\":";
    appendJSONString(out, f.Name);
    out += ",\"path\":";
    appendJSONString(out, f.Path);
    out += f.Dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
    appendInt(out, f.Size);
    out += ",\"mtime\":";
    appendInt(out, f.MTime);
    out += '}';
  }
  out += ']';
  return out;
}

std::shared_ptr<const Listing> makeListing(std::vector<baidupan::RemoteFile> list) {
  auto l = std::make_shared<Listing>();
  l->entriesJSON = encodeEntries(list);
  l->entries = std::move(list);
  return l;
}

DirCache::DirCache(std::shared_ptr<baidupan::Clock> clock, std::chrono::seconds ttl)
    : clock_(clock ? std::move(clock) : baidupan::systemClock()), ttl_(ttl) {}

std::shared_ptr<const Listing> DirCache::get(const std::string& path) const {
  auto now = clock_->now();
  std::lock_guard g(mu);
  auto it = entries_.find(path);
  if (it == entries_.end() || now > it->second.expires) return nullptr;
  return it->second.listing;
}

std::shared_ptr<const Listing> DirCache::set(const std::string& path, std::vector<baidupan::RemoteFile> list) {
  auto listing = makeListing(std::move(list));  // encoded outside the lock
  auto expires = clock_->now() + ttl_;
  std::lock_guard g(mu);
  entries_[path] = Entry{listing, expires};
  return listing;
}

void DirCache::invalidate(const std::string& path) {
  std::lock_guard g(mu);
  entries_.erase(path);
}

void DirCache::invalidateAll() {
  std::map<std::string, Entry> old;
  {
    std::lock_guard g(mu);
    old.swap(entries_);
  }
}

std::size_t DirCache::size() const {
  std::lock_guard g(mu);
  return entries_.size();
}

}  // namespace ravik::netdisk
