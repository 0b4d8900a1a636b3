// The YAML document tree: files come back byte for byte when untouched, edits
// change only what they name, and malformed text is refused with a position.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "yaml/document.h"
#include "yaml/test/alias_bomb.h"
#include "yaml/values.h"

namespace vx::yaml {
namespace {

// A failed parse is recorded with EXPECT, as ASSERT works only in functions that return void. The
// caller then gets an empty document and runs on, so later failures in the same test may only
// follow from the first.
Document parsed(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : *Document::parse("");
}

// Sequence dashes sit in the same column as their parent key here, while kCommented indents them
// by two. The editing cases use both texts to check that added items follow the layout already in
// the file.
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

// Holds what a reader could easily lose: three spaces before a line comment, a commented-out key
// after the last pair of a mapping, a blank line between items, both quote styles, and comments
// after the last value.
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
      {"empty last item", "- ~\n-\n"},
      {"top scalar", "# greeting\n--- hello  # there\n"},
      {"anchored sequence item", "- &one\n  name: a\n- *one\n- # why\n  name: b\n"},
  };
  // ASSERT ends the whole test at the first text that does not parse, so the cases after it do not
  // run. A text that parses but emits differently is only recorded, and the loop goes on.
  for (const Case& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->emit(), c.text) << c.name;
  }
}

TEST(Document, ReadsValuesStylesAndComments) {
  Document doc = parsed(kCommented);
  const Node* clusters = doc.root()->get("clusters");
  ASSERT_NE(clusters, nullptr);
  ASSERT_TRUE(clusters->isSequence());
  const Node* work = clusters->findNamed("work");
  ASSERT_NE(work, nullptr);
  const Node* server = work->get("cluster")->get("server");
  EXPECT_EQ(server->value(), "https://work.example.com");
  EXPECT_EQ(server->style(), ScalarStyle::singleQuoted);
  // The comment after "- name: work" belongs to the innermost pair on that line, the item's "name"
  // entry. The sequence entry that holds the item therefore has none.
  EXPECT_EQ(clusters->entries()[0].lineComment, "");
  // The three spaces before the # are part of the stored comment; without them the line could not
  // be written back byte for byte.
  EXPECT_EQ(work->entries()[0].lineComment, "   # main one");
  // Entry 1 is "clusters", after "apiVersion". The blank line before its comment is kept as an
  // empty string, so the lines above a pair come back in number and order.
  EXPECT_EQ(doc.root()->entries()[1].above,
            (std::vector<std::string>{"", "# Work clusters first."}));
  EXPECT_EQ(clusters->findNamed("nope"), nullptr);
  EXPECT_EQ(doc.root()->get("nope"), nullptr);

  Document anchors = parsed("a: &x !!str 1\nb: *x\nc: |-\n  t\nd:\n");
  EXPECT_EQ(anchors.root()->get("a")->anchor(), "x");
  EXPECT_EQ(anchors.root()->get("a")->tag(), "!!str");
  // An alias stays a node of its own kind in the tree and is not followed. Its value is the
  // anchor's name without the star, so "*x" gives "x".
  EXPECT_EQ(anchors.root()->get("b")->kind(), Kind::alias);
  EXPECT_EQ(anchors.root()->get("b")->value(), "x");
  EXPECT_EQ(anchors.root()->get("c")->style(), ScalarStyle::literal);
  // The "|-" indicator strips the final line break, so the value is "t" and not "t\n".
  EXPECT_EQ(anchors.root()->get("c")->value(), "t");
  // A key with nothing after its colon still has a node, which reads as null. Only a key that is
  // absent gives a null pointer, as "nope" does above.
  EXPECT_TRUE(anchors.root()->get("d")->isNull());
}

