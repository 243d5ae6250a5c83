/*
 * Encodes and decodes the session file and keeps the live records in memory. Opening a store
 * parses the text with a callback that diverts the snapshot entries into compact tables, joins
 * those tables with the decoded fields and turns the stored tokens back into plain ones. A change
 * goes the other way: the list is altered under mu_, then the whole file is encoded in pieces of
 * about 1 MiB and handed to an atomic writer. SaveLater only marks a change as waiting and leaves
 * the write to a delayed task, to the next write or to Flush. Methods ending in Locked, and the
 * two helpers they rely on, expect mu_ to be held.
 */
#include "sync/store.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/json_escape.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "platform/credential.hpp"

namespace ravik::sync {
namespace {

// Stands for a default SystemTime in both directions: formatRecordTime writes it, and readTime
// turns it back before the general time parser sees it.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// ---- writing -------------------------------------------------------------
// "sessions.json" can hold hundreds of thousands of snapshot entries, so it
// is written straight into one buffer instead of through a JSON tree. The
// output is byte for byte what the JSON library prints with a two-blank
// indentation (see the store tests).

bool needsEscape(std::string_view s) {
  // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers; with a
  // signed char they would be negative and pass as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
  return false;
}

// The body of a JSON string (without the quotes).
void appendEscapedBody(std::string& out, std::string_view raw) {
  // Plain ASCII text without quotes, backslashes or control characters, such as most paths, is
  // appended in one go.
  if (!needsEscape(raw)) {
    out += raw;
    return;
  }
  // Non-ASCII text is cleaned first, so the loop below works on the cleaned copy and passes its
  // multi-byte sequences through byte by byte.
  std::string clean = sanitizeUTF8(raw);
  for (char ch : clean) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

void appendEscaped(std::string& out, std::string_view raw) {
  out += '"';
  appendEscapedBody(out, raw);
  out += '"';
}

// Writes the members of one object, one per line, at a fixed depth.
class ObjectWriter {
 public:
  // Opens the brace at once. The caller must call end() itself, because no destructor closes the
  // object.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }
  void key(std::string_view k) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    // Members stand one level deeper than the object: at depth 2 a key gets 6 blanks and the
    // closing brace 4.
    out_.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
    appendEscaped(out_, k);
    out_ += ": ";
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    appendEscaped(out_, v);
  }
  void num(std::string_view k, std::int64_t v) {
    key(k);
    appendInt(out_, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void end() {
    // An object without members stays "{}" on one line.
    if (!first_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    out_ += '}';
  }
  int depth() const { return depth_; }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

void appendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Called with the buffer whenever it grows past kSpillBytes between two
// snapshot entries; it takes the bytes out (and clears the buffer).
using Spill = std::function<void(std::string&)>;
constexpr std::size_t kSpillBytes = 1 << 20;

// One overload per field type of the table. The separate int overload is needed: with just the
// int64 and bool ones, an int argument would be ambiguous.
bool isEmptyValue(const std::string& v) { return v.empty(); }
bool isEmptyValue(const std::vector<std::string>& v) { return v.empty(); }
bool isEmptyValue(std::int64_t v) { return v == 0; }
bool isEmptyValue(int v) { return v == 0; }
bool isEmptyValue(bool v) { return !v; }
bool isEmptyValue(SystemTime v) { return v == SystemTime{}; }
bool isEmptyValue(const std::optional<SystemTime>& v) { return !v; }

// The token comes in as a separate argument because d.JWT holds the plain text, which must not
// reach the file. With a null spill the whole text stays in out; otherwise out may have been
// emptied several times by the time this returns.
void appendRecord(std::string& out, const SessionData& d, const std::string& jwt, int depth,
                  const Spill* spill = nullptr) {
  ObjectWriter w(out, depth);
  auto member = [&](std::string_view key, const auto& v, bool omitEmpty) {
    using V = std::decay_t<decltype(v)>;
    // Handled before the general cases so that the value passed by the visitor, the plain token,
    // is ignored.
    if (key == "jwt") {
      if (!jwt.empty()) w.str(key, jwt);  // the stored (protected) form
      return;
    }
    if (omitEmpty && isEmptyValue(v)) return;
    if constexpr (std::is_same_v<V, std::string>) {
      w.str(key, v);
    } else if constexpr (std::is_same_v<V, bool>) {
      w.boolean(key, v);
    } else if constexpr (std::is_same_v<V, SystemTime>) {
      w.str(key, formatRecordTime(v));
    } else if constexpr (std::is_same_v<V, std::optional<SystemTime>>) {
      // The dereference relies on the check above: the one optional field, "lastSyncAt", is
      // visited with omitEmpty set, so a missing time has already returned.
      w.str(key, formatRecordTime(*v));
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      w.key(key);
      out += "[\n";
      // An empty list never gets here, since "excludePaths" is left out when empty; the brackets
      // therefore enclose at least one line.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ",\n";
        appendIndent(out, depth + 2);
        appendEscaped(out, v[i]);
      }
      out += '\n';
      appendIndent(out, depth + 1);
      out += ']';
    } else {
      w.num(key, v);
    }
  };
  visitSessionFields(d, member);
  if (!d.Snapshot.empty()) {
    w.key("snapshot");
    // The bulk of the file: one small object per synced file, written from
    // fixed pieces.
    const std::string keyIndent(static_cast<std::size_t>(depth + 2) * 2, ' ');
    const std::string fieldIndent(static_cast<std::size_t>(depth + 3) * 2, ' ');
    // The quotes around the path belong to beforeKey and beforeSize, which is why the loop appends
    // just the escaped body between them. At depth 2 the paths are indented by 8 blanks and their
    // fields by 10.
    const std::string beforeKey = "\n" + keyIndent + '"';
    const std::string beforeSize = "\": {\n" + fieldIndent + "\"size\": ";
    const std::string beforeMTime = ",\n" + fieldIndent + "\"mtime\": ";
    const std::string beforeHash = ",\n" + fieldIndent + "\"hash\": \"";
    const std::string entryEnd = "\n" + keyIndent + '}';
    out += '{';
    bool first = true;
    for (const auto& [rel, fs] : d.Snapshot) {
      if (!first) out += ',';
      first = false;
      out += beforeKey;
      appendEscapedBody(out, rel);
      out += beforeSize;
      appendInt(out, fs.Size);
      out += beforeMTime;
      appendInt(out, fs.MTime);
      // An entry that was never hashed has no "hash" member and reads back with an empty sum.
      if (!fs.Hash.empty()) {
        out += beforeHash;
        fs.Hash.appendHex(out);
        out += '"';
      }
      out += entryEnd;
      // Checked after a complete entry, so the buffer can pass the limit by one entry. Emptying it
      // here does no harm to w, which holds a reference to the buffer and no position in it.
      if (spill && out.size() >= kSpillBytes) (*spill)(out);
    }
    out += '\n';
    appendIndent(out, depth + 1);
    out += '}';
  }
  w.end();
}

// ---- reading -------------------------------------------------------------

Error typeError(std::string_view where, const json& v, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", jsonTypeName(v), where, want));
}

// Accepts a number written with a fraction or exponent if its value is whole: 3.0 gives 3, while
// 3.5 is a type error.
Result<std::int64_t> readInt(const json& v, std::string_view where) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double f = v.get<double>();
    if (f == static_cast<double>(static_cast<std::int64_t>(f))) return static_cast<std::int64_t>(f);
  }
  return fail(typeError(where, v, "int64"));
}

Result<SystemTime> readTime(const json& v, std::string_view where) {
  if (!v.is_string()) return fail(typeError(where, v, "time"));
  auto s = v.get<std::string>();
  if (s == kZeroTimeText) return SystemTime{};
  auto t = parseRFC3339(s);
  if (!t) return fail(Error(fmt::format("parsing time {} as RFC 3339: invalid time", quote(s))));
  return *t;
}

// Evaluates the expression once and, on failure, returns its error from the enclosing function.
// The cast narrows to the target's type, and the do-while form makes it one statement, so it can
// stand between "if" and "else" in decodeFileSnap.
#define TRY_ASSIGN(dst, expr)            \
  do {                                   \
    auto r_ = (expr);                    \
    if (!r_) return fail(r_.error());    \
    dst = static_cast<decltype(dst)>(*r_); \
  } while (0)

Result<std::string> readString(const json& v, std::string_view where) {
  if (!v.is_string()) return fail(typeError(where, v, "string"));
  return v.get<std::string>();
}

Result<bool> readBool(const json& v, std::string_view where) {
  if (!v.is_boolean()) return fail(typeError(where, v, "bool"));
  return v.get<bool>();
}

// Null, for the entry or for one of its fields, leaves the defaults in place. Field names match
// without regard to case, and unknown ones are ignored.
Result<FileSnap> decodeFileSnap(const json& e) {
  FileSnap fs;
  if (e.is_null()) return fs;
  if (!e.is_object()) return fail(typeError("FileSnap", e, "FileSnap"));
  for (auto f = e.begin(); f != e.end(); ++f) {
    if (f.value().is_null()) continue;
    std::string fk = toLowerASCII(f.key());
    std::string fw = "FileSnap." + f.key();
    if (fk == "size") TRY_ASSIGN(fs.Size, readInt(f.value(), fw));
    else if (fk == "mtime") TRY_ASSIGN(fs.MTime, readInt(f.value(), fw));
    else if (fk == "hash") {
      std::string h;
      TRY_ASSIGN(h, readString(f.value(), fw));
      fs.Hash = Sha256Sum(h);
    }
  }
  return fs;
}

// A JSON tree of a large snapshot costs several times its compact table, so
// the parse hands every snapshot entry to this collector and keeps only its
// key in the tree: sessions[i].<snapshot key>.<entry> goes to
// tables[sessions key][i][snapshot key]. A key that appears twice keeps only
// its last value, as in the tree.
struct CollectedSnapshot {
  SnapshotTable table;
  std::optional<Error> err;  // the first entry that could not be decoded
};
using CollectedRecord = std::map<std::string, CollectedSnapshot>;

class SnapshotCollector {
 public:
  // Keyed by the root key exactly as spelled in the text, because decodeStoreFile looks the lists
  // up with the spelling found in the tree.
  std::map<std::string, std::vector<CollectedRecord>> tables;

  // The parser's callback; false drops the value from the tree.
  bool operator()(int depth, json::parse_event_t ev, json& parsed) {
    using E = json::parse_event_t;
    // The depths follow the nesting: 1 for the root's keys and the bounds of their values, 2 for
    // the elements of the list, 3 for a record's fields and 4 for the paths in its snapshot.
    if (depth == 1) {
      if (ev == E::key) {
        rootKey_ = parsed.get<std::string>();
      } else if (ev == E::array_start && toLowerASCII(rootKey_) == "sessions") {
        list_ = &tables[rootKey_];
        // When the key appears twice, the second list replaces the first, just as the later value
        // wins in the tree.
        list_->clear();
      } else if (ev == E::array_end) {
        list_ = nullptr;
      }
      return true;
    }
    if (!list_) return true;
    // Even a null or scalar element gets its own slot; otherwise the index into this list would no
    // longer match the index into the parsed array.
    if (depth == 2 && (ev == E::object_start || ev == E::array_start || ev == E::value)) {
      list_->emplace_back();
      recordKey_.clear();
      current_ = nullptr;
      return true;
    }
    if (depth == 3) {
      if (ev == E::key) {
        recordKey_ = parsed.get<std::string>();
      } else if (ev == E::object_start && toLowerASCII(recordKey_) == "snapshot") {
        // Starts with a fresh table, so a repeated key drops what the earlier one collected. The
        // pointer stays valid because the list grows only at depth 2, where current_ is reset.
        current_ = &(list_->back()[recordKey_] = CollectedSnapshot{});
      } else if (ev == E::object_end) {
        // After the snapshot has closed, values at depth 4 belong to other fields, such as the
        // elements of "excludePaths", and must stay in the tree.
        current_ = nullptr;
      }
      return true;
    }
    if (depth != 4 || !current_) return true;
    if (ev == E::key) {
      entryKey_ = parsed.get<std::string>();
      return true;
    }
    // The start of an entry is let through so that the parser builds its few fields; the entry is
    // decoded when its object ends. A bare value, such as null, arrives complete in one event.
    if (ev != E::object_end && ev != E::array_end && ev != E::value) return true;
    auto fs = decodeFileSnap(parsed);
    if (!fs) {
      // The parse runs on after a bad entry. The error is kept here and reported by decodeRecord,
      // which is in a position to return it.
      if (!current_->err) current_->err = fs.error();
      return false;
    }
    current_->table.set(entryKey_, *fs);
    return false;
  }

 private:
  std::string rootKey_, recordKey_, entryKey_;
  std::vector<CollectedRecord>* list_ = nullptr;
  CollectedSnapshot* current_ = nullptr;
};

// Shared tail of the readInto overloads: on failure the target keeps its value, on success the
// result is cast to the field's type, for instance int64 to int.
template <class T, class R>
Status assignFrom(Result<R> r, T& out) {
  if (!r) return fail(r.error());
  out = static_cast<T>(*r);
  return {};
}
Status readInto(const json& v, std::string_view where, std::string& out) { return assignFrom(readString(v, where), out); }
Status readInto(const json& v, std::string_view where, std::int64_t& out) { return assignFrom(readInt(v, where), out); }
Status readInto(const json& v, std::string_view where, int& out) { return assignFrom(readInt(v, where), out); }
Status readInto(const json& v, std::string_view where, bool& out) { return assignFrom(readBool(v, where), out); }
Status readInto(const json& v, std::string_view where, SystemTime& out) { return assignFrom(readTime(v, where), out); }
// Null never arrives here from decodeRecord, so an absent or null time leaves the optional unset.
Status readInto(const json& v, std::string_view where, std::optional<SystemTime>& out) {
  SystemTime t;
  if (auto st = readInto(v, where, t); !st) return st;
  out = t;
  return {};
}
Status readInto(const json& v, std::string_view where, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(typeError(where, v, "[]string"));
  out.clear();
  for (const auto& e : v) {
    std::string s;
    // A null element becomes an empty string instead of being dropped, so the list keeps its
    // length.
    if (!e.is_null()) TRY_ASSIGN(s, readString(e, where));
    out.push_back(std::move(s));
  }
  return {};
}

// Merges what the tree still holds with the tables the collector took out. The collected tables
// are used up: each is moved or copied from, then erased. Null members keep the defaults of
// SessionData.
Result<SessionData> decodeRecord(const json& o, CollectedRecord* collected) {
  SessionData d;
  if (o.is_null()) return d;
  if (!o.is_object()) return fail(typeError("sessions", o, "SessionRecord"));
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string k = toLowerASCII(it.key());
    const json& v = it.value();
    if (v.is_null()) continue;
    std::string where = "SessionRecord." + it.key();
    // Keys match the table without regard to case; unknown keys are skipped.
    bool matched = false;
    Status st;
    visitSessionFields(static_cast<SessionFields&>(d), [&](std::string_view key, auto& member, bool) {
      // Comparing the lengths first avoids building a lower-case copy of each table key that
      // cannot match. Once one field has matched, the remaining visits do nothing.
      if (matched || k.size() != key.size() || k != toLowerASCII(key)) return;
      matched = true;
      st = readInto(v, where, member);
    });
    if (!st) return fail(st.error());
    if (matched) continue;
    if (k == "snapshot") {
      if (!v.is_object()) return fail(typeError(where, v, "map[string]FileSnap"));
      // The parse took the entries out already and left an empty value
      // under each key (see SnapshotCollector); any other is decoded here.
      for (auto s = v.begin(); s != v.end(); ++s) {
        if (s.value().is_discarded()) continue;
        auto fs = decodeFileSnap(s.value());
        if (!fs) return fail(fs.error());
        d.Snapshot.set(s.key(), *fs);
      }
      // Searched with the original spelling, which is how the collector filed it: a member written
      // "Snapshot" is found under "Snapshot", not under "snapshot".
      auto c = collected ? collected->find(it.key()) : CollectedRecord::iterator{};
      if (collected && c != collected->end()) {
        if (c->second.err) return fail(*c->second.err);
        // The usual case moves the table without copying it. Merging is for a record with two
        // spellings of the key; where both name the same path, the table visited later wins.
        if (d.Snapshot.empty())
          d.Snapshot = std::move(c->second.table);
        else
          for (const auto& [key, fs] : c->second.table) d.Snapshot.set(key, fs);
        collected->erase(c);
      }
    }
  }
  return d;
}

}  // namespace

std::string formatRecordTime(SystemTime t) {
  // A record that never had the time set carries the file format's zero time.
  if (t == SystemTime{}) return std::string(kZeroTimeText);
  return formatRFC3339Nano(t);
}

std::string encodeRecordText(const SessionData& d, const std::string& storedJWT) {
  std::string out;
  // A rough guess to avoid repeated growth, not a limit: 1000 entries reserve 201,024 bytes.
  out.reserve(1024 + d.Snapshot.size() * 200);
  appendRecord(out, d, storedJWT, 2);
  return out;
}

// The ordered JSON form of the table's fields.
template <class F>
void appendFieldsJson(ordered_json& o, const F& f) {
  // The static type of f decides which fields are visited: SessionFields includes "jwt" and
  // "lastFailedCount", SessionView does not.
  visitSessionFields(f, [&](std::string_view key, const auto& v, bool omitEmpty) {
    using V = std::decay_t<decltype(v)>;
    if (omitEmpty && isEmptyValue(v)) return;
    if constexpr (std::is_same_v<V, SystemTime>)
      o[std::string(key)] = formatRecordTime(v);
    else if constexpr (std::is_same_v<V, std::optional<SystemTime>>)
      o[std::string(key)] = formatRecordTime(*v);
    else
      o[std::string(key)] = v;
  });
}

ordered_json sessionRecordToJson(const SessionData& d) {
  ordered_json o;
  appendFieldsJson(o, static_cast<const SessionFields&>(d));
  // Written after the fields, in the same place as in appendRecord, so both forms have the same
  // key order.
  if (!d.Snapshot.empty()) {
    ordered_json snap = ordered_json::object();
    for (const auto& [rel, fs] : d.Snapshot) {
      ordered_json e;
      e["size"] = fs.Size;
      e["mtime"] = fs.MTime;
      if (!fs.Hash.empty()) e["hash"] = fs.Hash.hex();
      snap[std::string(rel)] = std::move(e);
    }
    o["snapshot"] = std::move(snap);
  }
  return o;
}

ordered_json SessionState::toJson() const {
  ordered_json o;
  // The cast to SessionView is what keeps the token out of the reply, since the visitor never
  // reaches a field it does not declare.
  appendFieldsJson(o, static_cast<const SessionView&>(*this));
  o["fileCount"] = FileCount;
  o["sourceFileCount"] = SourceFileCount;
  o["syncedBytes"] = SyncedBytes;
  o["failedFileCount"] = FailedFileCount;
  o["running"] = Running;
  return o;
}

Result<StoreFileData> decodeStoreFile(std::string_view text) {
  json root;
  SnapshotCollector snaps;
  try {
    // The parser takes its callback by value; without std::ref the entries would be collected in a
    // copy and snaps would stay empty.
    root = json::parse(text, std::ref(snaps));
  } catch (const json::exception& e) {
    std::string msg = e.what();
    // Drops the library's prefix: "[json.exception.parse_error.101] parse error at ..." becomes
    // "parse error at ...".
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      msg.erase(0, p + 2);
    return fail(Error(msg));
  }
  StoreFileData out;
  if (root.is_null()) return out;
  if (!root.is_object()) return fail(typeError("value", root, "storeFile"));
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string k = toLowerASCII(it.key());
    const json& v = it.value();
    if (v.is_null()) continue;
    if (k == "version") {
      TRY_ASSIGN(out.version, readInt(v, "storeFile.version"));
    } else if (k == "sessions") {
      if (!v.is_array()) return fail(typeError("storeFile.sessions", v, "[]SessionRecord"));
      out.sessions.clear();
      out.sessions.reserve(v.size());
      auto& collected = snaps.tables[it.key()];
      for (std::size_t i = 0; i < v.size(); ++i) {
        const json& r = v[i];
        auto d = decodeRecord(r, i < collected.size() ? &collected[i] : nullptr);
        if (!d) return fail(d.error());
        out.sessions.push_back(std::move(*d));
      }
    }
  }
  return out;
}

