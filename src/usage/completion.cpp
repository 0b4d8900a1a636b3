// The two completion commands and the shells' quoting rules.
#include "usage/completion.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/core.h>

#include "base/text.h"
#include "cli/output.h"
#include "usage/complete.h"

namespace vx::usage {

namespace {

constexpr std::string_view kUsage = "usage: vx completion bash|zsh|fish|powershell";
// A Tab press that waits longer than this for the service gets no names.
constexpr std::chrono::milliseconds kNamesBudget{2000};

bool plainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./@%+,-").find(char(c)) != std::string_view::npos;
}

enum class Shell { bash, zsh, fish, powershell };

std::optional<Shell> shellNamed(std::string_view name) {
  if (name == "bash") return Shell::bash;
  if (name == "zsh") return Shell::zsh;
  if (name == "fish") return Shell::fish;
  if (name == "powershell") return Shell::powershell;
  return std::nullopt;
}

std::string unquoteFor(Shell shell, std::string_view word) {
  switch (shell) {
    case Shell::bash:
    case Shell::fish:
      return posixUnquote(word);
    case Shell::powershell:
      return powershellUnquote(word);
    case Shell::zsh:  // the script hands over words already unquoted
      break;
  }
  return std::string(word);
}

// One reply line. zsh and fish quote what they insert themselves; bash and
// PowerShell insert the reply as it is.
std::string replyLine(Shell shell, const Candidate& c) {
  switch (shell) {
    case Shell::bash:
      return bashQuote(c.text);
    case Shell::powershell:
      return powershellQuote(c.text);
    case Shell::fish:
      return c.description.empty() ? c.text : c.text + "\t" + c.description;
    case Shell::zsh:
      break;
  }
  return c.text;
}

}  // namespace

std::string bashQuote(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (!plainByte(c) && c < 0x80) out += '\\';
    out += char(c);
  }
  return out;
}

namespace {

// PowerShell takes U+2018, U+2019, U+201A and U+201B for a single quote as well
// as ' itself: any of the five ends a single-quoted word unless doubled. The
// length in bytes of the one that begins at `i`, or 0.
size_t powershellQuoteAt(std::string_view s, size_t i) {
  if (s[i] == '\'') return 1;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  bool curly =
      s.size() - i >= 3 && byte(0) == 0xE2 && byte(1) == 0x80 && byte(2) >= 0x98 && byte(2) <= 0x9B;
  return curly ? 3 : 0;
}

}  // namespace

std::string powershellQuote(std::string_view s) {
  bool plain = !s.empty();
  for (unsigned char c : s) plain = plain && (plainByte(c) || c == ':' || c == '=');
  if (plain) return std::string(s);
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    size_t n = powershellQuoteAt(s, i);
    if (n > 0) out.append(s.substr(i, n));  // doubled: read back as one
    size_t len = std::max<size_t>(n, 1);
    out.append(s.substr(i, len));
    i += len;
  }
  return out + "'";
}

std::string posixUnquote(std::string_view s) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < s.size() &&
                 std::string_view("$`\"\\").find(s[i + 1]) != std::string_view::npos) {
        out += s[++i];
      } else {
        out += c;
      }
    } else if (c == '\\') {
      if (i + 1 < s.size()) out += s[++i];
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string powershellUnquote(std::string_view s) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    size_t q = powershellQuoteAt(s, i);
    if (quote == '\'') {
      if (q == 0) {
        out += c;
        continue;
      }
      // Two quotes in a row stand for the second; one alone ends the word.
      size_t next = i + q < s.size() ? powershellQuoteAt(s, i + q) : 0;
      if (next > 0) {
        out.append(s.substr(i + q, next));
        i += q + next - 1;
      } else {
        quote = 0;
        i += q - 1;
      }
    } else if (c == '`' && i + 1 < s.size()) {
      out += s[++i];
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && q > 0) {
      quote = '\'';
      i += q - 1;
    } else if (quote == 0 && c == '"') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

Result<int> cmdCompletion(Context& ctx, const Args& args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    ctx.out << kUsage << '\n';
    return 0;
  }
  if (args.size() != 1) return failf("{}", kUsage);
  auto script = completionScript(args[0]);
  if (!script) {
    return failf("unknown shell {} - use bash, zsh, fish or powershell", quote(args[0]));
  }
  ctx.out << *script;
  return 0;
}

Result<int> cmdComplete(Context& ctx, const Args& args, cli::CommandTable table) {
  if (args.size() < 2) return 0;
  auto shell = shellNamed(args[0]);
  size_t count = 0;
  const std::string& n = args[1];
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
  if (!shell || ec != std::errc() || end != n.data() + n.size() || count > args.size() - 2) {
    return 0;
  }
  std::vector<std::string> before;
  for (size_t i = 0; i < count; ++i) before.push_back(unquoteFor(*shell, args[2 + i]));
  std::string current = 2 + count < args.size() ? unquoteFor(*shell, args[2 + count]) : "";

  Candidates found = candidatesFor(table, before, current);
  std::vector<Candidate> reply = std::move(found.fixed);
  if (found.names != NameSource::none) {
    std::set<std::string, std::less<>> seen;
    for (const Candidate& c : reply) seen.insert(c.text);
    if (auto names = fetchNames(ctx, found.names, kNamesBudget)) {
      for (std::string& name : *names) {
        // A name that the line cleaner would change (control or direction
        // characters, runs of white space, bad UTF-8) is no name to type.
        if (name.empty() || !name.starts_with(current) || cli::cleanLine(name) != name) continue;
        if (seen.insert(name).second) reply.push_back({std::move(name), ""});
      }
    }
  }
  std::string out;
  for (const Candidate& c : reply) out += replyLine(*shell, c) + "\n";
  ctx.out << out;
  return 0;
}

namespace {
constexpr std::string_view kCompletionUsages[] = {kUsage};
}  // namespace

// Shells run both at start-up and on every Tab press: hidden, no side duties.
constexpr cli::Command kCompletionCommand{
    .word = "completion",
    .usage = kCompletionUsages,
    .helpScan = cli::HelpScan::none,
    .updateCheck = false,
    .handler = cmdCompletion,
};

constexpr cli::Command kCompleteCommand{
    .word = kCompleteWord,
    .helpScan = cli::HelpScan::none,
    .updateCheck = false,
    .tableHandler = cmdComplete,
};

}  // namespace vx::usage
