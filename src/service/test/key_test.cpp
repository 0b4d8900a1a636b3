#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"
#include "service/config.h"
#include "service/key.h"
#include "service/sshkey.h"
#include "service/testing/temp_dir.h"

namespace vx::service {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

// A private directory removed at the end of the test.
// Runs a shell command; its standard output, or nullopt when it fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

bool haveSSHKeygen() {
  return platform::lookPath("ssh-keygen").has_value();
}

// Makes a key with ssh-keygen; `opts` are the type and format options.
std::string keygen(const TempDir& dir, const std::string& name, const std::string& opts,
                   const std::string& passphrase = "") {
  std::string path = dir / name;
  auto out = run("ssh-keygen -q " + opts + " -C keygen@test -N '" + passphrase + "' -f " + path);
  EXPECT_TRUE(out.has_value()) << "ssh-keygen " << opts;
  return path;
}

std::string readAll(const std::string& path) {
  return platform::readFile(path).value_or("");
}

unsigned modeOf(const std::string& path) {
  return platform::fileMode(path).value_or(0);
}

// The blob of an authorized-keys line, decoded.
std::string blobOf(std::string_view line) {
  auto key = sshkey::parseAuthorizedKey(line);
  return key ? key->blob : "";
}

TEST(SSHKey, Ed25519FileRoundTripsAndIsWrappedLikeSSHKeygen) {
  auto priv = sshkey::generateEd25519();
  ASSERT_TRUE(priv) << priv.error().message();
  ASSERT_EQ(priv->size(), 64u);
  EXPECT_EQ(sshkey::ed25519PublicFromSeed(priv->substr(0, 32)).value_or(""), priv->substr(32));

  auto pem = sshkey::marshalEd25519PrivateKey(*priv, "vx@test", 0x01020304);
  ASSERT_TRUE(pem);
  std::vector<std::string> lines = split(*pem, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines[lines.size() - 2], "-----END OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "") << "file ends with a line feed";
  for (size_t i = 1; i + 3 < lines.size(); i++) EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_LE(lines[lines.size() - 3].size(), 70u);

  auto key = sshkey::parsePrivateKey(*pem);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->isEd25519());
  EXPECT_EQ(key->ed25519, *priv);
  EXPECT_EQ(key->comment, "vx@test");
  EXPECT_EQ(key->publicBlob, sshkey::ed25519PublicBlob(priv->substr(32)));
}

TEST(SSHKey, RefusesDamagedEd25519Files) {
  auto priv = sshkey::generateEd25519();
  ASSERT_TRUE(priv);
  // The private section starts at byte 98; with comment "vx@test" it is 138
  // bytes plus 6 of padding.
  auto pem = sshkey::marshalEd25519PrivateKey(*priv, "vx@test", 7);
  ASSERT_TRUE(pem);
  std::string body;
  for (const auto& l : split(*pem, '\n')) {
    if (!l.starts_with("-----")) body += l;
  }
  std::string der = base64Decode(body).value_or("");
  ASSERT_EQ(der.size(), 98u + 144u);
  constexpr size_t kCipherAt = 19, kCheckAt = 98, kSeedAt = 161;

  struct Case {
    const char* name;
    size_t offset;
    char value;
    std::string error;
  } cases[] = {
      {"cipher other than none", kCipherAt + 3, 'x',
       "ssh: this private key is passphrase protected"},
      {"checkints differ", kCheckAt, '\x55', "ssh: checkint mismatch"},
      {"seed does not give the stored public key", kSeedAt, char(der[kSeedAt] ^ 1),
       "ssh: private key does not match its public key"},
      {"padding not 1,2,3...", der.size() - 1, '\x09', "ssh: padding not as expected"},
      {"magic", 0, 'X', "ssh: invalid openssh private key format"},
  };
  for (const auto& c : cases) {
    std::string bad = der;
    bad[c.offset] = c.value;
    std::string file = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(bad) +
                       "\n-----END OPENSSH PRIVATE KEY-----\n";
    auto key = sshkey::parsePrivateKey(file);
    EXPECT_EQ(key ? "" : key.error().message(), c.error) << c.name;
  }
  // Every truncation is refused (and none reads past the end).
  for (size_t n = 0; n < der.size(); n++) {
    std::string file = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(der.substr(0, n)) +
                       "\n-----END OPENSSH PRIVATE KEY-----\n";
    EXPECT_FALSE(sshkey::parsePrivateKey(file)) << "truncated to " << n;
  }
}

TEST(SSHKey, ReadsKeysMadeBySSHKeygen) {
  if (!haveSSHKeygen()) GTEST_SKIP() << "ssh-keygen not installed";
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;  // path of the private key
    std::string type;  // "" when parsing must fail
    std::string error;
  } cases[] = {
      {"ed25519", keygen(dir, "ed", "-t ed25519"), "ssh-ed25519", ""},
      {"openssh rsa", keygen(dir, "rsa", "-t rsa -b 2048"), "ssh-rsa", ""},
      {"pem rsa", keygen(dir, "pemrsa", "-t rsa -b 2048 -m PEM"), "ssh-rsa", ""},
      {"pkcs8 ecdsa", keygen(dir, "ec", "-t ecdsa -m PKCS8"), "ecdsa-sha2-nistp256", ""},
      {"passphrase", keygen(dir, "enc", "-t ed25519", "secret"), "",
       "ssh: this private key is passphrase protected"},
      {"passphrase pem rsa", keygen(dir, "encpem", "-t rsa -b 2048 -m PEM", "secret"), "",
       "ssh: this private key is passphrase protected"},
  };
  for (const auto& c : cases) {
    auto key = sshkey::parsePrivateKey(readAll(c.file));
    if (!c.type.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message();
      EXPECT_EQ(key->type, c.type) << c.name;
      // The public half agrees with the .pub ssh-keygen wrote beside it.
      EXPECT_EQ(key->publicBlob, blobOf(readAll(c.file + ".pub"))) << c.name;
    } else {
      EXPECT_EQ(key ? "parsed" : key.error().message(), c.error) << c.name;
    }
  }
  auto ed = sshkey::parsePrivateKey(readAll(dir / "ed"));
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->comment, "keygen@test");
  EXPECT_EQ(ed->ed25519.size(), 64u);
}

