/*
 * Pins the rules for version texts with two tables, one for which texts count as versions and one
 * for which of two is newer.
 */
#include <gtest/gtest.h>

#include "update/version.h"

namespace vx::update {
namespace {

TEST(Version, ValidTexts) {
  struct Case {
    const char* in;
    bool valid;
  } cases[] = {
      {"1.0.1", true},         {"999999.0.123456", true}, {"1.02.0", true},     {"1.0", false},
      {"2.0", false},          {"v1.0.1", false},         {"1.0.1-rc1", false}, {"1.0.1.", false},
      {"1..1", false},         {"1234567.0.0", false},    {"", false},          {"1.0.1\n", false},
      {"\xd9\xa1.0.0", false},  // Arabic-Indic digit one is not 0-9
  };
  for (const auto& c : cases) {
    // For the empty input both outcomes are "", so only the versionParts check shows that it is
    // refused.
    EXPECT_EQ(validVersion(c.in), c.valid ? c.in : "") << c.in;
    EXPECT_EQ(versionParts(c.in).has_value(), c.valid) << c.in;
  }
  // Leading zeros vanish in the numbers, though validVersion returns "1.02.0" unchanged.
  EXPECT_EQ(versionParts("1.02.30"), (std::array<long, 3>{1, 2, 30}));
}

TEST(Version, Newer) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"1.10.0", "1.9.9", true},  {"1.9.9", "1.10.0", false}, {"1.0.1", "1.0.1", false},
      {"1.02.0", "1.2.0", false}, {"1.2.1", "1.2.0", true},   {"2.0.0", "1.99.99", true},
      {"2.0", "1.0.0", false},    {"1.0.0", "", true},        {"", "", false},
  };
  // "1.10.0" against "1.9.9" would come out wrong if compared as text.
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vx::update
