// OpenSSH key formats: the private key file ("openssh-key-v1" in PEM armour),
// authorized-keys lines and SHA-256 fingerprints, with Ed25519 done by OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::service::sshkey {

inline constexpr std::string_view kEd25519Type = "ssh-ed25519";
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519PrivateSize = 64;  // seed then public key
inline constexpr size_t kEd25519SignatureSize = 64;

// A private key as read from a key file. Only Ed25519 keys carry their secret;
// other types are recognised so that callers can say what is wrong with them.
struct PrivateKey {
  std::string type;        // SSH key type: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string publicBlob;  // wire encoding of the public key; empty when it cannot be formed
  std::string ed25519;     // seed then public key (64 bytes), Ed25519 keys only
  std::string comment;     // from the OpenSSH format; empty for other formats
  bool isEd25519() const { return type == kEd25519Type; }
};

// A public key from an authorized-keys line.
struct PublicKey {
  std::string type;     // the key type named inside the blob
  std::string blob;     // wire encoding
  std::string comment;  // the rest of the line, trimmed; may be empty
};

// --- Ed25519 ---
// A fresh key pair from OpenSSL's generator: seed then public key (64 bytes).
Result<std::string> generateEd25519();
// The public key (32 bytes) belonging to a 32-byte seed.
Result<std::string> ed25519PublicFromSeed(std::string_view seed);
// Pure Ed25519 signature (64 bytes) of `message`; `priv` is seed then public key.
Result<std::string> signEd25519(std::string_view priv, std::string_view message);
bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view signature);
// Wire encoding of an Ed25519 public key: string "ssh-ed25519", string key.
std::string ed25519PublicBlob(std::string_view pub);

// --- private key files ---
// The PEM-armoured OpenSSH private key file for an Ed25519 key, unencrypted,
// body wrapped at 70 columns as ssh-keygen writes it. `checkInt` is the random
// pair of equal words that tells a wrong passphrase from a right one.
Result<std::string> marshalEd25519PrivateKey(std::string_view priv, std::string_view comment,
                                             uint32_t checkInt);
// Reads the first private key PEM block of `data`: the OpenSSH format, or the
// PKCS#1, SEC 1 and PKCS#8 blocks ("RSA PRIVATE KEY", "EC PRIVATE KEY",
// "PRIVATE KEY"). Encrypted keys fail with errPassphraseText.
Result<PrivateKey> parsePrivateKey(std::string_view data);
inline constexpr std::string_view kErrPassphraseText =
    "ssh: this private key is passphrase protected";

// --- public keys ---
// "type base64" of a public key blob (the authorized-keys form without comment).
Result<std::string> authorizedKey(std::string_view blob);
// Parses the first key line of authorized-keys text: optional options, the key
// type, the base64 blob (whose own type must match) and an optional comment.
Result<PublicKey> parseAuthorizedKey(std::string_view text);
// "SHA256:" + unpadded standard base64 of the SHA-256 digest of the blob.
std::string fingerprintSHA256(std::string_view blob);

}  // namespace vx::service::sshkey