TEST(Document, EditsChangeOnlyWhatTheyName) {
  struct Case {
    const char* name;
    std::string_view text;
    // Returns void because the ASSERT macros inside the edits need it. A failed ASSERT leaves only
    // the edit, and the loop below still compares the emitted text.
    std::function<void(Document&)> edit;
    std::string_view want;
  };
  const Case cases[] = {
      {"replace a value keeps the key's comments", "# top\na: 1  # one\nb: 2\n",
       [](Document& d) { ASSERT_TRUE(d.root()->set("a", Node::string("x"))); },
       "# top\na: x  # one\nb: 2\n"},
      {"new strings quoted only when plain would read differently", "a: 1\n",
       [](Document& d) {
         Node* r = d.root();
         // Plain, this would read back as a boolean. The next ones would turn into a comment,
         // break the line, or, for the empty string, read as null. The URL stays plain because no
         // blank follows its colons, and the key "a b" because inner spaces are harmless.
         ASSERT_TRUE(r->set("b", Node::string("true")));
         ASSERT_TRUE(r->set("c", Node::string("#x")));
         ASSERT_TRUE(r->set("d", Node::string("two\nlines \"q\"")));
         ASSERT_TRUE(r->set("e", Node::string("https://h:1/p")));
         ASSERT_TRUE(r->set("a b", Node::string("")));
       },
       "a: 1\nb: \"true\"\nc: \"#x\"\nd: \"two\\nlines \\\"q\\\"\"\ne: https://h:1/p\na b: \"\"\n"},
      {"append a named item in kubectl layout", kKubeconfig,
       [](Document& d) {
         // The wanted text lists "name" before "cluster", so the item must keep the order of the
         // JSON text. The empty list "x" stays in flow form, as block style has no way to write an
         // empty collection.
         auto item = ojson::parse(R"({"name":"new","cluster":{"server":"https://n","x":[]}})");
         // No item is called "new", so this one is appended. With "prod" removed further down, it
         // ends up directly after "kind-dev".
         ASSERT_TRUE(d.root()->get("clusters")->setNamed(Node::fromJSON(item)));
         ASSERT_TRUE(d.root()->remove("preferences"));
         // Takes away the only user. The key must then read "users: []", because a bare "users:"
         // would turn the list into null. The same goes for "contexts".
         ASSERT_TRUE(d.root()->get("users")->removeNamed("kind-dev"));
         ASSERT_TRUE(d.root()->get("contexts")->removeNamed("kind-dev"));
         ASSERT_TRUE(d.root()->get("clusters")->removeNamed("prod"));
       },
       R"(apiVersion: v1
clusters:
- cluster:
    certificate-authority-data: LS0tLS1CRUdJTg==
    server: https://127.0.0.1:6443
  name: kind-dev
- name: new
  cluster:
    server: https://n
    x: []
contexts: []
current-context: kind-dev
kind: Config
users: []
)"},
      {"replace a named item keeps its comments", kCommented,
       [](Document& d) {
         Node item = Node::mapping();
         ASSERT_TRUE(item.set("name", Node::string("work")));
         ASSERT_TRUE(item.set("cluster", Node::fromJSON(json{{"server", "https://w2"}})));
         // An item named "work" exists, so it is replaced where it stands. The comment on its
         // name, the commented-out key and the blank line after it survive, while the server loses
         // its single quotes with its old value.
         ASSERT_TRUE(d.root()->get("clusters")->setNamed(std::move(item)));
         // The new key goes after the last pair but before the trailing notes, and its dash is
         // indented by two like those under "clusters".
         ASSERT_TRUE(d.root()->set("users", Node::fromJSON(json::parse(R"([{"name":"u"}])"))));
       },
       R"(# My clusters.
# Edited by hand.

apiVersion: v1  # the only version

# Work clusters first.
clusters:
  - name: work   # main one
    cluster:
      server: https://w2
      # insecure-skip-tls-verify: true

  - name: home
    cluster:
      server: "https://home.lan:6443"
users:
  - name: u
# trailing notes
#   more
)"},
      {"an edited flow collection turns to block style", "a: {x: 1, y: [2]}\nb: [c]\n",
       [](Document& d) { ASSERT_TRUE(d.root()->get("a")->get("y")->append(Node::string("3"))); },
       "a:\n  x: 1\n  y:\n  - 2\n  - \"3\"\nb: [c]\n"},
      {"an empty document becomes a mapping below its comments", "# only a comment\n",
       [](Document& d) {
         // A text with only comments has no mapping to edit yet. rootMapping makes one, and the
         // comment stays above it.
         auto m = d.rootMapping();
         ASSERT_TRUE(m);
         ASSERT_TRUE((*m)->set("kind", Node::string("Config")));
       },
       "# only a comment\nkind: Config\n"},
      {"a text of only spaces becomes a mapping without reading before its start", "  ",
       [](Document& d) {
         auto m = d.rootMapping();
         ASSERT_TRUE(m);
         ASSERT_TRUE((*m)->set("kind", Node::string("Config")));
       },
       "kind: Config\n"},
      {"a null top becomes a mapping on a line of its own", "# head\n--- ~\n",
       [](Document& d) {
         // The null shares its line with the "---" marker. The mapping that takes its place starts
         // on the next line, and both the marker and the comment above it stay.
         auto m = d.rootMapping();
         ASSERT_TRUE(m);
         ASSERT_TRUE((*m)->set("kind", Node::string("Config")));
       },
       "# head\n---\nkind: Config\n"},
      {"a replaced scalar takes the comment on its line along", "a: 1 # old\n# keep\nb: 2\n",
       [](Document& d) {
         // Unlike set in the first case, which keeps "# one", replace drops "# old" together with
         // the value. "# keep" stands on a line of its own above "b" and survives the replacing of
         // b's value.
         ASSERT_TRUE(d.root()->replace("a", Node::string("x")));
         ASSERT_TRUE(d.root()->replace("b", Node::string("z")));
       },
       "a: x\n# keep\nb: z\n"},
      {"crlf stays crlf", "a: 1\r\nb: |\r\n  x\r\n",
       [](Document& d) {
         // The elements are not pairs, so this is the list [1, null]. Its new lines must end in
         // \r\n like the rest of the text.
         ASSERT_TRUE(d.root()->set("c", Node::fromJSON(json{1, nullptr})));
       },
       "a: 1\r\nb: |\r\n  x\r\nc:\r\n- 1\r\n- null\r\n"},
  };
  for (const Case& c : cases) {
    // Puts the case's name on every failure below, including those raised inside parsed and the
    // edit, which do not know which case is running.
    SCOPED_TRACE(c.name);
    Document doc = parsed(c.text);
    c.edit(doc);
    EXPECT_EQ(doc.emit(), c.want);
    // What was written reads back and writes out the same.
    EXPECT_EQ(parsed(doc.emit()).emit(), c.want);
  }
}

TEST(Document, EditsOnTheWrongKindFail) {
  Document doc = parsed("a: [1]\nb: x\n");
  EXPECT_FALSE(doc.root()->get("a")->set("k", Node::string("v")));
  EXPECT_FALSE(doc.root()->append(Node::string("v")));
  // Here the target is a sequence as needed; it is the item that does not fit, since a scalar has
  // no "name" to be found by.
  EXPECT_FALSE(doc.root()->get("a")->setNamed(Node::string("v")));
  // Removing an absent key is a failure and not a silent success, so callers must expect it.
  EXPECT_FALSE(doc.root()->remove("missing"));
  EXPECT_FALSE(doc.root()->get("b")->removeNamed("x"));
  Document list = parsed("- 1\n");
  // Only an empty or null top may become a mapping. A list is refused, as turning it into one
  // would throw its items away.
  EXPECT_FALSE(list.rootMapping());
}

// Document is stricter here than parseYAML, which reads malformed UTF-8 bytes as U+FFFD and goes
// on.
TEST(Document, MalformedTextIsRefusedWithItsPosition) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view message;
  };
  // Columns count from 1: in "a: 1\rb: 2" the carriage return is the fifth character. The NUL case
  // passes its length, 13, because a string_view made from a bare literal would end at the NUL.
  const Case cases[] = {
      {"unclosed flow", "a: [1, 2\n", "yaml: line "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "yaml: line 3, column "},
      {"second document", "a: 1\n---\nb: 2\n", "more than one document"},
      {"empty second document", "a: 1\n---\n", "more than one document"},
      {"undefined alias", "a: *nope\n", "yaml: line 1"},
      {"NUL ends what libfyaml reads", std::string_view("a: 1\nb: \0 *x\n", 13),
       "yaml: line 2, column 4: a NUL"},
      {"block key", "? - a\n: b\n", "yaml: line 1, column 3: a block collection as a mapping key"},
      {"empty key", "a: 1\n: b\n", "an empty mapping key is not supported"},
      {"lone carriage return", "a: 1\rb: 2\n", "yaml: line 1, column 5: a carriage return"},
      {"not UTF-8", "a: \xff\n", "yaml: line 1, column 4: bytes that are not UTF-8"},
  };
  for (const Case& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.name;
    // Looks for a part of the message only, so cases can leave out the parser's own wording and,
    // where it is not of interest, the exact position.
    EXPECT_NE(doc.error().message().find(c.message), std::string::npos)
        << c.name << ": " << doc.error().message();
  }
}

