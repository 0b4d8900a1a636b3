// Fetching and reading the update manifest, and choosing which release notes
// a user has not seen yet.
#include "update/manifest.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/output.h"
#include "net/http.h"
#include "update/version.h"

namespace vx::update {

namespace {

bool isDigest(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first JSON value of the body: an object's text up to its closing brace,
// so that whatever follows it does not count. Other text is returned whole
// and decodes (or fails) as it is.
std::string_view firstValue(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return body;
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return body.substr(0, i + 1);
    }
  }
  return body;  // unterminated: fails to decode
}

}  // namespace

std::string vxTarget() {
  std::string name = fmt::format("vx-{}-{}", buildOS(), buildArch());
  if (buildOS() == "windows") name += ".exe";
  return name;
}

std::vector<whatsNewItem> parseWhatsNew(const json& raw) {
  if (!raw.is_array()) return {};
  std::vector<whatsNewItem> notes;
  for (const auto& item : raw) {
    if (!item.is_object()) return {};
    whatsNewItem n;
    if (!readField(item, "since", n.Since) || !readField(item, "text", n.Text)) return {};
    notes.push_back(std::move(n));
  }
  return notes;
}

Result<ServedBuild> decodeManifest(std::string_view body) {
  auto doc = parseJSON(firstValue(body));
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("manifest.json is not a JSON object");
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) {
    return failf("manifest.json: \"data\" is not an object of file names and digests");
  }
  for (const auto& [name, digest] : data->items()) {
    if (!digest.is_string()) {
      return failf("manifest.json: the digest of {} is not a string", quote(name));
    }
  }
  ServedBuild served;
  auto entry = data->find(vxTarget());
  if (entry == data->end() || !isDigest(entry->get_ref<const std::string&>())) return served;
  served.digest = entry->get<std::string>();
  std::string version;
  if (auto v = doc->find("version"); v != doc->end() && v->is_string()) {
    version = v->get<std::string>();
  }
  served.version = validVersion(version);
  if (auto notes = doc->find("whatsNew"); notes != doc->end()) served.notes = parseWhatsNew(*notes);
  return served;
}

Result<ServedBuild> fetchServed(net::HttpClient& http, const std::string& apiBase,
                                std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = apiBase + "/vx/manifest.json";
  req.timeout = timeout;
  req.maxBody = kMaxManifestBytes;
  auto res = http.send(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return failf("manifest.json returned HTTP {}", res->status);
  return decodeManifest(res->body);
}

std::vector<whatsNewItem> unseenNotes(const std::vector<whatsNewItem>& notes, std::string_view seen,
                                      std::string_view latest) {
  std::vector<whatsNewItem> keep;
  for (const auto& n : notes) {
    std::string text = cli::cleanLine(n.Text);
    // newerVersion takes an invalid seen version as older than every valid
    // Since, and counts every valid Since as newer than an invalid latest
    // version; an invalid Since is newer than nothing, so never kept.
    if (text.empty() || !newerVersion(n.Since, seen) || newerVersion(n.Since, latest)) continue;
    keep.push_back({n.Since, std::move(text)});
  }
  return keep;
}

}  // namespace vx::update
