// YAML output for -o yaml.
#include "cli/output.h"

namespace vx::cli {

Result<> writeYAML(std::ostream&, const ojson&) { return failf("yaml output: not built yet"); }

}  // namespace vx::cli
