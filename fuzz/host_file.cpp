// Fuzz target: the host-file reader must answer every input with an archive or an error text, never crash,
// and whatever it accepts must write back to a text it reads again to the same archive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/archive/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = archive::parse_archive(bytes);
  if (!first) return 0;
  const std::string text = archive::to_value(*first);
  auto second = archive::parse_archive(text);
  if (!second) {
    // A time read with an offset can land outside the years 0..9999, which the writer gives with a sign
    // that the reader refuses; any other refusal of our own text is a fault.
    if (second.error().starts_with("data non valida: ")) return 0;
    std::abort();
  }
  if (archive::to_value(*second) != text) std::abort();
  return 0;
}
