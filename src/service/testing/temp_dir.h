// A private directory for one test, removed with everything in it when the
// test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vx::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    auto made = platform::makeTempDir("vx-test-");
    if (!made) ADD_FAILURE() << "cannot make a temporary directory: " << made.error().message();
    path = made.value_or(std::string());
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `name` in the directory.
  std::string operator/(std::string_view name) const { return (path / name).string(); }
  // The same, after writing `content` to it.
  std::string file(std::string_view name, std::string_view content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};

}  // namespace vx::testing
