// The -o json|yaml|name option of the listing commands, the list writers, and
// the cleaning of service text before it reaches a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::cli {

struct OutputFlag {
  std::string format;  // "json", "yaml", "name", or "" for the table
  Args rest;           // the other arguments, in order
};

// Takes -o/--output (all spellings) out of a command's arguments.
Result<OutputFlag> takeOutputFlag(const Args& args);

// Writes records (a JSON list of objects in their declared key order) in a
// format; `names` holds each record's name for the "name" format.
Result<> writeList(std::ostream& out, std::string_view format, const ojson& records,
                   const std::vector<std::string>& names);

// A catalogue listing in a format: `record(i)` gives the i-th of `count`
// records (a JSON object in its declared key order), `name(i)` its line in the
// "name" format.
Result<> writeRecords(std::ostream& out, std::string_view format, size_t count,
                      const std::function<ojson(size_t)>& record,
                      const std::function<std::string(size_t)>& name);
template <class T, class Record, class Name>
Result<> writeRecords(std::ostream& out, std::string_view format, const std::vector<T>& items,
                      Record record, Name name) {
  return writeRecords(
      out, format, items.size(), [&](size_t i) { return record(items[i]); },
      [&](size_t i) { return name(items[i]); });
}

// Writes any value as a YAML document (block style, strings quoted where the
// plain form would read back as something else).
Result<> writeYAML(std::ostream& out, const ojson& value);

// Escapes DEL, the C1 controls and the bidirectional controls in JSON text as \uXXXX.
std::string escapeControls(std::string_view jsonText);
// One line: tabs and line breaks become spaces, other controls and
// bidirectional controls go, runs of white space become one space, trimmed.
std::string cleanLine(std::string_view s);
// For text of several lines laid out by this program (an error message with
// a hint on its own line): controls go as in cleanLine, but line feeds stay
// and white space is kept as written.
std::string cleanLines(std::string_view s);
// cleanLine, "-" when empty, cut to 64 characters with a final "…".
std::string safeLabel(std::string_view s);

// Whether `out` is one of the context's streams and that stream is a terminal.
bool reachesTerminal(const Context& ctx, const std::ostream& out);
// For service text that is printed as received, because programs read it too
// (names, identifiers, the sign-in link): cleanLine'd when `out` reaches a
// terminal, where escape sequences in it would act, and unchanged otherwise.
// Sentences for people clean their service text with cleanLine everywhere.
std::string cleanOnTerminal(const Context& ctx, const std::ostream& out, std::string_view text);

// One line of a terminal redrawn in place (a wait, a download, a running
// check): each show() goes back to the line's start and replaces what was
// there, and clear() leaves the line empty. It only writes: the owner decides
// whether the stream is a terminal, and locks when threads share the stream.
class StatusLine {
 public:
  enum class Wipe {
    // "\r\x1b[K": the stream must take escape sequences.
    eraseEscape,
    // Spaces over what was shown: any terminal.
    blanks,
  };
  StatusLine(std::ostream& out, Wipe wipe) : out_(out), wipe_(wipe) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void show(std::string_view text);
  void clear();
  bool shown() const { return shown_; }

 private:
  std::ostream& out_;
  const Wipe wipe_;
  bool shown_ = false;
  size_t width_ = 0;  // characters on the line, for Wipe::blanks
};

}  // namespace vx::cli