TEST(Document, UnusualIndentationIsNormalised) {
  // Four-space indentation and sequences indented under their key come back
  // in two-space layout once edited; comments move with their pair.
  Document doc = parsed("a:\n    # about b\n    b: |\n        text\n    c:\n        - 1\n");
  // Touches only the top mapping, yet the nested pairs under "a" are laid out anew as well.
  ASSERT_TRUE(doc.root()->set("d", Node::string("e")));
  // The key "b" moves from column 4 to 2 and its block text from 8 to 6, keeping its distance of
  // four. The dash under "c" stood four past its key and now stands two past it.
  EXPECT_EQ(doc.emit(), "a:\n  # about b\n  b: |\n      text\n  c:\n    - 1\nd: e\n");
}

}  // namespace
}  // namespace vx::yaml

namespace vx::yaml {
namespace {

// libfyaml 0.7.12 leaked (and garbled) single-quoted scalars with '' escapes,
// so the document decodes them itself.
TEST(Document, SingleQuotedScalarsWithEscapedQuotes) {
  // Between the outer quotes each '' stands for one quote, so six quotes in a row give two. A
  // single line break folds to a space; with one blank line, the spaces around the breaks go and
  // one line break remains.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"k: 'it''s'\n", "it's"},
      {"k: ''''''\n", "''"},
      {"k: 'a\n  b'\n", "a b"},
      {"k: 'a  \n\n   b'''\n", "a\nb'"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->root()->get("k")->value(), c.want) << c.text;
    // Decoding must not touch the source form: the doubled quotes and the folded lines are written
    // back as they were.
    EXPECT_EQ(doc->emit(), c.text);
  }
}

}  // namespace
}  // namespace vx::yaml

