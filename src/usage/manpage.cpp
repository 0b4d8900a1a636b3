// Every command and environment entry of the help screen becomes a tagged
// paragraph; the sections around them say what the help screen has no room for.
#include "usage/manpage.h"

#include <vector>

#include "cli/help.h"

namespace vx::usage {

namespace {

// Text for roff: backslashes and minus signs escaped, a control character at
// the start of a line defused, and `code` set in bold.
std::string roff(std::string_view text) {
  std::string out;
  bool bold = false;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '`') {
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else {
      out += c;
    }
  }
  if (bold) out += "\\fR";
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A synopsis with its command words and flags in bold and whatever the user
// fills in (placeholders, flag values, free arguments) in italics.
std::string synopsisLine(std::string_view synopsis) {
  std::string out = "\\fBvx\\fR ";
  int depth = 0;
  bool firstInGroup = false;
  size_t i = 0;
  while (i < synopsis.size()) {
    char c = synopsis[i];
    if (c == ' ') {
      out += ' ';
      ++i;
      continue;
    }
    if (c == '[' || c == ']') {
      out += c;
      depth += c == '[' ? 1 : -1;
      firstInGroup = c == '[';
      ++i;
      continue;
    }
    size_t end = synopsis.find_first_of(" []", i);
    if (end == std::string_view::npos) end = synopsis.size();
    std::string_view token = synopsis.substr(i, end - i);
    // Inside brackets only the flag that opens the group is literal: what
    // follows it is its value, and "[args]" is free text.
    bool literal = depth == 0 ? !token.starts_with("<") : firstInGroup && token.starts_with("-");
    out += literal ? "\\fB" : "\\fI";
    out += roff(token);
    out += "\\fR";
    firstInGroup = false;
    i = end;
  }
  return out;
}

void paragraph(std::string& out, std::string_view tag, const cli::HelpEntry& e) {
  out += ".TP\n";
  out += tag;
  out += '\n';
  out += roff(e.line1);
  if (!e.line2.empty()) {
    out += '\n';
    out += roff(e.line2);
  }
  out += '\n';
}

constexpr std::string_view kDescription = R"roff(.B vx
is the command\-line client of the Orvanta service.
It signs in, lists, starts and stops cloud workspaces and connects to them
with your own OpenSSH client, opens terminals, serial consoles and Windows
desktops on the hosts shared with you, and hands kubectl the credentials of
your Kubernetes clusters.
One process runs one command.
.PP
.B vx help
.I command
prints the entries of one command below; the listing commands take
.B \-o json
(or
.BR yaml ,
.BR name )
for output that programs read.
)roff";

// The trace has no room on the help screen, whose text is fixed.
constexpr std::string_view kTraceEntry = R"roff(.TP
\fBVX_DEBUG\fR
Set to 1 to trace on standard error what vx does on the network, as it
happens: each HTTP request with its method, URL, headers, status, time taken
and redirects, the proxy it goes through, and each WebSocket tunnel's opening
and how it closed (close code and reason).
Credentials never appear in it: the values of authorization, cookie, proof,
pass, ticket and similar headers, the user information in URLs and every
query value read
.BR [redacted] .
Standard output stays exactly as it is without the trace.
)roff";

constexpr std::string_view kTail = R"roff(.SH FILES
The configuration directory is
.I ~/.config/vx
unless
.B VX_CONFIG_DIR
names another; its files are readable by their owner only.
.TP
.I token\fR, \fIapi
The stored sign\-in and the API base it belongs to.
.TP
.I id_ed25519\fR, \fIid_ed25519.pub
The device key: it signs every request and is the SSH identity.
.TP
.I known_hosts
The host keys of your workspaces.
.TP
.I ssh_config
The SSH configuration written by
.BR "vx install\-config" .
.TP
.I update.json
When the daily check for a newer vx last ran, and what it found.
.SH EXIT STATUS
0 when the command did its work and 1 when it failed, with a message that
starts with
.B vx:
on standard error.
.B vx ssh
ends with the status of ssh,
.B vx host
.I name
with that of the remote program;
.B vx status
and
.B vx kube doctor
end with 1 when something is wrong.
.SH SHELL COMPLETION
.B vx completion
.I shell
prints the completion script for
.BR bash ,
.BR zsh ,
.B fish
or
.BR powershell .
The packaged scripts are installed where those shells look for them; the
names of workspaces, hosts and clusters are asked from the service as you
press Tab, for at most two seconds and never with a sign\-in prompt.
.SH SEE ALSO
.BR ssh (1),
.BR kubectl (1)
)roff";

}  // namespace

std::string manPage(cli::CommandTable table, std::string_view version) {
  const std::string screen = cli::helpScreen(table);
  std::string_view title = std::string_view(screen).substr(0, screen.find('\n'));
  std::string_view summary = title.substr(title.find(" - ") + 3);

  std::string out;
  out += ".\\\" vx(1), made from the tables of the help screen when vx is built.\n";
  out += ".TH VX 1 \"\" \"vx " + roff(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\nvx \\- " + roff(summary) + "\n";
  out += ".SH SYNOPSIS\n.B vx\n.I command\n.RI [ arguments ]\n";
  out += ".SH DESCRIPTION\n";
  out += kDescription;
  out += ".SH COMMANDS\n";
  for (const cli::Command* c : table) {
    for (const cli::HelpEntry& e : c->help) paragraph(out, synopsisLine(e.synopsis), e);
  }
  out += ".SH ENVIRONMENT\n";
  for (const cli::HelpEntry& e : cli::helpEnvironment()) {
    std::string tag;
    // "VX_CLIENT_ID, VX_CLIENT_SECRET" names two variables.
    std::string_view names = e.synopsis;
    for (size_t pos = 0; pos <= names.size();) {
      size_t comma = names.find(", ", pos);
      std::string_view name =
          names.substr(pos, comma == std::string_view::npos ? names.npos : comma - pos);
      if (!tag.empty()) tag += ", ";
      tag += "\\fB" + roff(name) + "\\fR";
      if (comma == std::string_view::npos) break;
      pos = comma + 2;
    }
    paragraph(out, tag, e);
  }
  out += kTraceEntry;
  out += kTail;
  return out;
}

}  // namespace vx::usage
