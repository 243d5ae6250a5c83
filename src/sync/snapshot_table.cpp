/*
 * Implements the hex conversion of digests and a sorted table whose entries point by offset and
 * length into one shared text buffer. Lookups go through a binary search over the entries.
 * Insertions append the key's text to the buffer and place an entry in sorted position, so text
 * order and entry order may differ. Erasing drops only the entry and counts its text as dead, and
 * compaction later rewrites the buffer. The builder fills a table of its own, sets late keys aside
 * and merges them in when finished.
 */
#include "sync/snapshot_table.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace ravik::sync {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Sha256Sum -----------------------------------------------------------------

Sha256Sum::Sha256Sum(std::string_view hex) {
  // The length check also keeps the index 2 * i + 1 below within the text.
  if (hex.size() != 64) return;
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    // The first digit is the high half: "af" gives 10 << 4 | 15 = 175.
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Stored only once all 64 digits have passed, so a bad digit near the end leaves no partial
  // digest.
  bytes_ = b;
}

bool Sha256Sum::empty() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

void Sha256Sum::appendHex(std::string& out) const {
  // None adds no text, so a digest written out and read back stays none.
  if (empty()) return;
  char buf[64];
  for (std::size_t i = 0; i < 32; ++i) {
    buf[2 * i] = kHexDigits[bytes_[i] >> 4];
    buf[2 * i + 1] = kHexDigits[bytes_[i] & 15];
  }
  out.append(buf, sizeof buf);
}

std::string Sha256Sum::hex() const {
  std::string s;
  appendHex(s);
  return s;
}

std::ostream& operator<<(std::ostream& os, const Sha256Sum& s) { return os << '"' << s.hex() << '"'; }

// ---- SnapshotTable -------------------------------------------------------------

std::size_t SnapshotTable::lowerBound(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [this](const Entry& e, std::string_view k) { return keyAt(e) < k; });
  return static_cast<std::size_t>(it - entries_.begin());
}

SnapshotTable::const_iterator SnapshotTable::find(std::string_view key) const {
  std::size_t i = lowerBound(key);
  if (i < entries_.size() && keyAt(i) == key) return {this, i};
  return end();
}

const FileSnap* SnapshotTable::get(std::string_view key) const {
  auto it = find(key);
  return it == end() ? nullptr : &entries_[it.index()].snap;
}

FileSnap* SnapshotTable::get(std::string_view key) {
  // The cast is sound because this object is not const here. Callers can change the snap but not
  // the key, so the order holds.
  return const_cast<FileSnap*>(static_cast<const SnapshotTable*>(this)->get(key));
}

const FileSnap& SnapshotTable::at(std::string_view key) const {
  const FileSnap* s = get(key);
  if (!s) throw std::out_of_range("snapshot: no entry " + std::string(key));
  return *s;
}

const FileSnap* SnapshotTable::findNear(std::string_view key, std::size_t& cursor) const {
  std::size_t i = cursor;
  if (i >= entries_.size() || keyAt(i) != key) {
    i = lowerBound(key);
    if (i >= entries_.size() || keyAt(i) != key) return nullptr;
  }
  // Moved only on a hit; a miss leaves the cursor where it was for the next key.
  cursor = i + 1;
  return &entries_[i].snap;
}

SnapshotTable::Entry SnapshotTable::makeEntry(std::string_view key, const FileSnap& snap) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Offsets are 32 bits wide, so dead text is reclaimed before giving up. This rewrites the
  // offsets in entries_ only; an entry held elsewhere would go stale.
  if (keys_.size() + key.size() > kMax && deadKeyBytes_) compactKeys();
  if (keys_.size() + key.size() > kMax) throw std::length_error("snapshot: path text over 4 GiB");
  // The offset is the buffer's size before the append, which is where the new text will start.
  Entry e{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), snap};
  keys_.append(key);
  return e;
}

SnapshotTable::Entry& SnapshotTable::insertAt(std::size_t pos, std::string_view key, const FileSnap& snap) {
  Entry e = makeEntry(key, snap);
  return *entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), e);
}

void SnapshotTable::set(std::string_view key, const FileSnap& snap) { (*this)[key] = snap; }

FileSnap& SnapshotTable::operator[](std::string_view key) {
  // The scan adds keys almost in order: try the end first.
  if (entries_.empty() || keyAt(entries_.back()) < key) return insertAt(entries_.size(), key, {}).snap;
  std::size_t i = lowerBound(key);
  if (i < entries_.size() && keyAt(i) == key) return entries_[i].snap;
  return insertAt(i, key, {}).snap;
}