Result<std::shared_ptr<Store>> Store::open(const std::string& path) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Store> s(new Store(path));
  auto slash = path.find_last_of('/');
  // For "a/b/s.json" the folder "a/b" is created. A bare file name, or a file directly under "/",
  // has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(path.substr(0, slash), 0755); !st) return fail(st.error());
  }
  auto text = readFile(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::notFound) return s;
    return fail(text.error());
  }
  if (text->empty()) return s;
  auto data = decodeStoreFile(*text);
  if (!data) return fail(data.error());
  s->version_ = data->version;
  for (auto& d : data->sessions) {
    if (!d.JWT.empty()) {
      std::string stored = d.JWT;
      auto plain = platform::unprotect(stored);
      if (plain) {
        d.JWT = *plain;
        // Remembering the stored form lets the next write reuse it. A token that was stored
        // unprotected is not remembered, so the next write runs it through protectedJWT.
        if (platform::isProtected(stored)) s->protectedCache_[d.JWT] = stored;
      } else {
        // The key that protected it is gone; the web application sends a
        // fresh token with its next connection.
        logf("[session] 会话 {} 的凭据无法解密：{}", d.ID, plain.error().message());
        // The record is still loaded, just without a token; appendRecord leaves the member out
        // when it is empty.
        d.JWT.clear();
      }
    }
    s->sessions_.push_back(std::make_shared<SessionRecord>(std::move(d)));
  }
  return s;
}

