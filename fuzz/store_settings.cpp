// Fuzz target: the reader of "settings.json". What it accepts writes back to a text that reads again the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/hoststore/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = hoststore::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto again = hoststore::parse_settings(hoststore::settings_text(*read));
  if (!again || (again->hostsRoot.has_value() != read->hostsRoot.has_value())) std::abort();
  return 0;
}
