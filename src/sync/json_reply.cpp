#include "sync/json_reply.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace ravik::sync {
namespace {

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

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
        if (asciiIEquals(k, want)) keep_ = true;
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

}  // namespace

Result<json> decodeReplyObject(std::string_view body, std::string_view typeName,
                               std::initializer_list<std::string_view> keys) {
  Picker p(keys);
  if (!json::sax_parse(body, &p)) {
    // Mirror what a strict decoder says about text that is not JSON at all.
    if (trimView(body).empty()) return fail("unexpected end of JSON input");
    return fail(fmt::format("invalid character '{}' looking for beginning of value", trimView(body)[0]));
  }
  if (p.rootKind == json::value_t::null) return json::object();
  if (p.rootKind != json::value_t::object) return fail(decodeTypeError(json(p.rootKind), {}, typeName));
  return std::move(p.out);
}

}  // namespace ravik::sync
