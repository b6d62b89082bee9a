#include "download/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace prebake {
namespace {

TEST(Sha256Test, DigestOfAStreamFedInPieces) {
  Sha256 digest;
  EXPECT_EQ(digest.hexDigest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A million bytes in uneven pieces give the digest of the whole.
  const std::string a(1000000, 'a');
  for (size_t at = 0, step = 1; at < a.size();
       at += step, step = step * 3 + 1) {
    digest.update(a.data() + at, std::min(step, a.size() - at));
  }
  EXPECT_EQ(digest.hexDigest(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The state starts over after a digest, and after reset.
  digest.update("abc", 3);
  EXPECT_EQ(digest.hexDigest(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  digest.update("x", 1);
  digest.reset();
  digest.update("abc", 3);
  EXPECT_EQ(digest.hexDigest().substr(0, 8), "ba7816bf");
}

TEST(Sha256Test, HexDigestForm) {
  const std::string good(64, 'a');
  EXPECT_TRUE(isHexDigest(good));
  EXPECT_TRUE(isHexDigest(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(isHexDigest(good.substr(1)));
  EXPECT_FALSE(isHexDigest(good + "a"));
  EXPECT_FALSE(isHexDigest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(isHexDigest(""));
}

}  // namespace
}  // namespace prebake
