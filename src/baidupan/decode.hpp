#pragma once
// Strict reading of platform replies into records, the way a typed JSON
// decoder would: absent or null members keep their zero value, members of the
// wrong type make the whole decoding fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ravik::baidupan::detail {

class Reader {
 public:
  // True when v is an object to read; false for null (nothing to read) and
  // for anything else (then an error is recorded).
  bool begin(const json& v, std::string_view what = "record") {
    if (v.is_null()) return false;
    if (!v.is_object()) {
      mismatch(v, what, "object");
      return false;
    }
    return true;
  }

  std::int64_t i64(const json& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        mismatch(*it, key, "int64");
        return 0;
      }
      return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    mismatch(*it, key, "int64");
    return 0;
  }

  // A time in seconds read as milliseconds; a value beyond the range of
  // int64 milliseconds saturates instead of overflowing.
  std::int64_t millis(const json& o, std::string_view key) {
    std::int64_t s = i64(o, key);
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(s, std::int64_t{1000}, &ms)) return s < 0 ? INT64_MIN : INT64_MAX;
    return ms;
  }

  std::string str(const json& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    mismatch(*it, key, "string");
    return {};
  }

  // The array member, or null when absent/null (or of the wrong type, which
  // is recorded).
  const json* arr(const json& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (it->is_array()) return &*it;
    mismatch(*it, key, "array");
    return nullptr;
  }

  const json* obj(const json& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (it->is_object()) return &*it;
    mismatch(*it, key, "object");
    return nullptr;
  }

  bool ok() const { return !err_; }
  Status status() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  void mismatch(const json& v, std::string_view key, std::string_view want) {
    if (err_) return;
    // A number that does not fit the integer wanted is named by its text.
    err_ = Error(v.is_number() && want == "int64" ? decodeRangeError(v, key, want) : decodeTypeError(v, key, want));
  }
  std::optional<Error> err_;
};

}  // namespace ravik::baidupan::detail