TEST(SSHKey, SSHKeygenReadsOurFileAndAgreesOnFingerprint) {
  if (!haveSSHKeygen()) GTEST_SKIP() << "ssh-keygen not installed";
  TempDir dir;
  auto priv = sshkey::generateEd25519();
  ASSERT_TRUE(priv);
  auto pem = sshkey::marshalEd25519PrivateKey(*priv, "vx@test", 99);
  ASSERT_TRUE(pem);
  ASSERT_TRUE(platform::writeFile(dir / "id", *pem, 0600));
  std::string line = sshkey::authorizedKey(sshkey::ed25519PublicBlob(priv->substr(32))).value();

  auto derived = run("ssh-keygen -y -f " + (dir / "id"));
  ASSERT_TRUE(derived) << "ssh-keygen could not read the key";
  EXPECT_EQ(trimSpace(*derived).substr(0, line.size()), line);

  ASSERT_TRUE(platform::writeFile(dir / "id.pub", line + " vx@test\n", 0644));
  auto listed = run("ssh-keygen -l -E sha256 -f " + (dir / "id.pub"));
  ASSERT_TRUE(listed);
  std::vector<std::string> fields = split(std::string(trimSpace(*listed)), ' ');
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fingerprintOfLine(line + " vx@test").value_or(""), fields[1]);
}

TEST(SSHKey, ParsesPrivateKeyGarbage) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty", "", "ssh: no key found"},
      {"text", "hello world\n", "ssh: no key found"},
      {"no end line", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "ssh: no key found"},
      {"bad base64",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n",
       "ssh: no key found"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "ssh: unsupported key type \"CERTIFICATE\""},
      {"rsa block of junk",
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "ssh: cannot parse \"RSA PRIVATE KEY\" block"},
  };
  for (const auto& c : cases) {
    auto key = sshkey::parsePrivateKey(c.data);
    EXPECT_EQ(key ? "parsed" : key.error().message(), c.error) << c.name;
  }
}

