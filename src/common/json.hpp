#pragma once
// JSON helpers shared by replies, records and state files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace ravik {

using json = nlohmann::json;                // keys sorted: tables of keys
using ordered_json = nlohmann::ordered_json;  // declared key order: records

// Compact JSON with <, > and & written as \u003c, \u003e, \u0026 and invalid
// UTF-8 replaced by U+FFFD; never throws.
std::string encodeJSON(const json& v);
std::string encodeJSON(const ordered_json& v);
// Appends the text s as a JSON string exactly as encodeJSON writes it, without
// building a document: for hot paths that write many strings.
void appendJSONString(std::string& out, std::string_view s);

// Two-space indented JSON for state files; invalid UTF-8 replaced.
std::string encodeJSONIndented(const ordered_json& v);
std::string encodeJSONIndented(const json& v);

// Parses text; nothing on malformed input.
std::optional<json> parseJSON(std::string_view text);
std::optional<ordered_json> parseOrderedJSON(std::string_view text);

// The kind of a JSON value as decoder messages name it: "string", "bool",
// "number", "array", "object" or "null".
const char* jsonTypeName(const json& v);

// Lenient lookup for request decoding: exact key first, then a key that
// matches without regard to ASCII case. Returns nullptr when absent.
const json* findKey(const json& obj, std::string_view key);

// Lenient typed readers for request records: absent or null gives the
// default; a value of the wrong type gives an error message in `err` (left
// untouched when fine).
std::string getString(const json& obj, std::string_view key, std::string* err = nullptr);
long long getInt(const json& obj, std::string_view key, std::string* err = nullptr);
bool getBool(const json& obj, std::string_view key, std::string* err = nullptr);

// The one source of decoder messages: "json: cannot unmarshal <kind> into
// field <field> of type <want>", or "... into value of type <want>" when no
// field is named.
std::string decodeTypeError(const json& got, std::string_view field, std::string_view want);
// The same for a number that does not fit the numeric type wanted: the
// message names the number's text ("number 1.5").
std::string decodeRangeError(const json& number, std::string_view field, std::string_view want);

// Lenient reading of one request record: keys are matched without regard to
// case, unknown keys are ignored, absent and null members leave the target
// as it is, and the first member of a wrong type gives the error (later
// members are still read, as far as they fit).
//
// A record maps from JSON in one place, a function found by name lookup:
//   void decodeFields(JsonReader& r, CreateArgs& a) {
//     r.field("name", a.Name);
//     r.field("targetFolderId", a.TargetFolderID);
//   }
class JsonReader {
 public:
  explicit JsonReader(const json& obj) : obj_(obj) {}

  void field(std::string_view key, std::string& out);
  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::int64_t& out);
  void field(std::string_view key, int& out);
  void field(std::string_view key, double& out);
  // A list of texts; a null item is the empty text.
  void field(std::string_view key, std::vector<std::string>& out);
  // Also tells whether the member was there and not null.
  template <class V>
  bool has(std::string_view key, V& out) {
    const json* v = findKey(obj_, key);
    if (!v || v->is_null()) return false;
    field(key, out);
    return true;
  }

  // Empty while every member fitted.
  const std::string& error() const { return err_; }

 private:
  void setError(const json& got, std::string_view key, std::string_view want);

  const json& obj_;
  std::string err_;
};

// Decodes one record from a JSON value: an object (read by decodeFields),
// or null (an empty record); anything else fails with the decoder message
// naming typeName.
template <class T>
Result<T> decodeJSON(const json& v, std::string_view typeName = "object") {
  T out{};
  if (v.is_null()) return out;
  if (!v.is_object()) return fail(decodeTypeError(v, {}, typeName));
  JsonReader r(v);
  decodeFields(r, out);
  if (!r.error().empty()) return fail(r.error());
  return out;
}

// Parses a request body holding exactly one JSON value; a syntax error, an
// empty body or a second value after the first fails with the parser's
// message.
Result<json> parseJSONBody(std::string_view body);

// The one way to decode a request body into a record.
template <class T>
Result<T> decodeJSONBody(std::string_view body, std::string_view typeName = "object") {
  auto v = parseJSONBody(body);
  if (!v) return fail(v.error());
  return decodeJSON<T>(*v, typeName);
}

}  // namespace ravik