namespace vx::yaml {
namespace {

// The tree decodes to what the libfyaml reader gives for the same text, so
// the merge's check keeps its meaning while no longer going through it.
TEST(PlainValue, ReadsAsParseYAMLDoes) {
  // Some values are easy to get wrong: 010 is decimal 10, the quoted '2' stays a string despite
  // !!int, a mapping's own key wins over a merged one, and an alias takes the latest anchor before
  // it, so "b" is [1, 2] and "d" is 3.
  const char* texts[] = {
      "",
      "# only a comment\n",
      "a: ~\nb:\nc: null\nd: [~, x, ]\ne: yes\nf: 0x1F\ng: 1e3\nh: 010\ni: -9223372036854775808\n",
      "a: !!str 1\nb: !!int '2'\nc: !custom 5\nd: \"true\"\ne: |\n  lit\nf: >-\n  fo\n  ld\n",
      "'it''s': &q 'a ''b''\n\n  c'\nagain: *q\n",
      "base: &b {server: s, port: 443}\nmerged:\n  <<: *b\n  port: 8443\nlist: [*b]\n",
      "a: &a {x: 1, y: 2}\nc: &c {x: 2, z: 3}\nb:\n  x: 0\n  <<: [*a, *c]\n",
      "a: &x [1, 2]\nb: *x\nc: &x 3\nd: *x\n",
      "k: &k key\n*k : v\n",
      "clusters:\n- name: c # note\n  cluster: {server: 'https://a'}\n",
  };
  for (const char* text : texts) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << text;
    auto mine = plainValue(*doc);
    auto theirs = parseYAML(text);
    ASSERT_TRUE(mine) << text << mine.error().message();
    ASSERT_TRUE(theirs) << text;
    // JSON equality compares numbers by value, so 1000 and 1000.0 count as equal here.
    EXPECT_EQ(*mine, *theirs) << text;
  }
}

TEST(PlainValue, RefusesWhatDoesNotDecode) {
  // Nine to a level over seven levels makes 9^7 = 4,782,969 scalars, far past the limit of
  // 100,000.
  std::string aliasBomb = testing::aliasBomb();
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: duplicate key \"a\""},
      {"a: &a {x: 1}\nb:\n  <<: *a\n  <<: *a\n", "yaml: duplicate key \"<<\""},
      {"a: &a [*a]\n", "yaml: the alias *a stands for a node that holds it"},
      {"{x: 1}: 2\n", "yaml: mapping keys must be scalars"},
      {"a:\n  <<: [1]\n", "yaml: a merge key takes a mapping or a list of mappings"},
      {aliasBomb, "yaml: aliases stand for more than 100000 values"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    // Each text must parse: duplicate keys, an alias inside its own anchor and a wrong merge value
    // are all legal in the tree, and are refused only when it is decoded to a plain value.
    ASSERT_TRUE(doc) << c.text;
    auto v = plainValue(*doc);
    ASSERT_FALSE(v) << c.text;
    // Compares the whole message, so a change of wording in these errors must be made here too.
    EXPECT_EQ(v.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vx::yaml
