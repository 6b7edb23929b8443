#pragma once
// Standard base64 (RFC 4648 alphabet) for the files and protocols that carry binary values as text.
#include <optional>
#include <string>
#include <string_view>

namespace archive {

// Encodes bytes; without `pad` the trailing "=" are left out (as in SHA-256 fingerprints).
std::string base64_encode(std::string_view bytes, bool pad = true);

// Strict decoding: full "=" padding and zero unused bits, so every value has exactly one text; none for
// anything else. The empty text gives no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace archive
