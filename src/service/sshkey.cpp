// OpenSSH key formats and Ed25519 through OpenSSL's EVP interface. The error
// texts follow the "ssh: ..." wording users know from other SSH tooling.
#include "service/sshkey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vx::service::sshkey {

namespace {

constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kOpenSSHBlock = "OPENSSH PRIVATE KEY";
// ssh-keygen wraps the armoured body at 70 columns (not PEM's usual 64).
constexpr size_t kOpenSSHLineWidth = 70;
// Unencrypted private sections are padded to the "none" cipher's block size.
constexpr size_t kNoneCipherBlock = 8;

using crypto::Bn;
using crypto::MdCtx;
using crypto::Pkey;

// The 64-byte form of an Ed25519 key (seed, then public key), or none when the
// key is not one.
std::optional<std::string> rawEd25519(EVP_PKEY* k) {
  std::string seed(kEd25519SeedSize, '\0'), pub(kEd25519PublicSize, '\0');
  size_t seedLen = seed.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(seed.data()), &seedLen) !=
          1 ||
      EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &pubLen) != 1 ||
      seedLen != kEd25519SeedSize || pubLen != kEd25519PublicSize) {
    return std::nullopt;
  }
  return seed + pub;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// --- SSH wire encoding (RFC 4251 section 5) ---

void putU32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, uint32_t(s.size()));
  out.append(s);
}

// An mpint from big-endian magnitude bytes: no leading zeros, one zero byte in
// front when the top bit is set so that the number reads as positive.
void putMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string v;
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0) {
    v.push_back('\0');
  }
  v.append(magnitude);
  putString(out, v);
}

struct WireReader {
  std::string_view rest;

  bool u32(uint32_t& v) {
    if (rest.size() < 4) return false;
    const unsigned char* p = bytes(rest);
    v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    rest.remove_prefix(4);
    return true;
  }
  bool str(std::string_view& s) {
    uint32_t n = 0;
    if (!u32(n) || rest.size() < n) return false;
    s = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

// --- PEM armour (RFC 7468, with the RFC 1421 headers of legacy encrypted keys) ---

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string der;
};

std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// The first well-formed PEM block of `data`, if any.
std::optional<PemBlock> decodePEM(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  while (!rest.empty()) {
    std::string_view line = trimSpace(nextLine(rest));
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
        line.size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    PemBlock block;
    block.type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    const std::string end = "-----END " + block.type + "-----";

    std::string_view body = rest;
    bool inHeaders = true, ended = false;
    std::string b64;
    while (!body.empty()) {
      std::string_view l = trimSpace(nextLine(body));
      if (l == end) {
        ended = true;
        break;
      }
      if (inHeaders) {
        if (size_t colon = l.find(':'); colon != std::string_view::npos) {
          block.headers.emplace_back(std::string(trimSpace(l.substr(0, colon))),
                                     std::string(trimSpace(l.substr(colon + 1))));
          continue;
        }
        inHeaders = false;
      }
      for (char c : l) {
        if (c != ' ' && c != '\t' && c != '\r') b64.push_back(c);
      }
    }
    if (!ended) return std::nullopt;
    auto der = base64Decode(b64);
    if (!der) return std::nullopt;
    block.der = std::move(*der);
    return block;
  }
  return std::nullopt;
}

std::string encodePEM(std::string_view type, std::string_view der, size_t width) {
  std::string b64 = base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += width) {
    out.append(b64, i, width);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// --- the OpenSSH private key format (PROTOCOL.key in OpenSSH's sources) ---

Result<PrivateKey> parseOpenSSH(std::string_view der) {
  constexpr std::string_view kMalformed = "ssh: malformed OpenSSH private key";
  if (!der.starts_with(kOpenSSHMagic)) return failf("ssh: invalid openssh private key format");
  WireReader r{der.substr(kOpenSSHMagic.size())};
  std::string_view cipher, kdf, kdfOptions, outerPublic, privSection;
  uint32_t count = 0;
  if (!r.str(cipher) || !r.str(kdf) || !r.str(kdfOptions) || !r.u32(count)) {
    return fail(Error(std::string(kMalformed)));
  }
  if (cipher != "none" || kdf != "none") return fail(Error(std::string(kErrPassphraseText)));
  if (count != 1) return failf("ssh: multi-key files are not supported");
  if (!r.str(outerPublic) || !r.str(privSection)) return fail(Error(std::string(kMalformed)));

  WireReader p{privSection};
  uint32_t check1 = 0, check2 = 0;
  std::string_view type;
  if (!p.u32(check1) || !p.u32(check2) || !p.str(type)) return fail(Error(std::string(kMalformed)));
  if (check1 != check2) return failf("ssh: checkint mismatch");

  std::string_view outerType;
  if (WireReader o{outerPublic}; !o.str(outerType) || outerType != type) {
    return failf("ssh: public key type {} does not match private key type {}", quote(outerType),
                 quote(type));
  }

  PrivateKey key;
  key.type = std::string(type);
  key.publicBlob = std::string(outerPublic);
  // Only Ed25519 secrets are taken out; other types are named so callers can refuse them.
  if (!key.isEd25519()) return key;

  std::string_view pub, priv, comment;
  if (!p.str(pub) || !p.str(priv) || !p.str(comment)) return fail(Error(std::string(kMalformed)));
  if (pub.size() != kEd25519PublicSize || priv.size() != kEd25519PrivateSize) {
    return failf("ssh: private key unexpected length");
  }
  for (size_t i = 0; i < p.rest.size(); i++) {
    if (static_cast<unsigned char>(p.rest[i]) != i + 1)
      return failf("ssh: padding not as expected");
  }
  // A key whose halves disagree would sign with one key and advertise another.
  auto derived = ed25519PublicFromSeed(priv.substr(0, kEd25519SeedSize));
  if (!derived) return fail(derived.error());
  if (*derived != pub || priv.substr(kEd25519SeedSize) != pub ||
      ed25519PublicBlob(pub) != outerPublic) {
    return failf("ssh: private key does not match its public key");
  }
  key.ed25519 = std::string(priv);
  key.comment = std::string(comment);
  return key;
}

// The SSH public blob of an OpenSSL key, for the types OpenSSH reads from PEM files.
std::string publicBlobOf(EVP_PKEY* k, std::string_view sshType) {
  std::string blob;
  if (sshType == "ssh-rsa") {
    BIGNUM* nRaw = nullptr;
    BIGNUM* eRaw = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &nRaw);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &eRaw);
    Bn n(nRaw), e(eRaw);
    if (!n || !e) return "";
    auto mag = [](const BIGNUM* b) {
      std::string s(size_t(BN_num_bytes(b)), '\0');
      BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
      return s;
    };
    putString(blob, sshType);
    putMpint(blob, mag(e.get()));
    putMpint(blob, mag(n.get()));
    return blob;
  }
  if (sshType.starts_with("ecdsa-sha2-")) {
    std::array<unsigned char, 160> point{};
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &len) != 1) {
      return "";
    }
    putString(blob, sshType);
    putString(blob, sshType.substr(std::string_view("ecdsa-sha2-").size()));
    putString(blob, std::string_view(reinterpret_cast<const char*>(point.data()), len));
    return blob;
  }
  return "";
}

