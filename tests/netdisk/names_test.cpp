// Content types by file name and the escaping of names in download headers.

#include <gtest/gtest.h>

#include "netdisk/names.hpp"

using ravik::netdisk::contentTypeForName;
using ravik::netdisk::urlQueryEscape;

TEST(Names, ContentTypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only a dot in the last path part starts an extension, whichever slash is used, so
  // "docs.old/readme" and "docs.old\readme" both fall back to the general type.
  for (const auto& tc : {Case{"Song.FLAC", "audio/flac"}, Case{"clip.mkv", "video/x-matroska"},
                         Case{"a.b.WEBM", "video/webm"}, Case{"archive", "application/octet-stream"},
                         Case{"docs.old/readme", "application/octet-stream"},
                         Case{"docs.old\\readme", "application/octet-stream"},
                         Case{"no-such.zzzq", "application/octet-stream"}, Case{"", "application/octet-stream"}}) {
    EXPECT_EQ(contentTypeForName(tc.name), tc.type) << tc.name;
  }
}

TEST(Names, QueryEscapeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(urlQueryEscape("a b~c"), "a%20b%7Ec");
  // Escaping works on UTF-8 bytes: é is C3 A9.
  EXPECT_EQ(urlQueryEscape("é"), "%C3%A9");
  EXPECT_EQ(urlQueryEscape("x-y_z.1"), "x-y_z.1");
  EXPECT_EQ(urlQueryEscape("\"';\r\n"), "%22%27%3B%0D%0A");
  // A lone FF byte is not valid UTF-8, so U+FFFD is expected in its place, escaped as EF BF BD.
  EXPECT_EQ(urlQueryEscape(std::string("\xff", 1)), "%EF%BF%BD");
}
