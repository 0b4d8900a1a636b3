/*
 * Tests the synopsis parser, first on literal synopses and then on each help entry of the real
 * command table. The literal cases compare a one-line rendering made by shape. The table-wide
 * tests guard the link between help text and completion: no word may get lost in parsing, and a
 * flag shown must be declared by its command with the same value.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/app.h"
#include "cli/command.h"
#include "usage/grammar.h"

namespace vx::usage {
namespace {

// A synopsis in one line: positionals, then flags ("=" and a value, "!" when
// required).
std::string shape(const Synopsis& s) {
  std::string out = s.command + ":";
  for (const Positional& p : s.positionals) {
    out += p.kind == Positional::Kind::word          ? " " + p.text
           : p.kind == Positional::Kind::placeholder ? " <" + p.text + ">"
                                                     : " [" + p.text + "...]";
  }
  // The bar is written even when no flags follow, so the expected text of such a synopsis ends in
  // " |".
  out += " |";
  for (const Flag& f : s.flags) {
    out += " " + f.name + (f.takesValue() ? "=" + f.value : "") + (f.required ? "!" : "");
  }
  return out;
}

// Brackets decide whether a flag is required: in the first row --service stands bare and gets "!",
// while the bracketed --api does not. Flags are listed apart from the positionals, so in the
// second row <name> comes first although it was written last.
TEST(Synopsis, Shapes) {
  struct Case {
    std::string_view synopsis, shape;
  } cases[] = {
      {"login --service [--api URL]", "login: | --service! --api=URL"},
      {"host rdp [--no-launch] <name>", "host: rdp <name> | --no-launch"},
      {"start <workspace> [--wait] [--timeout 15m]", "start: <workspace> | --wait --timeout=15m"},
      {"ssh <workspace> [args]", "ssh: <workspace> [args...] |"},
      {"ls [-o json|yaml|name]", "ls: | -o=json|yaml|name"},
      {"help <command>", "help: <command> |"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(parseSynopsis(c.synopsis)), c.shape) << c.synopsis;
}

TEST(Synopsis, ValueChoices) {
  EXPECT_EQ(parseSynopsis("ls [-o json|yaml|name]").flags[0].choices(),
            (std::vector<std::string>{"json", "yaml", "name"}));
  EXPECT_TRUE(parseSynopsis("status [--api URL]").flags[0].choices().empty());
}

// Every word of every help entry lands somewhere: the command, a positional,
// a flag or a flag's value.
TEST(Synopsis, EveryHelpEntryReadsBack) {
  std::vector<std::string_view> texts;
  for (const cli::Command* c : cli::commandTable()) {
    for (const cli::HelpEntry& e : c->help) texts.push_back(e.synopsis);
  }
  std::vector<Form> all = commandForms(cli::commandTable());
  // commandForms walks the table in the same order as the loop above, so entries pair up by index;
  // equal sizes keep that indexing within bounds.
  ASSERT_EQ(all.size(), texts.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Synopsis& s = all[i].synopsis;
    std::string_view text = texts[i];
    // Words are counted as spaces plus one. "start <workspace> [--wait] [--timeout 15m]" has four
    // spaces, so five words: the command, one positional, two flags and one value. A bracket group
    // with more words than the parser keeps would fail here.
    size_t parts = 1 + s.positionals.size() + s.flags.size();
    for (const Flag& f : s.flags) parts += f.takesValue();
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), ' ') + 1), parts) << text;
    EXPECT_FALSE(s.command.empty()) << text;
  }
}

// A flag the help screen shows is one its command accepts, taking what the
// synopsis says it takes.
TEST(Synopsis, FlagsAreDeclaredByTheirCommand) {
  for (const cli::Command* c : cli::commandTable()) {
    for (const cli::HelpEntry& e : c->help) {
      // The loop's range is a member of the returned Synopsis, and binding to it keeps the whole
      // temporary alive for the loop.
      for (const Flag& shown : parseSynopsis(e.synopsis).flags) {
        // The help screen may show either the name or the alias, so both are compared.
        auto declared = std::ranges::find_if(c->flags, [&](const cli::FlagSpec& f) {
          return f.name == shown.name || f.alias == shown.name;
        });
        if (declared == c->flags.end()) {
          ADD_FAILURE() << shown.name << " in " << e.synopsis << " is not declared";
          // There is no declaration to compare with, and going on lets one run report the
          // remaining mismatches too.
          continue;
        }
        // The texts must agree exactly, including the order of choices such as "json|yaml|name".
        EXPECT_EQ(declared->value, shown.value) << e.synopsis;
      }
    }
  }
}

}  // namespace
}  // namespace vx::usage