TEST(SSHKey, ParsesAuthorizedKeyLines) {
  auto priv = sshkey::generateEd25519();
  ASSERT_TRUE(priv);
  std::string blob = sshkey::ed25519PublicBlob(priv->substr(32));
  std::string b64 = base64Encode(blob);
  std::string shortBlob = base64Encode(sshkey::ed25519PublicBlob("short"));
  struct Case {
    const char* name;
    std::string text;
    std::string comment;
    std::string error;
  } cases[] = {
      {"with comment", "ssh-ed25519 " + b64 + " vx@host", "vx@host", ""},
      {"no comment, surrounding space", "  ssh-ed25519\t" + b64 + "  \n", "", ""},
      {"comment with spaces", "ssh-ed25519 " + b64 + " my key  ", "my key", ""},
      {"options first", "command=\"echo a b\",no-pty ssh-ed25519 " + b64 + " c", "c", ""},
      {"after comment lines", "# keys\n\nssh-ed25519 " + b64 + " c\n", "c", ""},
      {"type mismatch", "ssh-rsa " + b64, "",
       "ssh: key type \"ssh-rsa\" does not match the key's own type \"ssh-ed25519\""},
      {"bad base64", "ssh-ed25519 AAAA!!!! c", "", "ssh: key is not valid base64"},
      {"unknown type", "ssh-foo " + b64, "", "ssh: unknown key type \"ssh-foo\""},
      {"short ed25519 key", "ssh-ed25519 " + shortBlob, "",
       "ssh: invalid size 5 for Ed25519 public key"},
      {"empty", "", "", "ssh: no key found"},
  };
  for (const auto& c : cases) {
    auto key = sshkey::parseAuthorizedKey(c.text);
    EXPECT_EQ(key ? "" : key.error().message(), c.error) << c.name;
    if (key && c.error.empty()) {
      EXPECT_EQ(key->type, "ssh-ed25519") << c.name;
      EXPECT_EQ(key->blob, blob) << c.name;
      EXPECT_EQ(key->comment, c.comment) << c.name;
    }
  }
  // Fingerprint of a fixed blob: "SHA256:" and 43 characters of unpadded standard base64.
  std::string fp = sshkey::fingerprintSHA256(sshkey::ed25519PublicBlob(std::string(32, '\0')));
  EXPECT_TRUE(fp.starts_with("SHA256:")) << fp;
  EXPECT_EQ(fp.size(), 7u + 43u) << fp;
  EXPECT_EQ(fp.find('='), std::string::npos);
}

TEST(ProofHTU, KeepsHostPortAndDecodedPath) {
  struct Case {
    std::string url, want, error;
  } cases[] = {
      {"https://api.example.com:8443/api/vx/workspaces?x=1#f",
       "api.example.com:8443/api/vx/workspaces", ""},
      {"https://api.example.com", "api.example.com/", ""},
      {"https://api.example.com?q=1", "api.example.com/", ""},
      {"http://user:pw@127.0.0.1:9000/a", "127.0.0.1:9000/a", ""},
      {"https://h/a%20b/%2Fc", "h/a b//c", ""},
      {"http://[::1]:8080/x", "[::1]:8080/x", ""},
      {"HTTPS://Host.Example/P", "Host.Example/P", ""},
      {"/api/vx/workspaces", "", "no host in \"/api/vx/workspaces\""},
      {"mailto:someone@example.com", "", "no host in \"mailto:someone@example.com\""},
      {"http:///path", "", "no host in \"http:///path\""},
      {"https://h/%zz", "", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h:port/", "", "parse \"https://h:port/\": invalid port \":port\" after host"},
      {"https://h\n/", "", "parse \"https://h\\n/\": invalid control character in URL"},
      {"://h/", "", "parse \"://h/\": missing protocol scheme"},
      {"", "", "parse \"\": empty url"},
  };
  for (const auto& c : cases) {
    auto got = proofHTU(c.url);
    EXPECT_EQ(got.value_or(""), c.want) << c.url;
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.url;
  }
}

struct KeyDir {
  TempDir dir;
  MapEnv env;
  KeyDir() { env.set("VX_CONFIG_DIR", dir / "cfg"); }
};

