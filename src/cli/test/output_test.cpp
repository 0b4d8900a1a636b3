/*
 * Pins the exact text that the output helpers produce, with string streams standing in for the
 * real ones. The first test covers the way in, where takeOutputFlag splits a command's arguments
 * into a format and the rest; the last two cover the way out, where writeList turns records and
 * names into that format. Between them come the functions that clean or escape control characters
 * and the StatusLine that redraws itself. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "cli/output.h"

namespace vx::cli {
namespace {

// The last of several flags wins, and "--" ends the search but stays in the rest. Whatever follows
// -o in the same argument is the format, less one leading "=": "-only" therefore asks for "nly".
// Formats are matched by exact case. A missing format and an empty one give different errors.
TEST(TakeOutputFlag, Spellings) {
  struct Case {
    Args in;
    std::string format;
    Args rest;
    // Empty where the call must succeed; it selects the branch in the loop.
    std::string error;
  } cases[] = {
      {{"-o", "json"}, "json", {}, ""},
      {{"-o", "json", "-o", "yaml"}, "yaml", {}, ""},
      {{"-oyaml"}, "yaml", {}, ""},
      {{"-o=yaml", "x"}, "yaml", {"x"}, ""},
      {{"--output=yaml"}, "yaml", {}, ""},
      {{"--output", "name", "--", "y"}, "name", {"--", "y"}, ""},
      {{"a", "b"}, "", {"a", "b"}, ""},
      {{"-o"}, "", {}, "-o needs a format: json, yaml or name"},
      {{"--output"}, "", {}, "--output needs a format: json, yaml or name"},
      {{"--output="}, "", {}, R"(unknown output format "": use json, yaml or name)"},
      {{"-o="}, "", {}, R"(unknown output format "": use json, yaml or name)"},
      {{"-o", "JSON"}, "", {}, R"(unknown output format "JSON": use json, yaml or name)"},
      {{"-only"}, "", {}, R"(unknown output format "nly": use json, yaml or name)"},
  };
  for (const auto& c : cases) {
    auto r = takeOutputFlag(c.in);
    if (!c.error.empty()) {
      // An ASSERT, because the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->rest, c.rest);
  }
}

TEST(Labels, CleanAndCut) {
  // The two sides of the label limit: 64 characters pass whole, 65 become 63 and the ellipsis. The
  // ellipsis is three bytes in UTF-8 but counts as one character.
  std::string s64(64, 'x'), s65(65, 'y');
  // cleanLines keeps line feeds and white space as written.
  struct Case {
    // Some inputs are split into adjacent literals because a hex escape takes in every hex digit
    // after it: "\xae" followed directly by "d" would be read as one escape. In `lines` each tab
    // or carriage return becomes a space of its own, and the no-break space that cleanLine trims
    // is kept.
    std::string in, line, label, lines;
  } cases[] = {
      {"a\nb\t\tc\xe2\x80\xae"
       "d",
       "a b cd", "a b cd", "a\nb  cd"},
      {"  \xc2\xa0 lead  trail\r\n", "lead trail", "lead trail", "  \xc2\xa0 lead  trail \n"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m", "[31mred[0m", "[31mred[0m"},
      {"\xc2\x85"
       "c1",
       "c1", "c1", "c1"},
      {"", "", "-", ""},
      {" \t ", "", "-", "   "},
      {s64, s64, s64, s64},
      {s65, s65, std::string(63, 'y') + "\xe2\x80\xa6", s65},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanLine(c.in), c.line) << c.in;
    EXPECT_EQ(safeLabel(c.in), c.label) << c.in;
    EXPECT_EQ(cleanLines(c.in), c.lines) << c.in;
  }
}

TEST(CleanOnTerminal, OnlyWhereTheStreamIsATerminal) {
  // OSC 52 (clipboard), a screen clear, a carriage return and a right-to-left override.
  const std::string hostile = "\x1b]52;c;aGk=\x07w\x1b[2J\r\u202e1";
  // The carriage return counts as white space, so it leaves the space before the "1", while ESC,
  // BEL and the override vanish.
  const std::string cleaned = "]52;c;aGk=w[2J 1";
  // `other` is unknown to the Context, so it counts as no terminal even with both flags set.
  std::ostringstream out, err, other;
  MapEnv env;
  Context ctx(out, err, env);
  struct Case {
    const char* name;
    bool stdoutTerminal, stderrTerminal;
    // A reference, because the stream's identity decides which flag applies. The other four rows
    // set the two flags to opposite values, so reading the wrong one fails.
    std::ostream& stream;
    std::string want;
  } cases[] = {
      {"stdout on a terminal", true, false, out, cleaned},
      {"stdout into a pipe", false, true, out, hostile},
      {"stderr on a terminal", false, true, err, cleaned},
      {"stderr into a pipe", true, false, err, hostile},
      {"a stream of its own", true, true, other, hostile},
  };
  for (const auto& c : cases) {
    ctx.stdoutIsTerminal = c.stdoutTerminal;
    ctx.stderrIsTerminal = c.stderrTerminal;
    EXPECT_EQ(cleanOnTerminal(ctx, c.stream, hostile), c.want) << c.name;
    EXPECT_EQ(cleanOnTerminal(ctx, c.stream, "gpu-1"), "gpu-1") << c.name;
  }
}

// The bytes are read as UTF-8: c2 9f is U+009F, e2 80 ae is U+202E and e2 81 a6 is U+2066. The
// accented letter and the characters special to HTML pass unchanged.
TEST(EscapeControls, OnlyDelC1AndBidi) {
  EXPECT_EQ(escapeControls("a\x7f"
                           "b\xc2\x9f\xe2\x80\xae\xe2\x81\xa6<&>\xc3\xa9"),
            "a\\u007fb\\u009f\\u202e\\u2066<&>\xc3\xa9");
}

// Each redraw replaces the line; the blank wipe covers what a longer line
// left, and clear() leaves nothing, once.
TEST(StatusLine, RedrawsInPlaceAndClearsOnce) {
  // In the blanks row "short" is padded with four spaces to cover the nine characters of "long
  // line", and clear() still blanks all nine before it returns to the line's start.
  struct Case {
    StatusLine::Wipe wipe;
    std::string want;
  } cases[] = {
      {StatusLine::Wipe::eraseEscape, "\r\x1b[Klong line\r\x1b[Kshort\r\x1b[K"},
      {StatusLine::Wipe::blanks, "\rlong line\rshort    \r         \r"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    StatusLine line(out, c.wipe);
    line.clear();  // nothing shown yet: nothing written
    line.show("long line");
    line.show("short");
    EXPECT_TRUE(line.shown());
    line.clear();
    // The expected text ends with a single wipe, so this second call must write nothing.
    line.clear();
    EXPECT_FALSE(line.shown());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(WriteList, JSONAndNames) {
  ojson recs = ojson::array({ojson{{"name", "a<b>"}, {"label", "\xe2\x80\xae"}}});
  std::ostringstream out;
  ASSERT_TRUE(writeList(out, "json", recs, {"a<b>"}));
  EXPECT_EQ(out.str(), "[\n  {\n    \"name\": \"a<b>\",\n    \"label\": \"\\u202e\"\n  }\n]\n");
  std::ostringstream empty;
  ASSERT_TRUE(writeList(empty, "json", ojson::array(), {}));
  EXPECT_EQ(empty.str(), "[]\n");
  std::ostringstream names;
  // Two names for one record: the "name" format prints the names as given and does not look at the
  // records.
  ASSERT_TRUE(writeList(names, "name", recs, {"a", "b"}));
  EXPECT_EQ(names.str(), "a\nb\n");
}

// Strings a YAML reader could take for a boolean or a number, "yes" and "123", are quoted, while
// gpu-1 stays plain. Text of two lines becomes a block, with "|-" because it has no final line
// feed. A null value is written like an empty list. The YAML escape has upper-case hex digits,
// unlike the JSON one above.
TEST(WriteList, YAML) {
  struct Case {
    const char* name;
    ojson records;
    std::string want;
  } cases[] = {
      {"records in declared key order",
       ojson::array({ojson{{"name", "gpu-1"}, {"label", "yes"}, {"status", "Active"}},
                     ojson{{"name", "b"}, {"label", "two\nlines"}, {"status", "123"}}}),
       "- name: gpu-1\n  label: \"yes\"\n  status: Active\n"
       "- name: b\n  label: |-\n    two\n    lines\n  status: \"123\"\n"},
      {"empty list", ojson::array(), "[]\n"},
      {"absent list", ojson(), "[]\n"},
      {"bidi override escaped",
       ojson::array({ojson{{"label",
                            "a\xe2\x80\xae"
                            "b"}}}),
       "- label: \"a\\u202Eb\"\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto r = writeList(out, "yaml", c.records, {});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vx::cli
