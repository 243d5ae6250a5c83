#pragma once
// Request bodies of the backend calls written straight as text, member by
// member, in the bytes encodeJSON gives for the same members in the same
// order: a file's calls send several small bodies each, and building a JSON
// document only to print it costs more than the text itself.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ravik::sync {

class JsonBody {
 public:
  JsonBody() { out_.reserve(192); out_ += '{'; }

  // key: a plain ASCII name (nothing to escape).
  JsonBody& str(std::string_view key, std::string_view v) {
    name(key);
    appendJSONString(out_, v);
    return *this;
  }
  JsonBody& num(std::string_view key, std::int64_t v) {
    name(key);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  JsonBody& strings(std::string_view key, const std::vector<std::string>& list) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      appendJSONString(out_, list[i]);
    }
    out_ += ']';
    return *this;
  }
  // A member whose value is already JSON text.
  JsonBody& raw(std::string_view key, std::string_view json) {
    name(key);
    out_ += json;
    return *this;
  }

  std::string take() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void name(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

}  // namespace ravik::sync
