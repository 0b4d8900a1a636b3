// Which Debian package owns the running executable. vx update asks, so that a
// build the package manager installed is never replaced behind its back.
//
// The answer comes from dpkg's own database, read directly: info/<package>.list
// holds every path the package installed, one per line. That is what
// `dpkg -S` reads too, without a program to start, a PATH to trust or a
// localised output to parse.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/install.h"

namespace vx::update {

namespace {

bool listsPath(const std::filesystem::path& list, const std::vector<std::string>& wanted) {
  std::ifstream in(list, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.insert(text.begin(), '\n');
  if (!text.ends_with('\n')) text += '\n';
  return std::ranges::any_of(wanted, [&](const std::string& p) {
    return text.find('\n' + p + '\n') != std::string::npos;
  });
}

}  // namespace

std::string dpkgOwner(const std::string& path, const std::string& adminDir) {
  // Merged /usr: a package that lists /bin/vx installs what is now /usr/bin/vx,
  // the path the running executable resolves to.
  std::vector<std::string> wanted{path};
  if (path.starts_with("/usr/")) wanted.push_back(path.substr(4));

  std::error_code ec;
  std::vector<std::filesystem::path> lists;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(adminDir) / "info",
                                           std::filesystem::directory_options::none, ec)) {
    if (entry.path().extension() == ".list") lists.push_back(entry.path());
  }
  if (ec) return "";
  // Our own package's list first: usually the answer without reading the rest.
  std::ranges::stable_partition(lists, [](const std::filesystem::path& p) {
    std::string stem = p.stem().string();
    return stem == "vx" || stem.starts_with("vx:");
  });
  for (const auto& list : lists) {
    if (!listsPath(list, wanted)) continue;
    std::string name = list.stem().string();
    return name.substr(0, name.find(':'));  // "vx:amd64" is the package vx
  }
  return "";
}

}  // namespace vx::update
