// The device key: created on first need, repaired when its public half is
// missing, and used to sign the proof that goes with every service request.
#include "service/key.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/platform.h"
#include "service/config.h"
#include "service/sshkey.h"

namespace vx::service {

namespace {

// Keeps an Ed25519 key pair on disk for the device and signs a short token with it for a request.
// ensureKey returns the public line: it goes through createKey when there is no private file, and
// rebuilds the .pub from the private key when only that is missing. makeProof creates no key:
// proofSigner reads the private file on each call, proofHTU reduces the URL to host and path
// through parseURL, and the result is header, claims and signature joined by dots. The two paths
// share no state but the files.
constexpr unsigned kPublicKeyMode = 0644;  // the public half is meant to be shared
constexpr size_t kJTIBytes = 16;

// "ssh-ed25519 AAAA... comment" for a public key blob.
Result<std::string> publicKeyLine(std::string_view blob) {
  auto authorized = sshkey::authorizedKey(blob);
  if (!authorized) return fail(authorized.error());
  return std::string(trimSpace(*authorized)) + " " + keyComment();
}

// Folds the bytes in base 31, wrapping at 32 bits: bytes 1, 2, 3, 4 give ((1 * 31 + 2) * 31 + 3) *
// 31 + 4 = 31810. The loop takes whatever length randomBytes returns, so its time text works too.
uint32_t randomCheckInt() {
  std::string r = randomBytes(4);
  uint32_t v = 0;
  for (char c : r) v = v * 31 + static_cast<unsigned char>(c);  // the time text is longer than 4
  return v;
}

Result<std::string> createKey(const Env& env) {
  auto priv = sshkey::generateEd25519();
  if (!priv) return fail(priv.error());
  auto pem = sshkey::marshalEd25519PrivateKey(*priv, keyComment(), randomCheckInt());
  if (!pem) return fail(pem.error());
  // The private half is saved first. If the .pub then fails, the next ensureKey rebuilds it; in
  // the other order a failure could leave a .pub without its private key, which
  // localKeyFingerprint would still report.
  if (auto r = platform::savePrivateFile(keyPath(env), *pem); !r) return fail(r.error());

  // The private key string is the seed followed by the public key, so the part after
  // kEd25519SeedSize is the public half. makeProof cuts it the same way.
  auto line = publicKeyLine(
      sshkey::ed25519PublicBlob(std::string_view(*priv).substr(sshkey::kEd25519SeedSize)));
  if (!line) return fail(line.error());
  if (auto r = platform::replaceFile(pubPath(env), *line + "\n", kPublicKeyMode); !r) {
    return fail(r.error());
  }
  // Returned without the newline that the file gets, which matches what ensureKey later reads back
  // through readFileTrim.
  return line;
}

}  // namespace

namespace {

// Percent-decoding; host text refuses characters that cannot appear in a host name.
Result<std::string> unescape(std::string_view s, bool host) {
  auto hexVal = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: in "a%4", i is 1 and 1 + 2 >= 3 refuses it.
      // "%41" gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) {
        return failf("invalid URL escape {}", quote(s.substr(i, 3)));
      }
      out.push_back(char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
      continue;
    }
    // The list includes brackets and the colon because parseHost hands over the IPv6 literal and
    // the port together with the name. Bytes from 0x80 up pass, so UTF-8 names get through.
    if (host && static_cast<unsigned char>(c) < 0x80) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr;
      if (!ok) return failf("invalid character {} in host name", quote(std::string_view(&c, 1)));
    }
    out.push_back(c);
  }
  return out;
}

// Expects the text with its colon. No port at all and a bare ":" both pass, as RFC 3986 allows an
// empty port.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host[:port] of an authority, decoded; IPv6 literals keep their brackets.
Result<std::string> parseHost(std::string_view host) {
  // An IPv6 literal has colons of its own, so its port is looked for only behind the last bracket:
  // "[::1]:8443" leaves ":8443".
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return failf("invalid port {} after host", quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return failf("invalid port {} after host", quote(port));
  }
  return unescape(host, /*host=*/true);
}

// An empty host is no error at this level; proofHTU is what refuses it.
struct ParsedURL {
  std::string host;  // with port, decoded
  std::string path;  // decoded
};

// Scheme, authority and path of a URL reference (RFC 3986), read as strictly as
// the service's own URL parser: bad escapes, bad ports and control characters fail.
Result<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return failf("invalid control character in URL");
    }
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  if (rest.empty()) return failf("empty url");

  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && later)) continue;
    if (c == ':') {
      if (i == 0) return failf("missing protocol scheme");
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  ParsedURL u;
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return u;  // opaque, as in "mailto:x": no host
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return failf("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);  // user information plays no part here
    }
    auto host = parseHost(authority);
    if (!host) return fail(host.error());
    u.host = std::move(*host);
  }
  auto path = unescape(rest, /*host=*/false);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

