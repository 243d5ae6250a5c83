#include "sync/json_reply.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/json_escape.hpp"
#include "common/strings.hpp"

namespace ravik::sync {
namespace {

// Builds the top-level members it is told to keep and walks past the rest.
// Containers open below a kept member are on `open`, so open.size() is
// depth - 1 while a member is kept.
class Picker {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit Picker(std::initializer_list<std::string_view> keys) : keys_(keys) {}

  json out;
  json::value_t rootKind = json::value_t::discarded;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      rootKind = json::value_t::object;
      out = json::object();
    } else if (keep_) {
      open_.push_back(place(json::object()));
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1) {
      keep_ = false;
      for (auto want : keys_)
        if (equalsFoldASCII(k, want)) keep_ = true;
      if (!keep_) return true;
    } else if (!keep_) {
      return true;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (depth_ == 0)
      rootKind = json::value_t::array;
    else if (keep_)
      open_.push_back(place(json::array()));
    ++depth_;
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  template <class V>
  bool value(V&& v) {
    if (depth_ == 0)
      rootKind = json(std::forward<V>(v)).type();
    else if (keep_)
      place(json(std::forward<V>(v)));
    return true;
  }
  json* place(json&& v) {
    if (open_.empty()) return &(out[key_] = std::move(v));
    json* top = open_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    return &((*top)[key_] = std::move(v));
  }
  bool close() {
    --depth_;
    if (keep_ && depth_ >= 1 && !open_.empty()) open_.pop_back();
    return true;
  }

  std::initializer_list<std::string_view> keys_;
  int depth_ = 0;
  bool keep_ = false;
  string_t key_;
  std::vector<json*> open_;
};

// The replies of a pass are small, flat and plain: this reads the common
// shapes of them at a fraction of the general parser's cost. It takes only
// text it is sure of (no number with a fraction or exponent or beyond 18
// digits, no \u escape, no byte outside printable ASCII in a string, no
// nesting deeper than 16) and gives up on anything else, leaving that text
// to the general parser; what it takes, that parser reads the same way.
class QuickReader {
 public:
  QuickReader(std::string_view s, Picker& sax) : p_(s.data()), end_(s.data() + s.size()), sax_(sax) {}

  // False when the text is not of the plain kind (nothing is known then).
  bool read() {
    space();
    if (!value(0)) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool text(std::string& out) {
    ++p_;  // the opening quote
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) <= 0x7e)
        ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ == end_ || !appendShortEscape(*p_++, out)) return false;
        continue;
      }
      return false;  // a control or non-ASCII byte
    }
  }
  bool number() {
    bool neg = *p_ == '-';
    if (neg) ++p_;
    const char* start = p_;
    std::uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') n = n * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    const auto digits = p_ - start;
    if (digits == 0 || digits > 18 || (*start == '0' && digits > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    return neg ? sax_.number_integer(-static_cast<std::int64_t>(n)) : sax_.number_unsigned(n);
  }
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth >= 16) return false;
        ++p_;
        sax_.start_object(std::size_t(-1));
        space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return sax_.end_object();
        }
        for (;;) {
          if (p_ == end_ || *p_ != '"' || !text(buf_)) return false;
          sax_.key(buf_);
          space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          space();
          if (!value(depth + 1)) return false;
          space();
          if (p_ == end_) return false;
          if (*p_ == '}') {
            ++p_;
            return sax_.end_object();
          }
          if (*p_++ != ',') return false;
          space();
        }
      }
      case '[': {
        if (depth >= 16) return false;
        ++p_;
        sax_.start_array(std::size_t(-1));
        space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return sax_.end_array();
        }
        for (;;) {
          if (!value(depth + 1)) return false;
          space();
          if (p_ == end_) return false;
          if (*p_ == ']') {
            ++p_;
            return sax_.end_array();
          }
          if (*p_++ != ',') return false;
          space();
        }
      }
      case '"':
        return text(buf_) && sax_.string(buf_);
      case 't':
        return literal("true") && sax_.boolean(true);
      case 'f':
        return literal("false") && sax_.boolean(false);
      case 'n':
        return literal("null") && sax_.null();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return false;
    }
  }

  const char* p_;
  const char* end_;
  Picker& sax_;
  std::string buf_;
};

Result<json> finish(Picker& p, std::string_view typeName) {
  if (p.rootKind == json::value_t::null) return json::object();
  if (p.rootKind != json::value_t::object) return fail(decodeTypeError(json(p.rootKind), {}, typeName));
  return std::move(p.out);
}

}  // namespace

Result<json> decodeReplyObject(std::string_view body, std::string_view typeName,
                               std::initializer_list<std::string_view> keys) {
  Picker quick(keys);
  if (QuickReader(body, quick).read()) return finish(quick, typeName);
  Picker p(keys);
  if (!json::sax_parse(body, &p)) {
    // Mirror what a strict decoder says about text that is not JSON at all.
    if (trimView(body).empty()) return fail("unexpected end of JSON input");
    return fail(fmt::format("invalid character '{}' looking for beginning of value", trimView(body)[0]));
  }
  return finish(p, typeName);
}

}  // namespace ravik::sync
