/*
 * Reads and writes JSON on top of nlohmann::json. Lookups by key in JsonReader and the get
 * functions go through findKey(); there, a missing key or a null counts as not given, and a wrong
 * type becomes a message instead of an exception. Only the first message is kept, so a caller can
 * read all its fields and check once at the end. encodeJSON() dumps compactly and then escapes
 * markup, while the indented form leaves markup alone. appendJSONString() writes one string
 * straight into a buffer, following the rules of encodeJSON().
 */
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/ascii.hpp"
#include "common/strings.hpp"

namespace ravik {
namespace {

// Replaces the characters that HTML would read as markup after serialisation.
// Inside a JSON string '<', '>' and '&' never need escaping, and outside
// strings they never occur, so replacing every occurrence is safe.
std::string escapeMarkup(std::string s) {
  std::size_t extra = 0;
  // Each of these grows from one byte to six, so "a<b" goes from 3 bytes to 8. Counting first
  // allows a single allocation, and none when nothing needs escaping.
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <class J>
std::string encode(const J& v, int indent) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw. Valid
  // non-ASCII text is written as it is, and an indent of -1 gives one line.
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void typeError(std::string* err, std::string_view key, const json& v, const char* want) {
  // err may be null when the caller does not care, and an earlier message is not overwritten.
  if (err && err->empty()) *err = decodeTypeError(v, key, want);
}

// A whole number held by v (integers, and floats without a fraction).
std::optional<long long> wholeNumber(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds lie just inside the range of long long and are tested first, because casting a
    // double outside that range is undefined. 3.0 gives 3; 3.5 casts to 3, compares unequal and is
    // refused. NaN fails the comparisons.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<long long>(d)))
      return static_cast<long long>(d);
  }
  return std::nullopt;
}

// A string found in field "n" where an int is wanted gives "json: cannot unmarshal string into
// field n of type int".
std::string unmarshalMessage(std::string_view got, std::string_view field, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += got;
  if (field.empty())
    msg += " into value of type ";
  else
    (msg += " into field ").append(field) += " of type ";
  msg += want;
  return msg;
}

}  // namespace

std::string decodeTypeError(const json& got, std::string_view field, std::string_view want) {
  return unmarshalMessage(jsonTypeName(got), field, want);
}

// Quotes the number itself, as in "number 300", because its type alone would not explain the
// failure.
std::string decodeRangeError(const json& number, std::string_view field, std::string_view want) {
  return unmarshalMessage("number " + number.dump(), field, want);
}

void JsonReader::setError(const json& got, std::string_view key, std::string_view want) {
  if (err_.empty()) err_ = decodeTypeError(got, key, want);
}

// Returns before touching out when the key is absent or null, so a default set by the caller
// survives. A wrong type leaves out alone too, but records the error. The other scalar overloads
// follow the same pattern.
void JsonReader::field(std::string_view key, std::string& out) {
  const json* v = findKey(obj_, key);
  if (!v || v->is_null()) return;
  if (v->is_string())
    out = v->get<std::string>();
  else
    setError(*v, key, "string");
}

void JsonReader::field(std::string_view key, bool& out) {
  const json* v = findKey(obj_, key);
  if (!v || v->is_null()) return;
  if (v->is_boolean())
    out = v->get<bool>();
  else
    setError(*v, key, "bool");
}

void JsonReader::field(std::string_view key, std::int64_t& out) {
  const json* v = findKey(obj_, key);
  if (!v || v->is_null()) return;
  if (auto n = wholeNumber(*v))
    out = *n;
  else
    setError(*v, key, "int64");
}

void JsonReader::field(std::string_view key, int& out) {
  const json* v = findKey(obj_, key);
  if (!v || v->is_null()) return;
  auto n = wholeNumber(*v);
  // 3000000000 is a whole number but does not fit, so it is reported as an error instead of being
  // truncated.
  if (n && *n >= INT32_MIN && *n <= INT32_MAX)
    out = static_cast<int>(*n);
  else
    setError(*v, key, "int");
}

void JsonReader::field(std::string_view key, double& out) {
  const json* v = findKey(obj_, key);
  if (!v || v->is_null()) return;
  // Integers are accepted here as well, so 2 reads as 2.0.
  if (v->is_number())
    out = v->get<double>();
  else
    setError(*v, key, "float64");
}

void JsonReader::field(std::string_view key, std::vector<std::string>& out) {
  const json* v = findKey(obj_, key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return setError(*v, key, "[]string");
  // Collected aside and moved into out at the end, replacing what it held. For ["a", null, 5] the
  // result is "a" and "", with an error recorded for the 5; a bad element does not stop the rest
  // from being read.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_string())
      items.push_back(e.get<std::string>());
    else if (e.is_null())
      items.emplace_back();
    else
      setError(e, key, "string");
  }
  out = std::move(items);
}

Result<json> parseJSONBody(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    // The library's exception ends here; callers get its text as an ordinary error.
    return fail(e.what());
  }
}

const char* jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    // The library stores numbers in three ways, but 1, -1 and 1.5 are all reported as "number".
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

std::string encodeJSON(const json& v) { return escapeMarkup(encode(v, -1)); }

std::string encodeJSON(const ordered_json& v) { return escapeMarkup(encode(v, -1)); }
std::string encodeJSONIndented(const ordered_json& v) { return encode(v, 2); }
std::string encodeJSONIndented(const json& v) { return encode(v, 2); }

namespace {

// The bytes the encoder writes escaped inside a string.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  // The loop below copies bytes unchanged, so invalid UTF-8 must take the way through the encoder
  // or it would end up in the output.
  if (!validUTF8(s)) {
    out += encodeJSON(json(std::string(s)));  // the replacement rules of the encoder
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not copied yet
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Plain bytes, including those of multi-byte characters, only lengthen the current run.
    if (!kEscaped[c]) continue;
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
    // The pending run goes out before the escape to keep the order. For ab"c the quote at index 2
    // first writes ab, then its escape, and run becomes 3; the c follows after the loop.
    out.append(s.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::optional<json> parseJSON(std::string_view text) {
  // With exceptions turned off, bad input gives a discarded value. The valid text "null" is not
  // that: it returns a json null, not nullopt.
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<ordered_json> parseOrderedJSON(std::string_view text) {
  auto v = ordered_json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// An exact match wins over one that differs in case: with both "Name" and "name" present, looking
// up "name" finds the latter. A value that is not an object acts like one without the key. The
// pointer leads into obj, so it must not outlive it.
const json* findKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalsFoldASCII(i.key(), key)) return &*i;
  return nullptr;
}

// A missing key, a null and a wrong type all return an empty string; only err tells the last one
// apart.
std::string getString(const json& obj, std::string_view key, std::string* err) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    typeError(err, key, *v, "string");
    return {};
  }
  return v->get<std::string>();
}

long long getInt(const json& obj, std::string_view key, std::string* err) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return 0;
  // Takes 2.0 as 2, while 2.5 is reported and read as 0.
  if (auto n = wholeNumber(*v)) return *n;
  typeError(err, key, *v, "int");
  return 0;
}

bool getBool(const json& obj, std::string_view key, std::string* err) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return false;
  // Nothing is converted: 1 and "true" are type errors and read as false.
  if (!v->is_boolean()) {
    typeError(err, key, *v, "bool");
    return false;
  }
  return v->get<bool>();
}

}  // namespace ravik
