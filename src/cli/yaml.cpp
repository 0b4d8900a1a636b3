// YAML output for -o yaml.
#include "base/json.h"
#include "cli/output.h"
#include "yaml/values.h"

namespace vx::cli {

// The emitter escapes control and bidirectional characters inside double
// quotes itself, so the value goes to it directly; the text is written only
// once it is complete, so a failure leaves no partial document behind.
Result<> writeYAML(std::ostream& out, const ojson& value) {
  auto text = yaml::emitYAML(value);
  if (!text) return fail(text.error());
  if (!out.write(text->data(), std::streamsize(text->size()))) return failf("write: output error");
  return {};
}

}  // namespace vx::cli
