// YAML for vx: a block-style writer for plain values (the -o yaml output), the
// check that decides when a plain scalar must be quoted (shared with the
// kubeconfig editor), and a reader of YAML text into plain values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::yaml {

// True when `s` cannot be written as a plain (unquoted) YAML scalar and read
// back as the same string: empty; a null, boolean, number or timestamp under
// YAML 1.1 or 1.2 (in any letter case); starting with an indicator, a document
// marker or white space; ending in white space or ":"; holding ": ", " #",
// tabs, line breaks or characters that are not printable; or the merge key "<<".
bool plainNeedsQuotes(std::string_view s);

// The value as one YAML document in block style with two-space indentation,
// ending in a line feed. Strings are plain when they read back unchanged,
// literal blocks when they span lines, and double-quoted otherwise; control,
// bidirectional and line-separator characters only ever appear escaped inside
// double quotes. Non-ASCII printable characters are written as themselves.
// Malformed UTF-8 bytes are written as U+FFFD. Fails only on binary values.
Result<std::string> emitYAML(const ojson& value);

// Reads the first document of `text` into a plain value. Aliases and merge keys
// are resolved, up to 100,000 values that aliases stand for; plain scalars are
// typed by the YAML 1.2 core schema, plus the YAML 1.1 booleans (yes/no/on/off/
// y/n) that Kubernetes tools accept; quoted and block scalars and "!!str" tags
// are strings. Malformed UTF-8 reads as U+FFFD; control characters outside
// quoted escapes are refused, as YAML excludes them. An empty document is null.
Result<json> parseYAML(std::string_view text);

// Refuses the characters YAML excludes (controls other than tab and line
// breaks, and a few non-characters), naming the first one's line and column,
// as parseYAML does; malformed UTF-8 is left to the caller.
Result<> allowedCharacters(std::string_view text);

// The value of a single-quoted scalar from the text between its quotes: ''
// stands for one quote; a line break folds to a space, or n+1 breaks to n
// line feeds, with the white space around the breaks dropped.
std::string singleQuotedValue(std::string_view inner);

}  // namespace vx::yaml