// Copies the list of pointers, not the records, so the caller can walk it without mu_ but still
// needs a record's own lock for its guarded fields.
std::vector<RecordPtr> Store::All() const {
  std::lock_guard g(mu_);
  return sessions_;
}

RecordPtr Store::Get(const std::string& id) const {
  std::lock_guard g(mu_);
  for (const auto& r : sessions_)
    if (r->ID == id) return r;
  return nullptr;
}

// The list is changed before the write, so a failed write returns an error but leaves the new
// record in memory, marked as waiting.
Status Store::Upsert(const RecordPtr& rec) {
  std::lock_guard g(mu_);
  bool replaced = false;
  for (auto& r : sessions_) {
    if (r->ID == rec->ID) {
      r = rec;
      replaced = true;
      break;
    }
  }
  if (!replaced) sessions_.push_back(rec);
  return flushLocked();
}

void Store::SaveLater(const RecordPtr& rec) {
  std::lock_guard g(mu_);
  // Compares the pointer, not the ID: a record object that has since been replaced under the same
  // ID is ignored as well.
  if (std::find(sessions_.begin(), sessions_.end(), rec) == sessions_.end()) return;
  waiting_ = true;
  if (writerStarted_) return;
  // One task per delay: nothing waits while nothing is waiting to be written.
  writerStarted_ = tasks_.Spawn([this](const Context& ctx) { writeLater(ctx); });
  if (!writerStarted_) (void)flushLocked();  // shutting down: write at once
}

