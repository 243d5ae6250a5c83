#pragma once
// What was last synced of each file of a session: relative path -> size,
// modification time and SHA-256.
//
// A session over a large folder keeps hundreds of thousands of entries for as
// long as the daemon runs, so the table is compact: one array of fixed-size
// entries sorted by path, every path packed into one shared buffer, digests
// kept as their 32 raw bytes. An entry costs its path plus 56 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravik::sync {

// A SHA-256 digest, or none (all bytes zero).
class Sha256Sum {
 public:
  Sha256Sum() = default;
  // From 64 hex digits of either case; anything else gives none, so a
  // damaged value only means the file is hashed again.
  Sha256Sum(std::string_view hex);  // NOLINT: converts like the text it stands for
  Sha256Sum(const std::string& hex) : Sha256Sum(std::string_view(hex)) {}
  Sha256Sum(const char* hex) : Sha256Sum(std::string_view(hex)) {}

  bool empty() const;
  void clear() { bytes_.fill(0); }
  // Lower-case hex; empty for none.
  std::string hex() const;
  void appendHex(std::string& out) const;

  friend bool operator==(const Sha256Sum&, const Sha256Sum&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sha256Sum& s);

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

struct FileSnap {
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // milliseconds since the Unix epoch
  Sha256Sum Hash;          // none when unknown
  bool operator==(const FileSnap&) const = default;
};

class SnapshotBuilder;

// Relative path -> FileSnap, iterated in byte order of the paths.
class SnapshotTable {
  struct Entry {
    std::uint32_t keyOff;
    std::uint32_t keyLen;
    FileSnap snap;
  };

 public:
  using value_type = std::pair<std::string_view, const FileSnap&>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SnapshotTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    value_type operator*() const { return {t_->keyAt(i_), t_->entries_[i_].snap}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto c = *this;
      ++i_;
      return c;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    std::size_t index() const { return i_; }

   private:
    friend class SnapshotTable;
    const_iterator(const SnapshotTable* t, std::size_t i) : t_(t), i_(i) {}
    const SnapshotTable* t_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

  const_iterator find(std::string_view key) const;
  const FileSnap* get(std::string_view key) const;
  FileSnap* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is absent.
  const FileSnap& at(std::string_view key) const;

  // Finds a key, trying the entry at cursor first; cursor then points past
  // the entry found. Cheap for keys asked in (nearly) table order.
  const FileSnap* findNear(std::string_view key, std::size_t& cursor) const;

  // Inserts or replaces; cheapest when keys come in increasing order.
  void set(std::string_view key, const FileSnap& snap);
  // The entry of key, inserted empty when absent. The reference lasts until
  // the next change of the table.
  FileSnap& operator[](std::string_view key);
  bool erase(std::string_view key);
  template <class Pred>  // Pred(std::string_view key, const FileSnap&)
  std::size_t eraseIf(Pred pred) {
    std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) {
      if (!pred(keyAt(e), e.snap)) return false;
      deadKeyBytes_ += e.keyLen;
      return true;
    });
    std::size_t gone = before - entries_.size();
    if (gone) maybeCompactKeys();
    return gone;
  }
  void clear();

  void reserve(std::size_t entries, std::size_t keyBytes);
  // Gives back spare capacity beyond a little slack.
  void shrinkToFit();
  // Bytes of path text in use (for sizing a table built like this one).
  std::size_t keyBytes() const { return keys_.size() - deadKeyBytes_; }

  bool operator==(const SnapshotTable& o) const;

 private:
  friend class SnapshotBuilder;
  std::string_view keyAt(const Entry& e) const { return {keys_.data() + e.keyOff, e.keyLen}; }
  std::string_view keyAt(std::size_t i) const { return keyAt(entries_[i]); }
  // First index whose key is not less than key.
  std::size_t lowerBound(std::string_view key) const;
  // Appends the key's text and gives the entry that refers to it. Only
  // compacts when the text would not fit otherwise, which never happens
  // while a builder holds entries of its own (nothing is erased then).
  Entry makeEntry(std::string_view key, const FileSnap& snap);
  Entry& insertAt(std::size_t pos, std::string_view key, const FileSnap& snap);
  void maybeCompactKeys();
  void compactKeys();

  std::vector<Entry> entries_;
  std::string keys_;
  std::size_t deadKeyBytes_ = 0;  // text of erased or replaced keys still in keys_
};

// Builds a table from keys added in any order at the cost of one sort of
// the keys that came late: a folder walk meets "a/x" before "a.txt", which
// sorts first, and inserting each such key in place would move everything
// after it.
class SnapshotBuilder {
 public:
  void reserve(std::size_t entries, std::size_t keyBytes) { t_.reserve(entries, keyBytes); }
  // A key added twice keeps its last value.
  void add(std::string_view key, const FileSnap& snap);
  // The table; the builder is empty afterwards.
  SnapshotTable finish();

 private:
  SnapshotTable t_;
  std::vector<SnapshotTable::Entry> late_;  // not greater than the last key at the time; text in t_
};

}  // namespace ravik::sync