// PKCS#1, SEC 1 and PKCS#8 private keys, read by OpenSSL.
Result<PrivateKey> parseDER(const PemBlock& block) {
  const unsigned char* p = bytes(block.der);
  Pkey k(d2i_AutoPrivateKey(nullptr, &p, long(block.der.size())));
  if (!k) return failf("ssh: cannot parse {} block", quote(block.type));

  PrivateKey key;
  switch (EVP_PKEY_get_base_id(k.get())) {
    case EVP_PKEY_RSA:
      key.type = "ssh-rsa";
      break;
    case EVP_PKEY_DSA:
      key.type = "ssh-dss";
      break;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len);
      std::string_view g(group, len);
      if (g == "prime256v1" || g == "P-256")
        key.type = "ecdsa-sha2-nistp256";
      else if (g == "secp384r1" || g == "P-384")
        key.type = "ecdsa-sha2-nistp384";
      else if (g == "secp521r1" || g == "P-521")
        key.type = "ecdsa-sha2-nistp521";
      else
        return failf("ssh: unsupported curve {}", quote(g));
      break;
    }
    case EVP_PKEY_ED25519: {
      auto raw = rawEd25519(k.get());
      if (!raw) return failf("ssh: cannot read the Ed25519 key of {} block", quote(block.type));
      key.type = std::string(kEd25519Type);
      key.ed25519 = *raw;
      key.publicBlob = ed25519PublicBlob(raw->substr(kEd25519SeedSize));
      return key;
    }
    default:
      return failf("ssh: unsupported key type {}", quote(block.type));
  }
  key.publicBlob = publicBlobOf(k.get(), key.type);
  return key;
}

bool isKeyType(std::string_view t) {
  static constexpr std::string_view kKnown[] = {
      "ssh-ed25519",
      "ssh-rsa",
      "ssh-dss",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  for (std::string_view k : kKnown) {
    if (t == k) return true;
  }
  // Certificates: "<type>-cert-v01@openssh.com".
  return t.ends_with("-cert-v01@openssh.com");
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Splits off the first field; an options field may hold quoted blanks.
std::string_view takeField(std::string_view& s) {
  size_t i = 0;
  bool quoted = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (quoted && c == '\\' && i + 1 < s.size()) {
      i++;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && isBlank(c)) {
      break;
    }
  }
  std::string_view field = s.substr(0, i);
  s = trimSpace(s.substr(i));
  return field;
}

// Checks that a blob is a well-formed public key of the type it names.
Result<std::string> checkPublicBlob(std::string_view blob) {
  WireReader r{blob};
  std::string_view type;
  if (!r.str(type) || type.empty()) return failf("ssh: malformed public key");
  if (type == kEd25519Type) {
    std::string_view pub;
    if (!r.str(pub)) return failf("ssh: malformed public key");
    if (pub.size() != kEd25519PublicSize) {
      return failf("ssh: invalid size {} for Ed25519 public key", pub.size());
    }
    if (!r.rest.empty()) return failf("ssh: trailing junk in public key");
  } else if (type == "ssh-rsa") {
    std::string_view e, n;
    if (!r.str(e) || !r.str(n)) return failf("ssh: malformed public key");
    if (!r.rest.empty()) return failf("ssh: trailing junk in public key");
  }
  return std::string(type);
}

Result<PublicKey> parseKeyLine(std::string_view line) {
  std::string_view rest = line;
  std::string_view first = takeField(rest);
  std::string_view type = first;
  if (!isKeyType(type)) type = takeField(rest);  // the first field may hold options
  if (!isKeyType(type)) return failf("ssh: unknown key type {}", quote(first));
  std::string_view b64 = takeField(rest);
  auto blob = base64Decode(b64);
  if (!blob || blob->empty()) return failf("ssh: key is not valid base64");
  auto inner = checkPublicBlob(*blob);
  if (!inner) return fail(inner.error());
  if (*inner != type) {
    return failf("ssh: key type {} does not match the key's own type {}", quote(type),
                 quote(*inner));
  }
  return PublicKey{std::string(type), std::move(*blob), std::string(rest)};
}

}  // namespace

