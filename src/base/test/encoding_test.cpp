/*
 * Pins the exact text of padded Base64, its unpadded URL form and lower-case hex, and what the
 * decoders refuse.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vx {
namespace {

TEST(Base64, RoundTripsAndRejectsBadInput) {
  struct Case {
    std::string raw, padded, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.padded);
    EXPECT_EQ(base64Decode(c.padded), c.raw);
    EXPECT_EQ(b64u(c.raw), c.url);
    EXPECT_EQ(b64uDecode(c.url), c.raw);
  }
  // "Z" holds only six bits, less than a byte; "Zh" leaves non-zero bits after its one byte, where
  // "Zg" leaves zeros.
  for (const char* bad : {"Zg==", "Zm8=", "a+b", "Z", "Zh"}) EXPECT_FALSE(b64uDecode(bad)) << bad;
  EXPECT_FALSE(base64Decode("Zg"));
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
}

}  // namespace
}  // namespace vx
