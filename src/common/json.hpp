#pragma once
// JSON helpers shared by replies, records and state files.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravik {

using json = nlohmann::json;                // keys sorted: tables of keys
using ordered_json = nlohmann::ordered_json;  // declared key order: records

// Compact JSON with <, > and & written as \u003c, \u003e, \u0026 and invalid
// UTF-8 replaced by U+FFFD; never throws.
std::string encodeJSON(const json& v);
std::string encodeJSON(const ordered_json& v);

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

}  // namespace ravik
