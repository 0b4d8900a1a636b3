// The YAML document tree: files come back byte for byte when untouched, edits
// change only what they name, and malformed text is refused with a position.
#include <gtest/gtest.h>

#include "yaml/document.h"

namespace vx::yaml {
namespace {

[[maybe_unused]] Document parsed(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : *Document::parse("");
}

constexpr std::string_view kKubeconfig = R"(apiVersion: v1
clusters:
- cluster:
    certificate-authority-data: LS0tLS1CRUdJTg==
    server: https://127.0.0.1:6443
  name: kind-dev
- cluster:
    server: https://prod.example.com
  name: prod
contexts:
- context:
    cluster: kind-dev
    user: kind-dev
  name: kind-dev
current-context: kind-dev
kind: Config
preferences: {}
users:
- name: kind-dev
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      args:
      - kube-token
      command: vx
      env: null
)";

constexpr std::string_view kCommented = R"(# My clusters.
# Edited by hand.

apiVersion: v1  # the only version

# Work clusters first.
clusters:
  - name: work   # main one
    cluster:
      server: 'https://work.example.com'
      # insecure-skip-tls-verify: true

  - name: home
    cluster:
      server: "https://home.lan:6443"
# trailing notes
#   more
)";

TEST(Document, UntouchedTextComesBackByteForByte) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  const Case cases[] = {
      {"kubectl kubeconfig", kKubeconfig},
      {"commented by hand", kCommented},
      {"anchors and aliases",
       "base: &base\n  region: eu  # default\n  size: 2\ndev:\n  <<: *base\n  size: 1\n"
       "list: &l [a, b]\nagain: *l\ntagged: !!str 12\n"},
      {"flow collections", "a: {x: 1, y: [2, 3]}  # flow\nb: [ 'q' , \"r\" ]\nc: []\nd: {}\n"},
      {"block scalars",
       "script: |\n  echo one\n    indented\n\n  echo two\nfolded: >-\n  a long\n  line\n"
       "keep: |+\n  kept\n\nnext: 1\nhdr: | # why\n  x\n"},
      {"crlf", "# head\r\na: 1\r\nb:\r\n  - x  # y\r\n  - 'z'\r\n"},
      {"nested sequences", "- - a\n  - b\n- - c\n"},
      {"plain multi-line", "a: one\n  two\nb: \"three\n  four\"\n"},
      {"explicit document", "%YAML 1.2\n---\na: 1\n...\n"},
      {"comment only", "# nothing here\n\n# yet\n"},
      {"empty", ""},
      {"top scalar", "# greeting\n--- hello  # there\n"},
      {"anchored sequence item", "- &one\n  name: a\n- *one\n- # why\n  name: b\n"},
  };
  for (const Case& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->emit(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vx::yaml
