// The help screen is generated from the command records so that its columns
// can't drift: synopses start at "  vx ", descriptions at column 32,
// environment descriptions at column 17, and long names stand alone on their
// line.
#include "cli/help.h"

#include "base/version.h"

namespace vx::cli {

namespace {

using Entry = HelpEntry;

// Renders the command records and the environment entries as one text, and works out from the
// arguments which command is meant and whether its help is wanted. commandHelp does not go back to
// the records: it cuts its lines out of helpScreen's text by their prefix. The "  vx " heads and
// the deeper indentation of descriptions must therefore change in both functions together.
constexpr size_t kDescColumn = 31;  // descriptions start 31 characters in
constexpr size_t kEnvColumn = 16;   // environment descriptions start 16 characters in

// A head that leaves no space before the description column stands alone.
void appendEntry(std::string& out, std::string_view head, std::string_view line1,
                 std::string_view line2, size_t column) {
  out += head;
  // "  vx version" has 12 characters, so 19 blanks bring its description to the column; a head of
  // 31 or more gets its own line.
  if (head.size() < column) {
    out.append(column - head.size(), ' ');
  } else {
    out += '\n';
    out.append(column, ' ');
  }
  out += line1;
  out += '\n';
  if (!line2.empty()) {
    out.append(column, ' ');
    out += line2;
    out += '\n';
  }
}

std::span<const Entry> envEntries() {
  // Static, because the table below keeps only a view of this text and is itself handed out to
  // callers.
  static const std::string kAPI =
      "API base (default " + std::string(defaultAPIOrigin()) + "); --api overrides.";
  static const Entry kEnv[] = {
      {"VX_API_URL", kAPI},
      {"VX_CONFIG_DIR", "Config dir (default ~/.config/vx)."},
      {"VX_SERVICE_TOKEN", "A vx-svc token to use directly, ahead of the stored token (CI)."},
      {"VX_CLIENT_ID, VX_CLIENT_SECRET", "Machine identity credential for `vx login --service`."},
      {"VX_EXPIRY_WARN_HOURS",
       "Warn this many hours before the token expires (default 24; 0 off)."},
      {"VX_NO_UPDATE_CHECK", "Set to anything to stop the daily check for a newer vx."},
  };
  return kEnv;
}

}  // namespace

std::span<const HelpEntry> helpEnvironment() {
  return envEntries();
}

std::string helpScreen(CommandTable table) {
  std::string out = "vx - Orvanta workspace CLI\n\nUsage:\n";
  for (const Command* c : table) {
    for (const Entry& e : c->help) {
      std::string head = "  vx " + std::string(e.synopsis);
      appendEntry(out, head, e.line1, e.line2, kDescColumn);
    }
  }
  out += "\nEnv:\n";
  for (const Entry& e : helpEnvironment()) {
    std::string head = "  " + std::string(e.synopsis);
    appendEntry(out, head, e.line1, {}, kEnvColumn);
  }
  return out;
}

std::string commandHelp(CommandTable table, std::string_view command) {
  std::string screen = helpScreen(table);
  std::string result;
  bool on = false;
  for (size_t pos = 0; pos < screen.size();) {
    size_t end = screen.find('\n', pos);
    // Keeps the line feed in the line, so the selected lines can be joined as they are.
    end = end == std::string::npos ? screen.size() : end + 1;
    std::string_view line(screen.data() + pos, end - pos);
    pos = end;
    if (line.starts_with("  vx ")) {
      std::string_view rest = line.substr(5);
      size_t wordEnd = rest.find_first_of(" \t\n");
      // Only the first word of the synopsis is compared, so "kube" selects the entries of each
      // two-word command that begins with it as well.
      on = rest.substr(0, wordEnd) == command;
    } else if (!line.starts_with("    ")) {
      on = false;
    }
    if (on) result += line;
  }
  if (result.empty()) return screen;
  return "Usage:\n" + result;
}

bool isHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

bool wantsHelp(HelpScan scan, const Args& rest) {
  switch (scan) {
    case HelpScan::none:
      return false;
    case HelpScan::firstArgument:
      return !rest.empty() && isHelpFlag(rest[0]);
    case HelpScan::all:
      break;
  }
  for (const auto& a : rest) {
    if (a == "--") return false;
    if (isHelpFlag(a)) return true;
  }
  return false;
}

size_t wordCount(const Command& c) {
  return c.subword.empty() ? 1 : 2;
}

const Command* findCommand(CommandTable table, const Args& args) {
  if (args.empty()) return nullptr;
  const Command* found = nullptr;
  for (const Command* c : table) {
    // The test for an empty alias keeps an empty first argument from matching commands that have
    // no alias.
    if (args[0] != c->word && (c->alias.empty() || args[0] != c->alias)) continue;
    if (c->subword.empty()) {
      // The search goes on after a one-word match, because a two-word command later in the table
      // takes precedence. The first one-word match is kept as the fallback.
      if (found == nullptr) found = c;
      continue;
    }
    // The 2 stands for both words: with minArguments 1, "host rdp" alone has two arguments where
    // three are needed, and falls back to the one-word command.
    if (args.size() >= 2 + c->minArguments && args[1] == c->subword) return c;
  }
  return found;
}

}  // namespace vx::cli
