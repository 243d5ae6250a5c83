// Reading the backend's small reply objects: the fast path that keeps only
// the named members must agree with a full parse of the same text followed
// by picking those members. The input is the reply body.
//
// Checked: both accept or both refuse; what is kept is the same value, member
// for member; a refusal of text that is not JSON reads the same either way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/strings.hpp"
#include "sync/json_reply.hpp"

namespace {

using namespace ravik;

[[noreturn]] void broken(const char* what, std::string_view body, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\nbody: [%.*s]\nfast: [%.*s]\nfull: [%.*s]\n", what, static_cast<int>(body.size()),
               body.data(), static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool named(std::string_view k) {
  for (std::string_view want : {"id", "received", "uploadId", "chunkSize"})
    if (equalsFoldASCII(k, want)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto fast = ravik::sync::decodeReplyObject(body, "T", {"id", "received", "uploadId", "chunkSize"});

  json full = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (full.is_discarded()) {
    if (fast) broken("kept what a full parse refuses", body, fast->dump(), "");
    std::string want = trimView(body).empty()
                           ? std::string("unexpected end of JSON input")
                           : std::string("invalid character '") + trimView(body)[0] + "' looking for beginning of value";
    if (fast.error().message() != want) broken("another refusal", body, fast.error().message(), want);
    return 0;
  }
  if (!full.is_object() && !full.is_null()) {
    if (fast) broken("kept a value that is not an object", body, fast->dump(), full.dump());
    return 0;
  }
  json picked = json::object();
  if (full.is_object())
    for (auto& [k, v] : full.items())
      if (named(k)) picked[k] = v;
  if (!fast) broken("refused what a full parse reads", body, fast.error().message(), full.dump());
  if (*fast != picked) broken("kept other values", body, fast->dump(), picked.dump());
  return 0;
}
