#include "netdisk/dir_cache.hpp"

#include <charconv>

#include "common/json.hpp"
#include "common/strings.hpp"

namespace ravik::netdisk {

namespace {

// Appends s as a JSON string exactly as encodeJSON writes it: UTF-8 kept,
// control characters escaped, and '<', '>', '&' as \u escapes.
void appendString(std::string& out, std::string_view s) {
  if (!validUTF8(s)) {
    out += encodeJSON(json(std::string(s)));  // the replacement rules of the encoder
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not copied yet
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default:
        if (c >= 0x20) continue;
        buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 15],
        buf[6] = 0;
        esc = buf;
    }
    out.append(s.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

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
    appendString(out, f.Name);
    out += ",\"path\":";
    appendString(out, f.Path);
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
