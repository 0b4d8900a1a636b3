// The device key (an Ed25519 pair in the OpenSSH formats) and the request proof
// that binds each service request to this device.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vx::service {

// "vx@" + host name, or "vx@device" when the host name is unknown.
std::string keyComment();

// Makes sure the key pair exists (creating or repairing it) and returns the
// public key line: "ssh-ed25519 <base64> <comment>", without line feed.
Result<std::string> ensureKey(const Env& env);

// The 64-byte Ed25519 private key (seed then public key) from the key file.
Result<std::string> proofSigner(const Env& env);

// host[:port] + decoded path ("/" when empty) of a full URL.
Result<std::string> proofHTU(std::string_view url);

// A fresh proof for one request: compact JWS signed with the device key.
Result<std::string> makeProof(const Env& env, std::string_view method, std::string_view url,
                              TimePoint now);

// `count` bytes from the secure random source; falls back to the local time text.
std::string randomBytes(size_t count);

// "SHA256:" + unpadded base64 of the SHA-256 of the key blob of an
// authorized-keys line ("ssh-ed25519 AAAA... comment").
Result<std::string> fingerprintOfLine(std::string_view authorizedKeysLine);

// The fingerprint of the public key file, or "" when it is missing or does not parse.
std::string localKeyFingerprint(const Env& env);

}  // namespace vx::service
