#include "netdisk/dir_cache.hpp"

#include "common/json.hpp"

namespace ravik::netdisk {

std::shared_ptr<const Listing> makeListing(std::vector<baidupan::RemoteFile> list) {
  auto l = std::make_shared<Listing>();
  ordered_json arr = ordered_json::array();
  for (const auto& f : list) arr.push_back(f.toJson());
  l->entriesJSON = encodeJSON(arr);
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
