/*
 * Checks the YAML writer and reader from both ends. Tables of strings pin down which scalars may
 * stand unquoted, and emitYAML is held to exact output text. Emitted text then goes back through
 * parseYAML and must give the value it came from, so quoting in the writer and typing in the
 * reader have to agree. Handwritten input covers what the writer does not produce, such as
 * aliases, merge keys, malformed bytes and refused text. Results are asserted before they are
 * dereferenced, because a failed one holds an error and no value.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json.h"
#include "yaml/test/alias_bomb.h"
#include "yaml/values.h"

namespace vx::yaml {
namespace {

TEST(PlainNeedsQuotes, ReservedWordsNumbersAndIndicators) {
  // Some of these would read back as strings here even unquoted: plainInt and plainFloat both
  // reject "0b101", "1_000" and "1:30". They need quotes for readers that follow YAML 1.1. The BOM
  // entry is split in two literals because a hex escape takes every hex digit after it, and the
  // "b" of "bom" is one.
  const char* quoted[] = {
      // empty, nulls and booleans of YAML 1.1 and 1.2
      "",
      "~",
      "null",
      "Null",
      "NULL",
      "true",
      "False",
      "yes",
      "Yes",
      "YES",
      "no",
      "on",
      "OFF",
      "y",
      "N",
      "<<",
      "=",
      // integers and floats
      "123",
      "-1",
      "+7",
      "0x1F",
      "0o17",
      "0b101",
      "0755",
      "1_000",
      "1:30",
      ".5",
      "1.",
      "1e3",
      "-2.5E-3",
      ".inf",
      "-.Inf",
      ".NaN",
      "1.2.3",
      // timestamps
      "2001-12-14",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10 -5",
      "2001-1-2T3",
      // indicators, markers, white space and comments
      "- x",
      "-",
      "?",
      "? x",
      ":",
      ": x",
      "a: b",
      "a:",
      "a #b",
      "#x",
      "&a",
      "*a",
      "!t",
      "|",
      ">",
      "'",
      "\"",
      "%x",
      "@x",
      "`x",
      ",",
      "[",
      "]",
      "{",
      "}",
      "---",
      "--- x",
      "...",
      " lead",
      "trail ",
      "a\tb",
      "a\nb",
      "a\rb",
      "bidi\xe2\x80\xae",
      "nel\xc2\x85",
      "\xef\xbb\xbf"
      "bom",
      "bad\xff",
  };
  for (const char* s : quoted) EXPECT_TRUE(plainNeedsQuotes(s)) << '"' << s << '"';

  // Near misses of the table above. A "-", "?" or ":" counts as an indicator only before white
  // space or the end, "1e" has no exponent digits, and "2001-12-145" has a digit too many for a
  // date. Brackets and commas inside a word matter only in flow style, which the writer uses just
  // for empty collections.
  const char* plain[] = {
      "ordinary word",
      "gpu-1",
      "-x",
      "?x",
      ":x",
      "a:b",
      "a#b",
      "x-",
      "1e",
      "e3",
      "0x",
      "+",
      ".",
      "yesno",
      "nullable",
      "http://example.com:8080/a#frag",
      "2001-12-145",
      "--x",
      "caf\xc3\xa9",
      "\xe6\x97\xa5\xe6\x9c\xac",
      "a, b [c] {d}",
      "100%",
      "it's",
  };
  for (const char* s : plain) EXPECT_FALSE(plainNeedsQuotes(s)) << '"' << s << '"';
}

TEST(EmitYAML, Documents) {
  // The ordered type keeps keys as inserted, which the exact comparison below relies on. Strings
  // that look like other types ("yes", "", "2024-01-02") sit beside real booleans, numbers and a
  // null, so only the strings may gain quotes.
  ojson workspaces = ojson::array({
      ojson{{"name", "gpu-1"},
            {"label", "Training box"},
            {"status", "Active"},
            {"ssh_ready", true},
            {"gpus", 2},
            {"tags", ojson::array({"a", "yes"})},
            {"meta", ojson{{"zone", nullptr}, {"price", 1.5}}},
            {"none", ojson::object()}},
      ojson{{"name", "x"},
            {"label", ""},
            {"status", "2024-01-02"},
            {"ssh_ready", false},
            {"gpus", 0},
            {"tags", ojson::array()}},
  });
  // The block header follows the trailing line breaks: none gives "|-", one gives "|", more give
  // "|+". In "|2-" the 2 counts from the parent's indentation: "v" sits at 2, so content starts at
  // 4, and "  x" is written with 6 spaces. Without the indicator, a reader would take those 6 as
  // the indentation.
  struct Case {
    const char* name;
    // A bare literal becomes a string, so the scalar document "true" is text and not a boolean,
    // hence its quotes.
    ojson value;
    std::string want;
  } cases[] = {
      {"workspace list", workspaces,
       "- name: gpu-1\n"
       "  label: Training box\n"
       "  status: Active\n"
       "  ssh_ready: true\n"
       "  gpus: 2\n"
       "  tags:\n"
       "    - a\n"
       "    - \"yes\"\n"
       "  meta:\n"
       "    zone: null\n"
       "    price: 1.5\n"
       "  none: {}\n"
       "- name: x\n"
       "  label: \"\"\n"
       "  status: \"2024-01-02\"\n"
       "  ssh_ready: false\n"
       "  gpus: 0\n"
       "  tags: []\n"},
      {"empty list", ojson::array(), "[]\n"},
      {"empty mapping", ojson::object(), "{}\n"},
      {"scalar document", "true", "\"true\"\n"},
      {"nested sequences", ojson::array({ojson::array({1, 2}), ojson::array()}),
       "- - 1\n  - 2\n- []\n"},
      {"multi-line label", ojson{{"label", "line one\nline two"}},
       "label: |-\n  line one\n  line two\n"},
      {"clip and keep chomping", ojson::array({"a\n", "a\n\n", "\nb\n"}),
       "- |\n  a\n- |+\n  a\n\n- |\n\n  b\n"},
      {"leading space needs an indentation indicator", ojson{{"k", ojson{{"v", "  x\ny"}}}},
       "k:\n  v: |2-\n      x\n    y\n"},
      {"controls force double quotes", ojson{{"a", "x\ty"}, {"b", "x\r\ny"}, {"c", "\x1b[31m\x7f"}},
       "a: \"x\\ty\"\nb: \"x\\r\\ny\"\nc: \"\\x1B[31m\\x7F\"\n"},
      {"bidi and separators escaped",
       ojson{{"l",
              "a\xe2\x80\xae"
              "b\xe2\x80\xa8\xef\xbb\xbf"}},
       "l: \"a\\u202Eb\\u2028\\uFEFF\"\n"},
      {"non-ASCII as itself", ojson{{"caf\xc3\xa9", "\xe2\x80\xa6 \"q\""}},
       "caf\xc3\xa9: \xe2\x80\xa6 \"q\"\n"},
      {"keys quoted like values", ojson{{"yes", 1}, {"a: b", 2}, {"multi\nline", 3}},
       "\"yes\": 1\n\"a: b\": 2\n\"multi\\nline\": 3\n"},
      {"white-space-only lines stay quoted", ojson::array({"a\n  \nb", "\n\n"}),
       "- \"a\\n  \\nb\"\n- \"\\n\\n\"\n"},
      {"malformed bytes", ojson::array({"a\xff"}), "- a\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    auto got = emitYAML(c.value);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EmitYAML, LongKeysAreExplicit) {
  // YAML limits a key written as "key: value" to 1024 characters; 1100 is past that, so the "? "
  // form is needed.
  std::string key(1100, 'k');
  auto got = emitYAML(ojson{{key, ojson{{"a", 1}}}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "? " + key + "\n:\n  a: 1\n");
  auto back = parseYAML(*got);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)[key]["a"], 1);
}

TEST(EmitYAML, RoundTripsThroughTheReader) {
  const char* strings[] = {
      "",
      " ",
      "yes",
      "No",
      "~",
      "null",
      "123",
      "0x1F",
      "0o7",
      "1e3",
      ".inf",
      "-.nan",
      "2001-12-14",
      "- x",
      "-",
      "a: b",
      "a #b",
      "#c",
      " lead",
      "trail ",
      "tab\there",
      "\"q\" 'q'",
      "back\\slash",
      "a\nb",
      "a\n",
      "a\n\n",
      "\n\nz",
      "\n",
      " x\n y\n",
      "x\n  \ny",
      "a\r\nb",
      "\x01\x1f\x7f\xc2\x80\xc2\x9f",
      "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
      "\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "---",
      "...",
      "--- x",
      "<<",
      "*alias",
      "&anchor",
      "!tag",
      "%YAML",
      "@",
      "`",
      "|",
      ">",
      "[a, b]",
      "{a: b}",
      "? k",
      ": v",
      "a:",
      "key: |",
      "ordinary word",
  };
  for (const char* s : strings) {
    // Puts the string in four places: mapping value, list item, nested key and nested value. As a
    // key, an unquoted "<<" would ask for a merge.
    ojson value = ojson{{"k", s}, {"list", ojson::array({s, ojson{{s, s}}})}};
    auto text = emitYAML(value);
    ASSERT_TRUE(text) << s;
    auto back = parseYAML(*text);
    ASSERT_TRUE(back) << '"' << s << "\": " << back.error().message() << "\n" << *text;
    // Going through JSON text turns the ordered value into the reader's type, so key order plays
    // no part. The strings must be valid UTF-8, since malformed bytes come back as U+FFFD and
    // would not match.
    EXPECT_EQ(*back, json::parse(value.dump())) << '"' << s << "\"\n" << *text;
  }
  // Non-string scalars come back with their types.
  ojson typed =
      ojson::array({nullptr, true, false, 0, -42, 18446744073709551615ull, 1.5, -0.25, 1e100});
  // 18446744073709551615 is the largest uint64_t, which plainInt still holds exactly; one more
  // would come back as a double.
  auto text = emitYAML(typed);
  ASSERT_TRUE(text);
  auto back = parseYAML(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, json::parse(typed.dump())) << *text;
}

TEST(ParseYAML, AliasesMergeKeysNullsAndErrors) {
  auto doc = parseYAML(
      "base: &b {server: s, port: 443}\n"
      "merged:\n  <<: *b\n  port: 8443\n"
      "nothing: ~\nempty:\nflag: yes\ncount: 010\nquoted: \"true\"\ntagged: !!str 12\n"
      "list: [*b]\n"
      // Malformed UTF-8 (here Latin-1 bytes) reads as U+FFFD, in values and keys alike.
      "latin1: |\n  caf\xe9\n"
      "\xff: plain \xfe\n");
  ASSERT_TRUE(doc) << doc.error().message();
  // The mapping's own port, 8443, wins over the merged 443, although "<<" is written first.
  EXPECT_EQ((*doc)["merged"], json::parse(R"({"server": "s", "port": 8443})"));
  EXPECT_EQ((*doc)["list"][0]["port"], 443);
  EXPECT_TRUE((*doc)["nothing"].is_null());
  EXPECT_TRUE((*doc)["empty"].is_null());
  EXPECT_EQ((*doc)["flag"], true);
  // A leading zero does not mean octal in the core schema; only "0o" does.
  EXPECT_EQ((*doc)["count"], 10);
  EXPECT_EQ((*doc)["quoted"], "true");
  EXPECT_EQ((*doc)["tagged"], "12");

  // Single-quoted text, keys included, is read from the source (the library
  // leaks when it decodes '' itself); aliases to it read the same.
  auto quoted = parseYAML("'it''s': &q 'a ''b''\n\n  c'\nagain: *q\n");
  ASSERT_TRUE(quoted) << quoted.error().message();
  // The empty line between the two breaks counts as one line feed, and the indentation before "c"
  // is dropped.
  EXPECT_EQ(*quoted, json::parse(R"({"it's": "a 'b'\nc", "again": "a 'b'\nc"})"));
  EXPECT_EQ((*doc)["latin1"], "caf\xef\xbf\xbd\n");
  EXPECT_EQ((*doc)["\xef\xbf\xbd"], "plain \xef\xbf\xbd");

  // Integers past a double's range read as infinity, as floats do (they once
  // ended the program with an exception).
  auto huge = parseYAML("big: " + std::string(400, '3') + "\nsmall: -" + std::string(400, '3'));
  ASSERT_TRUE(huge) << huge.error().message();
  // from_chars consumes all 400 digits but reports overflow, so plainInt hands the text, sign
  // included, to strtod, which gives infinity.
  EXPECT_EQ((*huge)["big"], std::numeric_limits<double>::infinity());
  EXPECT_EQ((*huge)["small"], -std::numeric_limits<double>::infinity());

  for (const char* empty : {"", "# only a comment\n"}) {
    // libfyaml returns no document and no stream error for these, which parseYAML tells apart from
    // a failure.
    auto r = parseYAML(empty);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
  }
  // Named so that the string outlives the view of it in the list below.
  std::string aliasBomb = testing::aliasBomb();
  // The view with length 3 is needed because its NUL byte would otherwise end the text after ">".
  for (std::string_view bad : {std::string_view("a: [1, 2\n"), std::string_view("a: 1\na: 2\n"),
                               std::string_view("a: *missing\n"), std::string_view("\tx: 1\n"),
                               std::string_view(aliasBomb),
                               // a malformed byte or a control character after a block
                               // indicator once read as a value of bytes the text never held
                               std::string_view("|\x8a"
                                                "2t"),
                               std::string_view(">\0\xef", 3), std::string_view("a: \x7f\n")}) {
    auto r = parseYAML(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("yaml: ")) << r.error().message();
  }
  auto control = parseYAML("a: b\nc: \x1b[31m\n");
  ASSERT_FALSE(control);
  // Columns count from 1: "c", ":" and the space take 1 to 3, so the escape character is at 4.
  EXPECT_EQ(control.error().message(), "yaml: line 2, column 4: character U+001B is not allowed");
}

}  // namespace
}  // namespace vx::yaml
