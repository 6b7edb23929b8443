#pragma once
// Names and paths as the page sees them. File names are bytes, and a legacy server or disk may hold names that
// are not UTF-8; JSON carries only UTF-8 text. Each byte that is not part of valid UTF-8 travels as the
// private-use character U+F780 + (byte - 0x80), and so do the UTF-8 bytes of a real U+F780..U+F7FF in a name, so
// the bytes come back exact from any text the back end gave out. Valid UTF-8 without those characters is
// unchanged. Used only where names cross to and from the page; inside, names stay bytes.
#include <string>
#include <string_view>

#include "src/lib/command_error.hpp"

namespace sftp {

// Bytes -> the text form.
std::string name_text(std::string_view bytes);
// The text form -> bytes (the exact bytes of every text name_text gave).
std::string name_bytes(std::string_view text);
// An error record as the page gets it: its arguments (paths, names, a server's texts) in the text form.
lib::CommandError shown_error(lib::CommandError error);

}  // namespace sftp
