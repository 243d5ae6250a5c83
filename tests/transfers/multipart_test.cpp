/*
 * Feeds hand-built multipart bodies to MultipartReader and compares the parts, or the error, that
 * come out. The helper parse() shows the call order: nextPart, then read until it gives 0, then
 * nextPart again, until an empty part or an error ends the loop. The body builders write the
 * delimiter with XyZ, which has to match the default boundary of parse().
 */
#include <gtest/gtest.h>

#include "transfers/multipart.hpp"

namespace ravik::transfers {
namespace {

// Reads the body through a source that hands out at most `step` bytes a time.
struct Parsed {
  // Keyed by part name, so a second field of the same name would replace the first.
  std::map<std::string, std::string> fields;
  std::string fileName;
  std::string fileData;
  std::optional<std::string> error;
};
Parsed parse(const std::string& body, std::size_t step, const std::string& boundary = "XyZ") {
  std::size_t off = 0;
  MultipartReader mr(boundary, [&](std::span<char> buf) -> Result<std::size_t> {
    // The smallest of buffer room, step and bytes left; once the body is used up this is 0, which
    // tells the reader that the input has ended.
    std::size_t n = std::min({buf.size(), step, body.size() - off});
    std::memcpy(buf.data(), body.data() + off, n);
    off += n;
    return n;
  });
  Parsed p;
  for (;;) {
    auto part = mr.nextPart();
    if (!part) {
      p.error = part.error().message();
      return p;
    }
    if (!*part) return p;
    std::string data;
    // Small on purpose of the loop below: the 21-byte content of the first test needs at least
    // three reads, so data must be appended, not assigned.
    char buf[7];
    for (;;) {
      auto n = mr.read(std::span<char>(buf, sizeof buf));
      if (!n) {
        p.error = n.error().message();
        return p;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    if ((*part)->isFile) {
      p.fileName = (*part)->filename;
      p.fileData = data;
    } else {
      p.fields[(*part)->name] = data;
    }
  }
}

std::string field(const std::string& name, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string filePart(const std::string& fname, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fname +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

TEST(Multipart, ReadsFieldsAndFileWhateverTheirOrderAndPieceSize) {
  // File content that nearly holds a delimiter.
  std::string content = "a\r\n--Xy\r\n-XyZ\r\n\r\n--Xy";
  std::string body = "preamble\r\n" + field("dest", "/d") + filePart("we\\\"ird.txt", content) +
                     field("relativePath", "A/b.txt") + "--XyZ--\r\nepilogue";
  // With a step of 1 every delimiter is split across source calls.
  for (std::size_t step : {1, 2, 5, 64, 1 << 20}) {
    auto p = parse(body, step);
    ASSERT_FALSE(p.error) << step << ": " << *p.error;
    EXPECT_EQ(p.fields["dest"], "/d");
    EXPECT_EQ(p.fields["relativePath"], "A/b.txt");
    EXPECT_EQ(p.fileName, "we\"ird.txt");
    EXPECT_EQ(p.fileData, content) << step;
  }
  // With no data, the blank line after the headers is followed directly by the line break that
  // belongs to the next delimiter.
  auto empty = parse(filePart("e", "") + "--XyZ--", 3);
  ASSERT_FALSE(empty.error);
  EXPECT_EQ(empty.fileData, "");
}

TEST(Multipart, BrokenBodiesFail) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no boundary at all", "just some text"},
      {"truncated inside the file", filePart("a", "0123456789").substr(0, 80)},
      {"no closing delimiter", filePart("a", "data")},
      {"header never ends", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n" + std::string(20000, 'h')},
      {"part without disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"},
      {"garbage after delimiter", "--XyZ garbage\r\n"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.body, 1000);
    EXPECT_TRUE(p.error) << c.what;
  }
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    const char* ct;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", "a b"},
      {"application/json", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
  };
  // A missing boundary, an empty one and another media type all give nullopt, so a caller has one
  // case to handle.
  for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.ct), c.boundary) << c.ct;
}

}  // namespace
}  // namespace ravik::transfers
