// Base64 (standard and URL-safe, padded or not) and hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx {

std::string base64Encode(std::string_view data, bool pad = true);
// Standard alphabet; padding required when `pad`, refused otherwise.
std::optional<std::string> base64Decode(std::string_view text, bool pad = true);

// URL-safe alphabet without padding (RFC 4648 section 5), as JWTs and proofs use it.
std::string b64u(std::string_view data);
// Strict: any "=" or character outside the URL-safe alphabet is refused.
std::optional<std::string> b64uDecode(std::string_view text);

std::string hexEncode(std::string_view data);

}  // namespace vx
