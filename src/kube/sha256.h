// SHA-256 without OpenSSL, for the pass cache's file names. vx kube token runs
// on every kubectl request and usually answers from its cache; OpenSSL's
// one-time set-up (algorithm tables, error strings, its configuration file)
// would be most of that run's cost.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vx::kube {

std::array<uint8_t, 32> sha256(std::string_view data);

}  // namespace vx::kube
