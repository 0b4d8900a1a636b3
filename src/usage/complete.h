// Shell completion: what may stand in the place of the word under the cursor,
// worked out from the help screen's synopses, and the names the service knows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace vx::usage {

// Where the names for a placeholder come from.
enum class NameSource { none, workspaces, hosts, clusters, clusterIDs };

struct Candidate {
  std::string text;
  std::string description;  // the help screen's first line for commands, else ""
};

struct Candidates {
  // Command words, fixed words of a synopsis, flags and flag values that begin
  // with the word under the cursor, in the help screen's order.
  std::vector<Candidate> fixed;
  // Names to ask the service for (at most one list per completion).
  NameSource names = NameSource::none;
};

// The candidates for `current` after `before`: the complete words that follow
// "vx" on the command line, already unquoted.
Candidates candidatesFor(cli::CommandTable table, std::span<const std::string> before,
                         std::string_view current);

// The names of one source from the service, in its order. The whole exchange
// is bounded by `budget`; nothing is written anywhere.
Result<std::vector<std::string>> fetchNames(Context& ctx, NameSource source,
                                            std::chrono::milliseconds budget);

}  // namespace vx::usage
