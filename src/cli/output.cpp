// Output formats and label cleaning.
#include "cli/output.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"

namespace vx::cli {

namespace {
// Reads the output option, writes listings in the chosen format, and strips or escapes control
// characters in text meant for display. writeRecords gathers records and names and leaves the
// writing to writeList. escapeControls keeps the characters readable as escapes in JSON, whereas
// mapControls removes them or makes them blanks, and cleanLines, cleanLine and safeLabel build on
// it. StatusLine redraws one line in place and remembers what clear() has to wipe.
bool isBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

Result<> checkFormat(const std::string& value) {
  if (value == "json" || value == "yaml" || value == "name") return {};
  return failf("unknown output format {}: use json, yaml or name", quote(value));
}
}  // namespace

Result<OutputFlag> takeOutputFlag(const Args& args) {
  OutputFlag result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "-o" || a == "--output") {
      if (i + 1 >= args.size()) return failf("{} needs a format: json, yaml or name", a);
      // Takes the next argument whatever it looks like, so it never lands in rest; checkFormat
      // refuses it if it is no format.
      value = args[++i];
    } else if (a.starts_with("--output=")) {
      value = a.substr(9);
    } else if (a.starts_with("-o")) {
      value = a.substr(2);
      if (value.starts_with("=")) value.erase(0, 1);
    } else {
      result.rest.push_back(a);
      continue;
    }
    if (auto r = checkFormat(value); !r) return fail(r.error());
    // When the option is repeated the last format wins, but each one has been checked.
    result.format = value;
  }
  return result;
}

Result<> writeList(std::ostream& out, std::string_view format, const ojson& records,
                   const std::vector<std::string>& names) {
  // Anything but an array, null included, is written as an empty list, so readers of JSON or YAML
  // get a list in either case.
  ojson list = records.is_array() ? records : ojson::array();
  if (format == "json") {
    std::string text = escapeControls(encodeJSON(list, {.indent = 2, .escapeHTML = false}) + "\n");
    if (!out.write(text.data(), std::streamsize(text.size()))) return failf("write: output error");
    return {};
  }
  if (format == "yaml") return writeYAML(out, list);
  if (format == "name") {
    for (const auto& n : names) {
      if (!(out << n << '\n')) return failf("write: output error");
    }
    return {};
  }
  return failf("unsupported output format {}", quote(format));
}

// Calls record and name once per index in ascending order and builds both lists whatever the
// format; nothing is written before the last call returns.
Result<> writeRecords(std::ostream& out, std::string_view format, size_t count,
                      const std::function<ojson(size_t)>& record,
                      const std::function<std::string(size_t)>& name) {
  ojson records = ojson::array();
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    records.push_back(record(i));
    names.push_back(name(i));
  }
  return writeList(out, format, records, names);
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(text, i);
    if ((c >= 0x7F && c <= 0x9F) || isBidiControl(c)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else if (c == 0xFFFD) {
      appendUTF8(out, c);  // a malformed byte becomes the replacement character
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

namespace {

// Tabs and line breaks become spaces (line feeds stay when `keepLineFeeds`),
// other controls and bidirectional controls go, malformed bytes become U+FFFD.
std::string mapControls(std::string_view s, bool keepLineFeeds) {
  std::string mapped;
  mapped.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    if (c == '\n' && keepLineFeeds) {
      mapped += '\n';
    } else if (c == '\t' || c == '\n' || c == '\r') {
      // A carriage return would move the cursor back over text already shown. With line feeds
      // kept, "a\r\nb" becomes "a \nb".
      mapped += ' ';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidiControl(c)) {
      continue;
    } else if (c == 0xFFFD) {
      appendUTF8(mapped, c);  // a malformed byte becomes the replacement character
    } else {
      mapped.append(s.substr(start, i - start));
    }
  }
  return mapped;
}

}  // namespace

std::string cleanLines(std::string_view s) {
  return mapControls(s, true);
}

std::string cleanLine(std::string_view s) {
  // Map, then collapse white space runs.
  std::string mapped = mapControls(s, false);
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < mapped.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(mapped, i);
    if (isUnicodeSpace(c)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing ones vanish: "  a \t b " gives "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(mapped.substr(start, i - start));
  }
  return out;
}

std::string safeLabel(std::string_view s) {
  std::string line = cleanLine(s);
  if (line.empty()) return "-";
  if (runeCount(line) <= 64) return line;
  size_t i = 0;
  // Steps over whole characters to find the byte offset of the cut, so no multi-byte character is
  // split. A label of 65 characters keeps 63 and gains the ellipsis, 64 in all.
  for (int n = 0; n < 63; ++n) decodeUTF8(line, i);
  return line.substr(0, i) + "\xe2\x80\xa6";
}

bool reachesTerminal(const Context& ctx, const std::ostream& out) {
  // Streams are told apart by address; one that is neither of the context's two counts as no
  // terminal, and its text stays exact.
  if (&out == &ctx.out) return ctx.stdoutIsTerminal;
  if (&out == &ctx.err) return ctx.stderrIsTerminal;
  return false;
}

std::string cleanOnTerminal(const Context& ctx, const std::ostream& out, std::string_view text) {
  return reachesTerminal(ctx, out) ? cleanLine(text) : std::string(text);
}

void StatusLine::show(std::string_view text) {
  if (wipe_ == Wipe::eraseEscape) {
    out_ << "\r\x1b[K" << text;
  } else {
    // Blanks over what is left of a longer previous line.
    size_t pad = width_ > text.size() ? width_ - text.size() : 0;
    out_ << '\r' << text << std::string(pad, ' ');
    width_ = text.size() + pad;
  }
  out_.flush();
  // Without the erase escape, an empty text on an unused line has drawn nothing, so clear() has
  // nothing to do.
  shown_ = wipe_ == Wipe::eraseEscape || width_ > 0;
}

void StatusLine::clear() {
  if (!shown_) return;
  if (wipe_ == Wipe::eraseEscape) {
    out_ << "\r\x1b[K";
  } else {
    // The second carriage return puts the cursor back at the start, so that the next output
    // overwrites the blanks.
    out_ << '\r' << std::string(width_, ' ') << '\r';
    width_ = 0;
  }
  out_.flush();
  shown_ = false;
}

}  // namespace vx::cli
