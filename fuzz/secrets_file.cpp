// Fuzz target: the reader of "segreti.dat" and of its decrypted secrets text. A secrets text it accepts writes
// back to a text that reads again to the same secrets.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/portable/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)portable::parse_secrets_file(bytes);
  if (auto map = portable::parse_secrets_text(bytes)) {
    auto again = portable::parse_secrets_text(portable::secrets_text(*map));
    if (!again || *again != *map) std::abort();
  }
  return 0;
}
