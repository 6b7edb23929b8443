/*
 * Cleans host names into file names, splits and joins folder paths, and judges whether an existing
 * file may stay a host's. Folder paths are reduced to one form, pieces trimmed and empty ones
 * dropped, so that they can be compared as plain strings. Host names pass through clean-up steps
 * in a fixed order, because one step can leave something for a later one to handle. Matching runs
 * the same clean-up on the host name and folds case on both sides. Nothing here reads the disk or
 * keeps state.
 */
#include "core/hoststore/names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/archive/text.hpp"

namespace hoststore {

// Bytes from 0x80 up must be identical, so accented letters that differ in case count as
// different.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {

// Removes trailing characters while pred holds.
template <class Pred>
void strip_back(std::string& s, Pred pred) {
  while (!s.empty() && pred(s.back())) s.pop_back();
}

// Keeps at most `chars` scalar values and `bytes` bytes, cutting at a character boundary.
std::string cut(std::string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < chars) {
    std::size_t next = pos;
    archive::next_code_point(s, next);
    // A character that would cross the byte limit is left out whole: at position 199 with a limit
    // of 200, a two-byte character would end at 201, so 199 bytes are kept.
    if (next > bytes) break;
    pos = next;
    ++count;
  }
  return std::string(s.substr(0, pos));
}

}  // namespace

// Pure ASCII text skips ICU. Other text uses the root locale, so the result does not change with
// the user's language (Turkish has its own rule for "I").
std::string lower_text(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper_text(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes path.size(), so an empty path or a final "/" gives one last empty piece,
  // which is dropped. For "a/", start goes 0, 2, 3 and only "a" is kept.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto piece = archive::trim(path.substr(start, slash - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = slash + 1;
  }
  return out;
}

std::string normal_folder(std::string_view path) {
  std::string out;
  for (const auto& c : path_components(path)) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string parent_folder(std::string_view path) {
  auto parts = path_components(path);
  std::string out;
  // Written as i + 1 < size because size() - 1 would wrap around for a path without components.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

bool has_host_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && iequals_ascii(name.substr(dot + 1), host_extension);
}

std::string display_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = piece.rfind('.');
  if (dot != std::string_view::npos && iequals_ascii(piece.substr(dot + 1), host_extension))
    return std::string(piece.substr(0, dot));
  return std::string(piece);
}

namespace {

std::string safe_name(std::string_view name, std::string_view fallback, std::size_t max_bytes);

}  // namespace

std::string safe_file_name(std::string_view name, std::string_view fallback) {
  // At most 200 bytes, so that the name, a number, the extension and the writer's ".tmp" stay within the 255
  // bytes a Linux file name may have.
  return safe_name(name, fallback, 200);
}

namespace {

// The fallback is returned as given, without these steps. Passing an empty one therefore shows
// whether anything of the name was left, which read_host_file relies on.
std::string safe_name(std::string_view name, std::string_view fallback, std::size_t max_bytes) {
  // 1. characters that no shared file system accepts
  std::string s;
  s.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t start = pos;
    char32_t c = archive::next_code_point(name, pos);
    if (c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '\\' || c == '|')
      s += '-';
    else
      s.append(name.substr(start, pos - start));
  }
  // 2., 3. outer blanks and leading dots
  s = std::string(archive::trim(s));
  std::size_t dots = 0;
  while (dots < s.size() && s[dots] == '.') ++dots;
  s = std::string(archive::trim(std::string_view(s).substr(dots)));
  // 4. at most 100 characters (and max_bytes)
  std::string kept = cut(s, 100, max_bytes);
  // The cut can end just after a blank, so the shortened text is trimmed again.
  if (kept.size() != s.size()) s = std::string(archive::trim(kept));
  // 5. no trailing dots or spaces
  strip_back(s, [](char c) { return c == '.' || c == ' '; });
  // 6. device names
  static const char* devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Compared after trailing dots are gone, so "con." has become "con" and ends as "con-". Only a
  // whole name counts.
  if (!s.empty() && s.size() <= 8) {
    std::string upper = upper_text(s);
    for (const char* d : devices)
      if (upper == d) return s + "-";
  }
  // 7.
  if (s.empty()) return std::string(fallback);
  return s;
}

// d is s, or s, a space and a number.
bool names_match(const std::string& d, const std::string& s) {
  if (d == s) return true;
  // The size test comes first: it keeps d[s.size()] in range and demands something after the
  // space. "web 12" against "web" passes with 6 > 4 and leaves "12".
  if (d.size() <= s.size() + 1 || d.compare(0, s.size(), s) != 0 || d[s.size()] != ' ') return false;
  std::string_view rest = std::string_view(d).substr(s.size() + 1);
  // One sign is allowed, so "web -3" matches "web", but "web -" leaves no digits and does not.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The folder must already be in normal form, since it is compared byte for byte, letter case
// included; only the name ignores case.
bool file_matches(std::string_view path, std::string_view folder, std::string_view name, std::string_view fallback) {
  if (parent_folder(path) != folder) return false;
  std::string d = lower_text(display_name(path));
  // A name of 100 three-byte characters shows why two forms are tried: this one keeps 66 of them
  // (198 bytes), the one below all 100.
  if (names_match(d, lower_text(safe_file_name(name, fallback)))) return true;
  // A file named elsewhere (a Windows computer) with the full 100 characters, which is longer than our own
  // names may be, is still the host's.
  return names_match(d, lower_text(safe_name(name, fallback, std::string::npos)));
}

// Pieces are not trimmed here, so a listed name with outer blanks still leads to its file.
// Skipping empty pieces also keeps a leading "/" from replacing the root.
std::filesystem::path disk_path(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto piece = path.substr(start, slash - start);
    if (!piece.empty()) out /= std::filesystem::path(std::string(piece));
    start = slash + 1;
  }
  return out;
}

bool usable_folder(std::string_view path) {
  for (const auto& c : path_components(path)) {
    // The components are already trimmed, so " .. " is refused too.
    if (c == "." || c == "..") return false;
    if (c.find('\\') != std::string::npos || c.find(':') != std::string::npos) return false;
  }
  return true;
}

}  // namespace hoststore