bool SnapshotTable::erase(std::string_view key) {
  std::size_t i = lowerBound(key);
  if (i >= entries_.size() || keyAt(i) != key) return false;
  // The length has to be read before the entry is gone.
  deadKeyBytes_ += entries_[i].keyLen;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  maybeCompactKeys();
  return true;
}

void SnapshotTable::clear() {
  entries_.clear();
  keys_.clear();
  deadKeyBytes_ = 0;
}

void SnapshotTable::reserve(std::size_t entries, std::size_t keyBytes) {
  entries_.reserve(entries);
  keys_.reserve(keyBytes);
}

// With 800 in use the slack is 800 / 8 + 64 = 164, so a capacity of 964 stays and 965 is shrunk.
// Compaction runs first because it changes how much of the key buffer is in use.
void SnapshotTable::shrinkToFit() {
  // A little slack is not worth copying the table for.
  auto roomy = [](std::size_t cap, std::size_t used) { return cap - used > used / 8 + 64; };
  if (deadKeyBytes_) compactKeys();
  if (roomy(entries_.capacity(), entries_.size())) entries_.shrink_to_fit();
  if (roomy(keys_.capacity(), keys_.size())) keys_.shrink_to_fit();
}

void SnapshotTable::maybeCompactKeys() {
  // Erased keys leave their text behind; rewrite once it is half the buffer.
  if (deadKeyBytes_ != 0 && deadKeyBytes_ * 2 >= keys_.size()) compactKeys();
}

void SnapshotTable::compactKeys() {
  std::string packed;
  packed.reserve(keys_.size() - std::min(deadKeyBytes_, keys_.size()));
  for (auto& e : entries_) {
    // Reads the old buffer through the old offset, so it must come before keyOff is changed.
    std::string_view k = keyAt(e);
    e.keyOff = static_cast<std::uint32_t>(packed.size());
    packed.append(k);
  }
  keys_ = std::move(packed);
  deadKeyBytes_ = 0;
}

// Compares key text rather than offsets, so tables with different buffer layouts or dead text can
// still be equal.
bool SnapshotTable::operator==(const SnapshotTable& o) const {
  if (entries_.size() != o.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (keyAt(i) != o.keyAt(i) || !(entries_[i].snap == o.entries_[i].snap)) return false;
  return true;
}

// ---- SnapshotBuilder -----------------------------------------------------------

void SnapshotBuilder::add(std::string_view key, const FileSnap& snap) {
  auto& entries = t_.entries_;
  if (entries.empty() || t_.keyAt(entries.back()) < key) {
    t_.insertAt(entries.size(), key, snap);
    return;
  }
  // Also takes a repeat of the last key, since the test above is strict. The text goes into the
  // table's buffer at once; only the entry waits.
  late_.push_back(t_.makeEntry(key, snap));
}

SnapshotTable SnapshotBuilder::finish() {
  if (!late_.empty()) {
    using Entry = SnapshotTable::Entry;
    auto less = [this](const Entry& a, const Entry& b) { return t_.keyAt(a) < t_.keyAt(b); };
    std::stable_sort(late_.begin(), late_.end(), less);
    std::vector<Entry> merged;
    merged.reserve(t_.entries_.size() + late_.size());
    // Stable: of equal keys, the in-order one comes first and the late ones
    // follow in the order they were added.
    std::merge(t_.entries_.begin(), t_.entries_.end(), late_.begin(), late_.end(), std::back_inserter(merged), less);
    // Squeezes equal keys in place, the later value winning. Adding b=1, a=2, b=3 merges to a=2,
    // b=1, b=3; b=3 then overwrites b=1, w ends at 2 and one byte of key text is counted as dead.
    std::size_t w = 0;
    for (std::size_t r = 0; r < merged.size(); ++r) {
      if (w > 0 && t_.keyAt(merged[w - 1]) == t_.keyAt(merged[r])) {
        t_.deadKeyBytes_ += merged[w - 1].keyLen;
        merged[w - 1] = merged[r];
      } else {
        merged[w++] = merged[r];
      }
    }
    merged.resize(w);
    t_.entries_ = std::move(merged);
    late_.clear();
    late_.shrink_to_fit();
  }
  SnapshotTable out = std::move(t_);
  // A move copies the plain dead-byte counter without resetting it, so a fresh table is assigned
  // to make the builder reusable.
  t_ = SnapshotTable();
  return out;
}

}  // namespace ravik::sync
