// Fuzz target: the key-file reader (files of the shared hosts folder) and the reader of a decrypted payload. What
// they accept writes back to a text that reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keyfile/keyfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto file = keyfile::parse_key_file(bytes)) {
    const std::string text = keyfile::key_file_text(*file);
    auto again = keyfile::parse_key_file(text);
    if (!again || keyfile::key_file_text(*again) != text) std::abort();
  }
  if (auto payload = keyfile::parse_payload(bytes)) {
    const std::string text = keyfile::payload_text(*payload);
    auto again = keyfile::parse_payload(text);
    if (!again || again->privateKey != payload->privateKey || again->passphrase != payload->passphrase) std::abort();
  }
  return 0;
}
