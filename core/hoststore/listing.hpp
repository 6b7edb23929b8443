#pragma once
// The recursive listing of host files and folders under the hosts root, and its fingerprint.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hoststore {

struct ListingEntry {
  std::string path;             // relative, "/"-separated
  bool isDir = false;
  unsigned __int128 modified = 0;  // nanoseconds since 1970; 0 before 1970
  std::uint64_t size = 0;

  bool operator==(const ListingEntry&) const = default;
};

// Folders (entered) and files with the extension "ortivane", skipping names that begin with ".", without
// opening any file. Links are never entered. A root that cannot be read lists as empty. Blocks.
std::vector<ListingEntry> list_host_files(const std::filesystem::path& root);

// Sorts a listing by path in natural order.
void sort_listing(std::vector<ListingEntry>& entries);

// SipHash-1-3 (zero keys) over path, 0xFF, isDir, modified (16 bytes LE) and size (8 bytes LE) of each entry.
std::uint64_t listing_fingerprint(const std::vector<ListingEntry>& entries);

// SipHash-1-3 with both keys zero, fed in pieces.
class SipHasher13 {
 public:
  void write(const void* data, std::size_t size);
  std::uint64_t finish() const;

 private:
  std::uint64_t m_v[4] = {0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull,
                          0x7465646279746573ull};
  std::uint8_t m_tail[8] = {};
  std::size_t m_tail_len = 0;
  std::uint64_t m_length = 0;
};

}  // namespace hoststore
