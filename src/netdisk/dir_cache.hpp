#pragma once
// Short-lived cache of Netdisk folder listings, keyed by the exact path text
// ("/a" and "/a/" are different keys). Entries expire `ttl` after they were
// stored; mutations drop the folders they touch. Memory only.
//
// Each entry also keeps its list already encoded as JSON, so a repeated
// listing costs one copy of a string rather than one encoding per request.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baidupan/client.hpp"
#include "baidupan/ratelimit.hpp"

namespace ravik::netdisk {

struct Listing {
  std::vector<baidupan::RemoteFile> entries;
  std::string entriesJSON;  // the entries as a JSON array, reply-escaped
};

class DirCache {
 public:
  explicit DirCache(std::shared_ptr<baidupan::Clock> clock = baidupan::systemClock(),
                    std::chrono::seconds ttl = std::chrono::seconds(20));

  // The listing stored for path when it has not expired yet, else null.
  std::shared_ptr<const Listing> get(const std::string& path) const;
  // Stores the list under path for ttl, replacing any entry; returns it.
  std::shared_ptr<const Listing> set(const std::string& path, std::vector<baidupan::RemoteFile> list);
  void invalidate(const std::string& path);
  void invalidateAll();
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const Listing> listing;
    baidupan::Clock::time_point expires;
  };
  std::shared_ptr<baidupan::Clock> clock_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu;
  std::map<std::string, Entry> entries_;
};

std::shared_ptr<const Listing> makeListing(std::vector<baidupan::RemoteFile> list);
// The entries as the reply's JSON array (the text encodeJSON gives).
std::string encodeEntries(const std::vector<baidupan::RemoteFile>& list);

}  // namespace ravik::netdisk
