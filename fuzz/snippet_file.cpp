// Fuzz target: the snippet-file reader (files of the shared hosts folder) answers every input with a snippet or an
// error, and a snippet it accepts writes back to a text that reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/snippets/snippet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = snippets::parse_snippet_file(bytes);
  if (!first) return 0;
  const std::string text = snippets::snippet_file_text(*first);
  auto second = snippets::parse_snippet_file(text);
  if (!second || snippets::snippet_file_text(*second) != text) std::abort();
  return 0;
}
