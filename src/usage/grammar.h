// The grammar of the help screen's synopses ("host rdp [--no-launch] <name>"),
// read from the command records so that shell completion follows whatever the
// help screen says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace vx::usage {

// An option of a synopsis: "--wait", "--api URL", "-o json|yaml|name".
struct Flag {
  std::string name;
  std::string value;  // what follows the flag ("URL", "json|yaml|name"), "" for none
  bool required = false;

  bool takesValue() const { return !value.empty(); }
  // The listed values ("json|yaml|name"), none when the value is free text.
  std::vector<std::string> choices() const;
};

// A word in its place: a fixed word ("console"), a placeholder ("<name>"), or
// the free arguments at the end ("[args]").
struct Positional {
  enum class Kind { word, placeholder, rest };
  Kind kind = Kind::word;
  std::string text;  // the word, or the placeholder's name without its brackets
};

struct Synopsis {
  std::string command;  // the first word
  std::vector<Positional> positionals;
  std::vector<Flag> flags;
};

// Reads one synopsis as the help screen writes it after "vx ".
Synopsis parseSynopsis(std::string_view text);

// One entry of the help screen, read: its synopsis and the first line of its
// description.
struct Form {
  Synopsis synopsis;
  std::string_view description;
};

// Every entry of the help screen, in its order.
std::vector<Form> commandForms(cli::CommandTable table);

}  // namespace vx::usage
