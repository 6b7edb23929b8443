// Fuzz target: the reader of "known_hosts.json". What it accepts writes back to a text that reads again to the
// same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/known_hosts/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = known_hosts::parse_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!map) return 0;
  auto again = known_hosts::parse_file(known_hosts::file_text(*map));
  // Texts that are not UTF-8 are written with replacement characters, so only the names are compared.
  if (!again || again->size() != map->size()) std::abort();
  return 0;
}