void Store::writeLater(const Context& ctx) {
  std::chrono::steady_clock::duration delay;
  {
    // The delay is read under the lock, but the sleep happens outside it, so other calls are not
    // held up for minutes.
    std::lock_guard g(mu_);
    delay = saveDelay_;
  }
  (void)ctx.sleepFor(delay);  // cut short by shut-down, which writes anyway
  std::lock_guard g(mu_);
  // Cleared before the write so that a later SaveLater starts a new task. If another write went
  // out during the sleep, waiting_ is already false and there is nothing left to do.
  writerStarted_ = false;
  if (!waiting_) return;
  if (auto st = flushLocked(); !st) logf("[session] 写入状态文件失败：{}", st.error().message());
}

Status Store::Flush() {
  std::lock_guard g(mu_);
  if (!waiting_) return {};
  return flushLocked();
}

void Store::setSaveDelay(std::chrono::steady_clock::duration d) {
  std::lock_guard g(mu_);
  saveDelay_ = d;
}

Store::~Store() {
  // The tasks are stopped first; the Flush after that covers a change that is still waiting, for
  // example because the task's own write failed.
  tasks_.Stop();
  (void)Flush();
}

Status Store::Delete(const std::string& id) {
  std::lock_guard g(mu_);
  std::erase_if(sessions_, [&](const RecordPtr& r) { return r->ID == id; });
  return flushLocked();
}

