// SHA-256 against the standard test vectors, whole and in pieces.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace vx::crypto {
namespace {

// Hashes each input in one call and again in slices, expecting the same digest. The empty input
// skips the slicing loop, so there finish runs without an earlier update.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*sha256Hex(c.input), c.hex);
    Sha256 h;
    // 1000000 bytes make 244 slices: 243 full ones cover 996057 bytes, the last holds 3943.
    for (size_t i = 0; i < c.input.size(); i += 4099)
      ASSERT_TRUE(h.update(std::string_view(c.input).substr(i, 4099)));
    EXPECT_EQ(hexEncode(*h.finish()), c.hex);
    EXPECT_FALSE(h.update("more")) << "a finished hasher refuses more";
  }
}

}  // namespace
}  // namespace vx::crypto