Result<std::string> generateEd25519() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return failf("ed25519: key generation failed");
  auto pair = rawEd25519(k.get());
  if (!pair) return failf("ed25519: cannot read the generated key");
  return *pair;
}

Result<std::string> ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return failf("ed25519: bad seed length {}", seed.size());
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!k) return failf("ed25519: invalid private key");
  std::string pub(kEd25519PublicSize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kEd25519PublicSize) {
    return failf("ed25519: cannot derive the public key");
  }
  return pub;
}

Result<std::string> signEd25519(std::string_view priv, std::string_view message) {
  if (priv.size() != kEd25519PrivateSize) {
    return failf("ed25519: bad private key length {}", priv.size());
  }
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(priv), kEd25519SeedSize));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!k || !ctx) return failf("ed25519: invalid private key");
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // Pure Ed25519 hashes the message itself: no digest is named.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return failf("ed25519: signing failed");
  }
  return sig;
}

bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view signature) {
  if (pub.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!k || !ctx) return false;
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

std::string ed25519PublicBlob(std::string_view pub) {
  std::string blob;
  putString(blob, kEd25519Type);
  putString(blob, pub);
  return blob;
}

Result<std::string> marshalEd25519PrivateKey(std::string_view priv, std::string_view comment,
                                             uint32_t checkInt) {
  if (priv.size() != kEd25519PrivateSize) {
    return failf("ed25519: bad private key length {}", priv.size());
  }
  std::string_view pub = priv.substr(kEd25519SeedSize);
  std::string section;
  putU32(section, checkInt);
  putU32(section, checkInt);
  putString(section, kEd25519Type);
  putString(section, pub);
  putString(section, priv);
  putString(section, comment);
  for (char pad = 1; section.size() % kNoneCipherBlock != 0; pad++) section.push_back(pad);

  std::string body(kOpenSSHMagic);
  putString(body, "none");  // cipher
  putString(body, "none");  // key derivation
  putString(body, "");      // key derivation options
  putU32(body, 1);          // number of keys
  putString(body, ed25519PublicBlob(pub));
  putString(body, section);
  return encodePEM(kOpenSSHBlock, body, kOpenSSHLineWidth);
}

Result<PrivateKey> parsePrivateKey(std::string_view data) {
  auto block = decodePEM(data);
  if (!block) return failf("ssh: no key found");
  for (const auto& [name, value] : block->headers) {
    // Legacy PEM encryption ("Proc-Type: 4,ENCRYPTED" with a DEK-Info header).
    if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) {
      return fail(Error(std::string(kErrPassphraseText)));
    }
  }
  if (block->type == kOpenSSHBlock) return parseOpenSSH(block->der);
  if (block->type == "ENCRYPTED PRIVATE KEY") return fail(Error(std::string(kErrPassphraseText)));
  if (block->type == "RSA PRIVATE KEY" || block->type == "EC PRIVATE KEY" ||
      block->type == "DSA PRIVATE KEY" || block->type == "PRIVATE KEY") {
    return parseDER(*block);
  }
  return failf("ssh: unsupported key type {}", quote(block->type));
}

Result<std::string> authorizedKey(std::string_view blob) {
  auto type = checkPublicBlob(blob);
  if (!type) return fail(type.error());
  return *type + " " + base64Encode(blob);
}

Result<PublicKey> parseAuthorizedKey(std::string_view text) {
  std::optional<Error> firstError;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = trimSpace(nextLine(rest));
    if (line.empty() || line.front() == '#') continue;
    auto key = parseKeyLine(line);
    if (key) return key;
    if (!firstError) firstError = key.error();
  }
  if (firstError) return fail(*firstError);
  return failf("ssh: no key found");
}

std::string fingerprintSHA256(std::string_view blob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
  return "SHA256:" +
         base64Encode(std::string_view(reinterpret_cast<const char*>(md), len), /*pad=*/false);
}

}  // namespace vx::service::sshkey
