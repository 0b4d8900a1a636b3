// Private key files as a user may hand them over. Any bytes are either refused
// or read; an Ed25519 key that is read must come back unchanged from the file
// this program would write for it.
#include "check.h"
#include "service/sshkey.h"

using namespace vx::service::sshkey;
using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = parsePrivateKey(vx::fuzz::text(data, size));
  if (!key) return 0;
  require(!key->type.empty(), "a key that was read has a type");
  if (!key->publicBlob.empty()) {
    (void)fingerprintSHA256(key->publicBlob);
    (void)authorizedKey(key->publicBlob);
  }
  if (!key->isEd25519()) return 0;

  require(key->ed25519.size() == kEd25519PrivateSize, "an Ed25519 key holds seed and public key");
  require(key->publicBlob == ed25519PublicBlob(key->ed25519.substr(kEd25519SeedSize)),
          "the public blob is the key's own");
  auto file = marshalEd25519PrivateKey(key->ed25519, key->comment, 0x5eed1234);
  require(file.has_value(), "a key that was read can be written");
  auto again = parsePrivateKey(*file);
  require(again.has_value(), "a written key reads back");
  require(again->ed25519 == key->ed25519 && again->comment == key->comment &&
              again->publicBlob == key->publicBlob,
          "a written key reads back unchanged");
  return 0;
}
