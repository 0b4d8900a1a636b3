// A command described once: the words that choose it, what the help screen
// says about it, its usage texts, its flags, what the entry does before it runs,
// and its handler. Each subsystem defines its commands' records beside their
// handlers as constants; the entry's table lists them in the help screen's
// order, and the dispatch, the help screen, the man page and shell completion
// all read that table.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"

namespace vx::cli {

// One entry of the help screen: a command's synopsis (what follows "vx ") or
// an environment variable's name, and a description of one or two lines.
struct HelpEntry {
  std::string_view synopsis;
  std::string_view line1;
  std::string_view line2 = {};
};

// A flag the command accepts, with what it takes: "" for a switch, a
// placeholder ("URL", "15m"), or the listed values ("json|yaml|name").
struct FlagSpec {
  std::string_view name;
  std::string_view value = {};
  std::string_view alias = {};  // the same flag under another name ("-r")
};

// The output option of the listing commands (`cli::takeOutputFlag`).
inline constexpr FlagSpec kOutputFlag{"-o", "json|yaml|name", "--output"};

// Which arguments after the command word the entry scans for -h / --help.
enum class HelpScan {
  all,            // up to a "--"
  firstArgument,  // the rest belongs to another program (vx ssh)
  none,           // the arguments are data (the bridge, the forwarder, help itself)
};

// When the token expiry warning is printed.
enum class ExpiryWarning {
  none,
  beforeHandler,  // by the entry, before the handler runs
  byHandler,      // by the handler itself, once its arguments have been checked
};

struct Command;
// Every command in the help screen's order, hidden ones included.
using CommandTable = std::span<const Command* const>;

using Handler = Result<int> (*)(Context& ctx, const Args& args);
// For the commands about the commands (help, completion).
using TableHandler = Result<int> (*)(Context& ctx, const Args& args, CommandTable table);

struct Command {
  // The word that chooses the command, another word that means the same, and
  // for a command of two words ("kube token") the second one.
  std::string_view word;
  std::string_view alias = {};
  std::string_view subword = {};
  // A command of two words is chosen only when at least this many arguments
  // follow both words ("vx host rdp" alone opens a terminal on the host "rdp").
  size_t minArguments = 0;

  // The help screen's entries, in its order; none for a hidden command.
  std::span<const HelpEntry> help = {};
  // The usage errors, word for word as the handler prints them. They are not
  // the synopses: a usage line may name flags and forms that the help screen
  // leaves out.
  std::span<const std::string_view> usage = {};
  std::span<const FlagSpec> flags = {};

  HelpScan helpScan = HelpScan::all;
  bool updateCheck = true;
  ExpiryWarning expiryWarning = ExpiryWarning::none;

  // Exactly one of the two is set; it receives the arguments after the words.
  Handler handler = nullptr;
  TableHandler tableHandler = nullptr;

  bool hidden() const { return help.empty(); }
};

}  // namespace vx::cli
