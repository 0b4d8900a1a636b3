// A YAML text whose aliases of aliases, nine to a level over seven levels,
// stand for about 5 million values in 300 bytes: readers must refuse it before
// expanding anything.
#pragma once

#include <string>

namespace vx::yaml::testing {

inline std::string aliasBomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 7; ++i) {
    std::string name = "a" + std::to_string(i), alias = "*a" + std::to_string(i - 1);
    text += name + ": &" + name + " [" + alias;
    for (int k = 1; k < 9; ++k) text += ", " + alias;
    text += "]\n";
  }
  return text;
}

}  // namespace vx::yaml::testing
