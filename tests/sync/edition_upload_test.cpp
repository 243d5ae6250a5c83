// The edition linked into the program picks the upload ways of a whole pass.
// Built once per edition; EXPECTED_EDITION names the one linked in.

#include "pass_fixture.hpp"

namespace ravik::sync {
namespace {

using fixture::PassTest;

TEST_F(PassTest, TheBuiltEditionChoosesTheWay) {
  env = PassEnv::forUploader(up);
  ASSERT_EQ(env.upload.edition, EXPECTED_EDITION);
  backend.withState([](auto& s) {
    s.objectEnabled = true;
    return 0;
  });
  put("a.txt", "content");
  put("empty.txt", "");
  auto out = SyncOnce(ctx, env, rec, true);
  ASSERT_FALSE(out.error) << out.error->message();
  auto via = [&](const std::string& rel) {
    return backend.withState([&](auto& s) { return s.fileByPath(7, "docs/" + rel)->versions.back().via; });
  };
  const bool personal = std::string(EXPECTED_EDITION) == "personal";
  EXPECT_EQ(via("a.txt"), personal ? "chunked" : "object");
  EXPECT_EQ(via("empty.txt"), "chunked");
  EXPECT_EQ(backend.callsTo("POST", "/api/files/").size() > 0, true);
  bool prepared = false;
  for (const auto& c : backend.calls()) prepared |= c.path.ends_with("/object-upload/prepare");
  EXPECT_EQ(prepared, !personal) << "the personal edition never asks for object storage";
  EXPECT_EQ(remote("a.txt"), "content");
}

}  // namespace
}  // namespace ravik::sync
