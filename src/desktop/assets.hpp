#pragma once
// The front end embedded in the executable: each file as one Brotli stream, looked up by request path and
// decompressed per request. Nothing of the front end is read from disk at run time.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

struct AssetEntry {
  std::string_view path;  // request path beginning with "/"; the table is sorted by these bytes
  const unsigned char* data;
  std::size_t size;
};

struct IconEntry {
  const unsigned char* data;  // a PNG file
  std::size_t size;
};

// A script source hash for a content security policy: "'sha256-" + Base64(SHA-256(bytes)) + "'".
struct SourceHash {
  std::string_view kind;  // "script"
  std::string_view value;
};

// The hashes of one page's inline scripts.
struct PageSourceHashes {
  std::string_view page;
  std::span<const SourceHash> hashes;
};

// The tables written at build time by pack_assets.
std::span<const AssetEntry> embedded_assets();
std::span<const IconEntry> embedded_icons();
// One hash per script asset (of its decompressed bytes), sorted by value. No policy is set for the window,
// so nothing reads them at run time.
std::span<const SourceHash> script_source_hashes();
// Inline scripts by page: empty, the page has none.
std::span<const PageSourceHashes> page_source_hashes();

struct Asset {
  std::string path;  // the entry that answered
  std::string mime;
  std::string bytes;  // decompressed
};

// Answers a request path: a trailing "/" is dropped and the path percent-decoded; the empty path means the
// page; then the path, the path + ".html", the path + "/index.html" and finally "index.html" are tried, so any
// path that names no file gets the page. An entry that does not decompress counts as missing. None only when
// not even the page can be served.
std::optional<Asset> lookup_asset(std::span<const AssetEntry> store, std::string_view request_path);

// Percent-decoding of a URL path; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The content type for a file name by its extension.
std::string_view mime_type(std::string_view path);

// The whole content of one entry, or none when its stream is damaged.
std::optional<std::string> decompress_asset(const AssetEntry& entry);

}  // namespace desktop
