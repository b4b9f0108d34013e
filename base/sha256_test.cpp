#include "base/sha256.h"

#include <gtest/gtest.h>



namespace quorvelle::base {
namespace {

TEST(Sha256, IncrementalEqualsOneShot) {
  Sha256::Digest empty = Sha256::of("");
  EXPECT_EQ(hexOf(empty.data(), empty.size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 hasher;
  hasher.update("ab");
  hasher.update("");
  hasher.update("c");
  Sha256::Digest abc = hasher.finish();
  EXPECT_EQ(hexOf(abc.data(), abc.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorvelle::base