// Splits a proof and checks what every proof must satisfy; returns the decoded parts.
struct Proof {
  json header, claims;
};
Proof checkProof(const std::string& proof, std::string_view wantPub) {
  std::vector<std::string> parts = split(proof, '.');
  EXPECT_EQ(parts.size(), 3u);
  if (parts.size() != 3) return {};
  EXPECT_EQ(proof.find_first_of("=+/"), std::string::npos) << proof;
  std::string sig = b64uDecode(parts[2]).value_or("");
  EXPECT_EQ(sig.size(), 64u);
  Proof p;
  p.header = parseJSON(b64uDecode(parts[0]).value_or("")).value_or(json());
  p.claims = parseJSON(b64uDecode(parts[1]).value_or("")).value_or(json());
  std::string x = b64uDecode(p.header["jwk"]["x"].get<std::string>()).value_or("");
  EXPECT_EQ(x, wantPub);
  EXPECT_TRUE(sshkey::verifyEd25519(x, parts[0] + "." + parts[1], sig)) << "signature";
  return p;
}

TEST(MakeProof, SignsHeaderAndClaimsWithTheDeviceKey) {
  KeyDir k;
  auto line = ensureKey(k.env);
  ASSERT_TRUE(line) << line.error().message();
  auto signer = proofSigner(k.env);
  ASSERT_TRUE(signer);
  std::string pub = signer->substr(32);
  EXPECT_EQ(blobOf(*line), sshkey::ed25519PublicBlob(pub));

  TimePoint now = Clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  auto first = makeProof(k.env, "get", "https://api.example:8443/api/vx/workspaces?all=1", now);
  auto second = makeProof(k.env, "get", "https://api.example:8443/api/vx/workspaces?all=1", now);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);

  std::vector<std::string> parts = split(*first, '.');
  ASSERT_EQ(parts.size(), 3u);
  // Exact bytes: key order as listed, compact, no HTML characters to escape here.
  EXPECT_EQ(b64uDecode(parts[0]).value_or(""),
            R"({"alg":"EdDSA","jwk":{"crv":"Ed25519","kty":"OKP","x":")" + b64u(pub) +
                R"("},"typ":"vx-proof+jwt"})");
  Proof p = checkProof(*first, pub);
  EXPECT_EQ(b64uDecode(parts[1]).value_or(""),
            R"({"htm":"GET","htu":"api.example:8443/api/vx/workspaces","iat":1700000000,"jti":")" +
                p.claims["jti"].get<std::string>() + R"("})");
  EXPECT_EQ(p.claims["jti"].get<std::string>().size(), 22u);

  Proof q = checkProof(*second, pub);
  EXPECT_NE(p.claims["jti"], q.claims["jti"]) << "two proofs in the same second";

  // HTML characters in the target are escaped as the service's encoder does.
  auto html = makeProof(k.env, "POST", "https://h/a%3Cb%3E%26", now);
  ASSERT_TRUE(html);
  EXPECT_NE(b64uDecode(split(*html, '.')[1]).value_or("").find(R"("htu":"h/a\u003cb\u003e\u0026")"),
            std::string::npos);
}

TEST(MakeProof, FailsWithoutAUsableEd25519Key) {
  KeyDir k;
  auto none = makeProof(k.env, "GET", "https://h/", Clock::now());
  EXPECT_FALSE(none) << "no key file";

  ASSERT_TRUE(ensureKey(k.env));
  auto noHost = makeProof(k.env, "GET", "/relative", Clock::now());
  EXPECT_EQ(noHost ? "" : noHost.error().message(), "no host in \"/relative\"");

  if (!haveSSHKeygen()) GTEST_SKIP() << "ssh-keygen not installed";
  for (const char* opts : {"-t rsa -b 2048", "-t rsa -b 2048 -m PEM"}) {
    std::string made = keygen(k.dir, "rsa", opts);
    ASSERT_TRUE(platform::writeFile(keyPath(k.env), readAll(made), 0600));
    auto r = makeProof(k.env, "GET", "https://h/", Clock::now());
    EXPECT_EQ(r ? "" : r.error().message(), "vx key is not ed25519") << opts;
    fs::remove(made);
    fs::remove(made + ".pub");
  }
  std::string enc = keygen(k.dir, "enc", "-t ed25519", "secret");
  ASSERT_TRUE(platform::writeFile(keyPath(k.env), readAll(enc), 0600));
  auto r = makeProof(k.env, "GET", "https://h/", Clock::now());
  EXPECT_EQ(r ? "" : r.error().message(), "ssh: this private key is passphrase protected");
}

