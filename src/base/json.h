// JSON reading and writing. Records are built as ordered_json so that their keys
// come out in the order the records declare them; the writer escapes as the
// service's own encoder does (HTML characters optional, U+2028/U+2029 always).
// Headers include base/json_fwd.h; this one brings the whole library.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json_fwd.h"
