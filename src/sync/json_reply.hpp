#pragma once
// Reading the small JSON objects the backend answers with. A reply is read
// once, straight from its text, and only the members the caller names are
// built; the rest are checked and skipped. What is accepted and the messages
// of a reply that is not the object expected are those of a full parse.

#include <initializer_list>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ravik::sync {

// The members of the reply object named by keys (matched without regard to
// ASCII case, as findKey matches them), each built in full. null gives an
// empty object. Text that is not JSON fails with "unexpected end of JSON
// input" (blank) or "invalid character 'c' looking for beginning of value";
// any other value fails with the decoder message naming typeName.
Result<json> decodeReplyObject(std::string_view body, std::string_view typeName,
                               std::initializer_list<std::string_view> keys);

}  // namespace ravik::sync