std::string keyComment() {
  std::string host = platform::hostName();
  return "vx@" + (host.empty() ? std::string("device") : host);
}

Result<std::string> ensureKey(const Env& env) {
  // A missing private key means a new pair, even over an existing .pub.
  if (!platform::fileExists(keyPath(env))) return createKey(env);

  std::string existing = readFileTrim(pubPath(env));
  // A blank .pub counts as missing, since readFileTrim gives "" for both. The private key is
  // parsed only when the line has to be rebuilt.
  if (!existing.empty()) return existing;

  auto data = platform::readFile(keyPath(env));
  if (!data) return fail(data.error());
  auto key = sshkey::parsePrivateKey(*data);
  if (!key) return fail(key.error());
  if (key->publicBlob.empty())
    return failf("ssh: cannot form the public key of a {} key", key->type);
  auto line = publicKeyLine(key->publicBlob);
  if (!line) return fail(line.error());
  // The line is what callers need; a .pub we cannot write is only a lost convenience.
  (void)platform::replaceFile(pubPath(env), *line + "\n", kPublicKeyMode);
  return line;
}

// Fails when there is no key file, and authedJSON then sends its request without a proof. Other
// key types are refused because makeProof's header names EdDSA and Ed25519 outright.
Result<std::string> proofSigner(const Env& env) {
  auto data = platform::readFile(keyPath(env));
  if (!data) return fail(data.error());
  auto key = sshkey::parsePrivateKey(*data);
  if (!key) return fail(key.error());
  if (!key->isEd25519()) return failf("vx key is not ed25519");
  return key->ed25519;
}

Result<std::string> proofHTU(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return fail(wrapf(u.error(), "parse {}: {}", quote(url), u.error().message()));
  if (u->host.empty()) return failf("no host in {}", quote(url));
  return u->host + (u->path.empty() ? std::string("/") : u->path);
}

Result<std::string> makeProof(const Env& env, std::string_view method, std::string_view url,
                              TimePoint now) {
  auto priv = proofSigner(env);
  if (!priv) return fail(priv.error());
  auto htu = proofHTU(url);
  if (!htu) return fail(htu.error());
  std::string_view pub = std::string_view(*priv).substr(sshkey::kEd25519SeedSize);

  ojson jwk = ojson::object();
  jwk["crv"] = "Ed25519";
  jwk["kty"] = "OKP";
  jwk["x"] = b64u(pub);
  ojson header = ojson::object();
  header["alg"] = "EdDSA";
  header["jwk"] = std::move(jwk);
  header["typ"] = "vx-proof+jwt";

  ojson claims = ojson::object();
  claims["htm"] = toUpper(method);
  claims["htu"] = *htu;
  claims["iat"] = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Two proofs for the same method and URL within one second would otherwise carry equal claims;
  // this value tells them apart.
  claims["jti"] = b64u(randomBytes(kJTIBytes));

  const JSONStyle compact{.indent = -1, .escapeHTML = true};
  // The signature covers exactly these bytes, dot included, so the string is built once and then
  // both signed and returned.
  std::string input = b64u(encodeJSON(header, compact)) + "." + b64u(encodeJSON(claims, compact));
  auto sig = sshkey::signEd25519(*priv, input);
  if (!sig) return fail(sig.error());
  return input + "." + b64u(*sig);
}

// The fallback text has its own length whatever `count` says, so callers must not count on an
// exact size.
std::string randomBytes(size_t count) {
  if (auto r = platform::secureRandom(count)) return std::move(*r);
  // Uniqueness is what the caller needs most; the time text still differs per call.
  return formatRFC3339Local(Clock::now());
}

// Only the key blob is hashed, so lines that differ just in their comment give the same
// fingerprint.
Result<std::string> fingerprintOfLine(std::string_view authorizedKeysLine) {
  auto key = sshkey::parseAuthorizedKey(authorizedKeysLine);
  if (!key) return fail(key.error());
  return sshkey::fingerprintSHA256(key->blob);
}

// A missing, blank or unparsable .pub gives "" rather than an error, and no key is created or
// repaired here.
std::string localKeyFingerprint(const Env& env) {
  std::string line = readFileTrim(pubPath(env));
  if (line.empty()) return "";
  auto fp = fingerprintOfLine(line);
  return fp ? *fp : std::string();
}

}  // namespace vx::service
