/*
 * Turns a request path into the bytes and content type of an embedded file. lookup_asset
 * normalises the path, builds a short list of candidate names and, for each, searches the entry
 * table and decompresses the hit; the first that succeeds answers. No state is kept between calls
 * and each answer owns its bytes, so the table is only read.
 */
#include "src/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Binary search: the table must be sorted by path bytes or existing files are missed. lower_bound
// gives the first path not less than the wanted one, hence the equality test.
const AssetEntry* find_entry(std::span<const AssetEntry> store, std::string_view path) {
  auto it = std::lower_bound(store.begin(), store.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != store.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign: in "a%4" i is 1 and 3 < 3 fails, so the sign is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Steps over both digits, so decoded output is not decoded again: "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last segment only, so the dot in "/v1.2/readme" is not taken for an extension.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : types)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const AssetEntry& entry) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = entry.data;
  size_t avail_in = entry.size;
  BrotliDecoderResult result;
  // All input is handed over at once, so a request for more input means a cut-off stream: the loop
  // ends and the entry is refused.
  do {
    uint8_t buffer[65536];
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after a complete stream also mean a damaged entry.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<Asset> lookup_asset(std::span<const AssetEntry> store, std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    const auto* entry = find_entry(store, candidate);
    if (!entry) continue;
    auto bytes = decompress_asset(*entry);
    if (!bytes) continue;
    // The type follows the entry that answered, not the request: "/about" served from
    // "/about.html" is text/html.
    return Asset{candidate, std::string(mime_type(candidate)), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace desktop
