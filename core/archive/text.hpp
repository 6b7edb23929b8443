#pragma once
// Unicode text helpers shared by the records and the host store.
#include <cstdint>
#include <string>
#include <string_view>

namespace archive {

// Decodes one scalar value at `pos` and advances it; an invalid sequence gives U+FFFD and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters from both ends.
std::string_view trim(std::string_view text);

}  // namespace archive
