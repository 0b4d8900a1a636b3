// Authorized-keys text (a user's public key file, lines from other tools). Any
// bytes are either refused or read; a key that is read must come back the same
// from the line this program writes for it.
#include <string>

#include "check.h"
#include "service/sshkey.h"

using namespace vx::service::sshkey;
using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = parseAuthorizedKey(vx::fuzz::text(data, size));
  if (!key) return 0;
  (void)fingerprintSHA256(key->blob);
  auto line = authorizedKey(key->blob);
  require(line.has_value(), "a key that was read can be written");
  require(line->starts_with(key->type + " "), "the written line starts with the key's type");
  std::string withComment = key->comment.empty() ? *line : *line + " " + key->comment;
  auto again = parseAuthorizedKey(withComment);
  require(again.has_value(), "a written line reads back");
  require(again->type == key->type && again->blob == key->blob && again->comment == key->comment,
          "a written line reads back unchanged");
  return 0;
}