TEST(EnsureKey, CreatesRepairsAndReplaces) {
  KeyDir k;
  std::string priv = keyPath(k.env), pub = pubPath(k.env);

  // Neither file: both are made, with owner-only private file and directory.
  auto line = ensureKey(k.env);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_TRUE(line->starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA")) << *line;
  EXPECT_TRUE(line->ends_with(" " + keyComment())) << *line;
  EXPECT_EQ(keyComment(), "vx@" + (platform::hostName().empty() ? "device" : platform::hostName()));
  EXPECT_EQ(readAll(pub), *line + "\n");
  EXPECT_EQ(modeOf(priv), 0600u);
  EXPECT_EQ(modeOf(configDir(k.env)), 0700u);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(pub), 0644u & ~unsigned(mask));
  EXPECT_EQ(localKeyFingerprint(k.env), fingerprintOfLine(*line).value_or("-"));
  std::string privBytes = readAll(priv);

  // Both present: the .pub text is returned as it is, not checked against the key.
  ASSERT_TRUE(platform::writeFile(pub, "  ssh-ed25519 whatever c \n", 0644));
  EXPECT_EQ(ensureKey(k.env).value_or(""), "ssh-ed25519 whatever c");
  EXPECT_EQ(localKeyFingerprint(k.env), "") << "a .pub that does not parse has no fingerprint";

  // Only the .pub missing (or blank): rebuilt from the private key, same public key.
  for (const char* blank : {"", " \n"}) {
    if (*blank == '\0')
      fs::remove(pub);
    else
      ASSERT_TRUE(platform::writeFile(pub, blank, 0644));
    auto repaired = ensureKey(k.env);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(*repaired, *line);
    EXPECT_EQ(readAll(pub), *line + "\n");
    EXPECT_EQ(readAll(priv), privBytes) << "the private key is never rewritten";
  }

  // Only the private key missing: a new pair replaces the old .pub.
  fs::remove(priv);
  auto fresh = ensureKey(k.env);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *line);
  EXPECT_EQ(readAll(pub), *fresh + "\n");
  EXPECT_EQ(blobOf(*fresh), sshkey::ed25519PublicBlob(proofSigner(k.env).value().substr(32)));

  // A private key that does not parse and no .pub: the parse error, no .pub written.
  ASSERT_TRUE(platform::writeFile(priv, "garbage", 0600));
  fs::remove(pub);
  auto broken = ensureKey(k.env);
  EXPECT_EQ(broken ? "" : broken.error().message(), "ssh: no key found");
  EXPECT_FALSE(platform::fileExists(pub));
}

TEST(EnsureKey, OpenSSHReadsTheKeyItWrites) {
  if (!haveSSHKeygen()) GTEST_SKIP() << "ssh-keygen not installed";
  KeyDir k;
  auto line = ensureKey(k.env);
  ASSERT_TRUE(line);
  auto derived = run("ssh-keygen -y -f " + keyPath(k.env));
  ASSERT_TRUE(derived) << "ssh-keygen could not read the key";
  std::string want = line->substr(0, line->rfind(' '));
  EXPECT_EQ(std::string(trimSpace(*derived)).substr(0, want.size()), want);

  // And a key ssh-keygen made gets its .pub repaired with our comment.
  std::string made = keygen(k.dir, "theirs", "-t ed25519");
  ASSERT_TRUE(platform::writeFile(keyPath(k.env), readAll(made), 0600));
  fs::remove(pubPath(k.env));
  auto repaired = ensureKey(k.env);
  ASSERT_TRUE(repaired) << repaired.error().message();
  std::string theirs(trimSpace(readAll(made + ".pub")));
  EXPECT_EQ(*repaired, theirs.substr(0, theirs.rfind(' ')) + " " + keyComment());
}

TEST(RandomBytes, GivesTheCountAskedFor) {
  EXPECT_EQ(randomBytes(16).size(), 16u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

}  // namespace
}  // namespace vx::service