std::int64_t Store::version() const {
  std::lock_guard g(mu_);
  return version_;
}

Result<std::string> Store::encode() const {
  std::lock_guard g(mu_);
  return encodeLocked();
}

// The caller holds mu_, which also guards the cache this const method changes. An empty token
// stays empty and is never encrypted.
Result<std::string> Store::protectedJWT(const std::string& plain) const {
  if (plain.empty()) return std::string();
  if (auto it = protectedCache_.find(plain); it != protectedCache_.end()) return it->second;
  auto p = platform::protect(plain);
  if (!p) return fail(p.error());
  // Keeps replaced tokens from piling up: the insert that finds 65 entries empties the cache
  // first, and tokens still in use are computed again.
  if (protectedCache_.size() > 64) protectedCache_.clear();
  protectedCache_[plain] = *p;
  return *p;
}

Status Store::encodeTo(const Spill& out) const {
  // One buffer of about kSpillBytes at a time: a session with a large
  // snapshot is never held in memory a second time as text.
  std::string buf;
  // The extra 64 KiB leave room for the entry that crosses the limit, so the buffer seldom has to
  // grow.
  buf.reserve(kSpillBytes + (64 << 10));
  buf += "{\n  \"version\": ";
  appendInt(buf, version_);
  buf += ",\n  \"sessions\": ";
  if (sessions_.empty()) buf += "[]";
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const auto& r = sessions_[i];
    std::string jwt;
    {
      // The token is copied out under a short hold, so the record is not locked while the token is
      // being encrypted.
      std::lock_guard g(r->mapMu);
      jwt = r->JWT;
    }
    auto stored = protectedJWT(jwt);
    if (!stored) return fail(Error::wrap("protect jwt: ", stored.error()));
    buf += i == 0 ? "[\n    " : ",\n    ";
    // Held for the whole record, including the hand-over of full buffers, so its snapshot table
    // cannot change halfway through the loop.
    std::lock_guard g(r->mapMu);
    appendRecord(buf, *r, *stored, 2, &out);
  }
  if (!sessions_.empty()) buf += "\n  ]";
  buf += "\n}";
  // The last piece goes out whatever its size; a small file is passed on in this single call.
  out(buf);
  return {};
}

Result<std::string> Store::encodeLocked() const {
  std::string all;
  Spill collect = [&all](std::string& buf) {
    all += buf;
    buf.clear();
  };
  if (auto st = encodeTo(collect); !st) return fail(st.error());
  return all;
}

Status Store::flushLocked() {
  // Whatever SaveLater left waiting goes out with this write; after a failed
  // write it waits for the next one.
  AtomicFileWriter file(path_);
  Spill write = [&file](std::string& buf) {
    (void)file.write(buf);  // a failure sticks and commit reports it
    buf.clear();
  };
  Status st = encodeTo(write);
  // The commit is skipped when encoding failed, so an incomplete text is never committed.
  if (st) st = file.commit();
  waiting_ = !st;
  return st;
}

}  // namespace ravik::sync
