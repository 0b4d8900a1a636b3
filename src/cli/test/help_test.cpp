// The help screen's layout, per-command help and the choice of a command,
// on a small table of made-up commands.
#include <gtest/gtest.h>

#include "cli/help.h"

namespace vx::cli {
namespace {

// Checks the help texts and the choice of a command on a table whose words are close to each
// other: one word serves a command of one word and another of two, a third command's word merely
// begins with it, and a fourth has no help entries. helpScreen and commandHelp are compared as
// text, findCommand by the address of the Command it returns. No test runs a handler, so this one
// only fills the field.
Result<int> noop(Context&, const Args&) {
  return 0;
}

// With the indent and "vx " the first synopsis is 17 characters wide and the second 35, so one
// shares its line with the description and the other does not. Descriptions start after 31
// characters.
constexpr HelpEntry kShowHelp[] = {
    {"show [--all]", "Show one thing."},
    {"show --everything [--format F]", "Show all things,", "one a line."},
};
constexpr HelpEntry kShowMoreHelp[] = {{"show more <name>", "Show more of one."}};
constexpr HelpEntry kShowerHelp[] = {{"shower", "Not a show."}};

constexpr Command kShow{.word = "show", .alias = "sh", .help = kShowHelp, .handler = noop};
// With minArguments at 1, `show more` alone does not reach this command; kShow gets it, with
// "more" as its argument.
constexpr Command kShowMore{
    .word = "show", .subword = "more", .minArguments = 1, .help = kShowMoreHelp, .handler = noop};
// Shares its first four letters with "show", so a lookup by prefix instead of whole words would
// show up in the tests.
constexpr Command kShower{.word = "shower", .help = kShowerHelp, .handler = noop};
constexpr Command kHidden{.word = "hidden", .handler = noop};
constexpr const Command* kTable[] = {&kShow, &kShowMore, &kShower, &kHidden};

// Takes the Env part from the real screen, so a comparison with the result pins only the title and
// the entries. If the screen had no Env heading, find would give npos and substr would throw.
std::string screenWith(std::string_view entries) {
  std::string s = helpScreen(kTable);
  return "vx - Orvanta workspace CLI\n\nUsage:\n" + std::string(entries) +
         s.substr(s.find("\nEnv:\n"));
}

TEST(HelpScreen, LayoutRules) {
  // A synopsis of 30 characters or more with its indent stands alone; a
  // second description line is indented like the first; hidden commands
  // have no entry.
  EXPECT_EQ(helpScreen(kTable), screenWith("  vx show [--all]              Show one thing.\n"
                                           "  vx show --everything [--format F]\n"
                                           "                               Show all things,\n"
                                           "                               one a line.\n"
                                           "  vx show more <name>          Show more of one.\n"
                                           "  vx shower                    Not a show.\n"));
  // Env descriptions start after 16 characters: "VX_CONFIG_DIR" with its indent takes 15 and
  // leaves one space, while "VX_SERVICE_TOKEN" takes 18 and pushes its description to the next
  // line.
  const std::string s = helpScreen(kTable);
  EXPECT_NE(s.find("\nEnv:\n  VX_API_URL    API base (default "), std::string::npos);
  EXPECT_NE(s.find("\n  VX_CONFIG_DIR Config dir"), std::string::npos);
  EXPECT_NE(s.find("\n  VX_SERVICE_TOKEN\n                A vx-svc token"), std::string::npos);
  EXPECT_EQ(s.find('\t'), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
}

// "show" brings the entries of kShow and kShowMore together, but not those of kShower.
TEST(CommandHelp, CutsTheEntriesOfOneWord) {
  EXPECT_EQ(commandHelp(kTable, "show"),
            "Usage:\n"
            "  vx show [--all]              Show one thing.\n"
            "  vx show --everything [--format F]\n"
            "                               Show all things,\n"
            "                               one a line.\n"
            "  vx show more <name>          Show more of one.\n");
  EXPECT_EQ(commandHelp(kTable, "shower"), "Usage:\n  vx shower                    Not a show.\n");
  // An alias, a hidden command and an unknown word get the whole screen.
  for (std::string_view word : {"sh", "hidden", "nothing", "more"})
    EXPECT_EQ(commandHelp(kTable, word), helpScreen(kTable)) << word;
}

// The full scan stops at "--", so a -h after it belongs to the command. firstArgument looks at one
// place only: in {"ws", "-h"} the flag is passed over.
TEST(Dispatch, HelpScan) {
  struct Case {
    HelpScan scan;
    Args rest;
    bool help;
  } cases[] = {
      {HelpScan::all, {"-h"}, true},           {HelpScan::all, {"ws", "--wait", "--help"}, true},
      {HelpScan::all, {"--", "-h"}, false},    {HelpScan::all, {"-help"}, false},
      {HelpScan::firstArgument, {"-h"}, true}, {HelpScan::firstArgument, {"ws", "-h"}, false},
      {HelpScan::none, {"-h"}, false},         {HelpScan::none, {"--help"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wantsHelp(c.scan, c.rest), c.help) << ::testing::PrintToString(c.rest);
}

TEST(Dispatch, FindsTheCommandByItsWords) {
  // `want` is compared as a pointer, so each row names the very record in kTable; nullptr means
  // that no command matches, as for a wrong case, a shortened word or no arguments at all.
  struct Case {
    Args args;
    const Command* want;
  } cases[] = {
      {{"show"}, &kShow},
      {{"sh", "x"}, &kShow},
      {{"show", "more", "x"}, &kShowMore},
      // A command of two words needs its arguments, else the first word's
      // command takes them all.
      {{"show", "more"}, &kShow},
      {{"show", "x", "more"}, &kShow},
      {{"shower", "more", "x"}, &kShower},
      {{"hidden"}, &kHidden},
      {{"Show"}, nullptr},
      {{"sho"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findCommand(kTable, c.args), c.want) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(wordCount(kShowMore), 2u);
  EXPECT_EQ(wordCount(kShow), 1u);
}

}  // namespace
}  // namespace vx::cli
