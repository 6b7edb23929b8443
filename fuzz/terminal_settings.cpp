// Fuzz target: the reader of "terminale.json". A record it accepts, normalised, writes to a file text that reads
// back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = settings::parse_settings_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto value = settings::normalize_settings(*read);
  auto again = settings::parse_settings_file(settings::settings_file_text(value));
  if (!again || settings::normalize_settings(*again) != value) std::abort();
  return 0;
}
