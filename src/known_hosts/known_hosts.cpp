/*
 * Remembers the key each SSH server showed at its first connection and refuses a later connection
 * that shows a different one. The entries live in a JSON object that maps "host:port" to
 * "algorithm:base64 key". Every check, listing and removal loads that file afresh, so no map is
 * kept in memory between calls. The two operations that change it hold one process-wide lock from
 * load to save. The listing also checks that the stored bytes have the layout of an SSH key before
 * showing a fingerprint.
 */
#include "src/known_hosts/known_hosts.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/archive/atomic.hpp"
#include "core/archive/base64.hpp"
#include "core/archive/read_file.hpp"
#include "core/hoststore/natural.hpp"
#include "src/lib/folders.hpp"

namespace known_hosts {

namespace {

// Serialises the read-modify-write of the file within the process.
std::mutex g_file_lock;

// Reads a big-endian 32-bit number and moves pos past it. Requires pos <= b.size(), since the
// unsigned subtraction would otherwise wrap. The casts through uint8_t keep bytes from 0x80 up
// from being sign-extended.
bool read_u32(const std::string& b, size_t& pos, std::uint32_t& out) {
  if (b.size() - pos < 4) return false;
  out = (std::uint32_t(std::uint8_t(b[pos])) << 24) | (std::uint32_t(std::uint8_t(b[pos + 1])) << 16) |
        (std::uint32_t(std::uint8_t(b[pos + 2])) << 8) | std::uint32_t(std::uint8_t(b[pos + 3]));
  pos += 4;
  return true;
}

bool read_string(const std::string& b, size_t& pos, std::string* out = nullptr) {
  std::uint32_t len;
  // The length is compared with the bytes left after it, so an oversized one fails before anything
  // is copied. For "ssh-ed25519" at the start of a blob, the length is 11 and pos ends at 15.
  if (!read_u32(b, pos, len) || b.size() - pos < len) return false;
  if (out) *out = b.substr(pos, len);
  pos += len;
  return true;
}

}  // namespace

std::string base64(const std::string& bytes, bool pad) { return archive::base64_encode(bytes, pad); }

std::optional<std::string> decode_base64(const std::string& text) { return archive::base64_decode(text); }

std::string fingerprint(const std::string& blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  // The 32-byte digest gives 43 base64 characters without padding, the form in which OpenSSH
  // prints fingerprints.
  return "SHA256:" + base64(std::string(reinterpret_cast<char*>(digest), len), false);
}

// An algorithm not in the table is returned unchanged, so the list still shows something for it.
std::string short_type(const std::string& algorithm) {
  static const std::map<std::string, std::string> names{{"ssh-ed25519", "Ed25519"},
                                                        {"ssh-rsa", "RSA"},
                                                        {"ssh-dss", "DSA"},
                                                        {"ecdsa-sha2-nistp256", "ECDSA-256"},
                                                        {"ecdsa-sha2-nistp384", "ECDSA-384"},
                                                        {"ecdsa-sha2-nistp521", "ECDSA-521"}};
  auto it = names.find(algorithm);
  return it == names.end() ? algorithm : it->second;
}

// Checks the layout only, not whether the numbers inside form a valid key. An Ed25519 blob has the
// name (4 + 11 bytes) and one field (4 + 32), so pos must end at exactly 51; one byte more or less
// is rejected.
bool is_key_blob(const std::string& blob) {
  size_t pos = 0;
  std::string name;
  if (!read_string(blob, pos, &name) || name.empty()) return false;
  // Fields after the type name, for the types whose layout is known.
  static const std::map<std::string, int> fields{{"ssh-ed25519", 1},
                                                 {"ssh-rsa", 2},
                                                 {"ssh-dss", 4},
                                                 {"ecdsa-sha2-nistp256", 2},
                                                 {"ecdsa-sha2-nistp384", 2},
                                                 {"ecdsa-sha2-nistp521", 2},
                                                 {"sk-ecdsa-sha2-nistp256@openssh.com", 3},
                                                 {"sk-ssh-ed25519@openssh.com", 2}};
  auto it = fields.find(name);
  if (it != fields.end()) {
    for (int i = 0; i < it->second; ++i)
      if (!read_string(blob, pos)) return false;
    return pos == blob.size();
  }
  // For other types the number of fields is open, but whole length-prefixed strings must fill the
  // blob to its last byte.
  while (pos < blob.size())
    if (!read_string(blob, pos)) return false;
  return true;
}

std::expected<std::filesystem::path, std::string> file_path() {
  auto dir = lib::data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "known_hosts.json";
}

std::expected<HostMap, std::string> load() {
  auto path = file_path();
  if (!path) return std::unexpected(path.error());
  // Regular files only, so that a pipe under this name fails the connection instead of holding it.
  auto read = archive::read_regular_file(*path);
  // A missing file is the normal state before the first connection and counts as an empty map.
  // Other read errors are passed on, so that check_server_key does not take a known host for a new
  // one.
  if (!read && read.error() == ENOENT) return HostMap{};
  if (!read) return std::unexpected(archive::os_error_text(read.error()));
  return parse_file(*read);
}

std::expected<HostMap, std::string> parse_file(std::string_view bytes) {
  // Removes a UTF-8 byte order mark before the depth check and the parse, so both start at the
  // JSON itself.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!archive::json_depth_within(bytes)) return std::unexpected(std::string("JSON non valido"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("JSON non valido"));
  }
  if (!doc.is_object()) return std::unexpected(std::string("JSON non valido"));
  HostMap map;
  // Values are kept as they are, even when they are not strings, so the next save writes back
  // entries this code does not understand.
  for (auto it = doc.begin(); it != doc.end(); ++it) map[it.key()] = it.value();
  return map;
}

std::string file_text(const HostMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ": " +
           value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "\n}";
  return out;
}

// Takes no lock itself: check_server_key and forget already hold g_file_lock here, and std::mutex
// cannot be locked twice by one thread.
std::expected<void, std::string> save(const HostMap& map) {
  auto path = file_path();
  if (!path) return std::unexpected(path.error());
  return archive::write_atomic(*path, file_text(map));
}

// Accepts and stores the key of a host not yet in the file, then requires the same text each time.
// For "nas" on port 22 the entry is "nas:22", so another port of the same machine has its own key.
// A file that cannot be read or parsed refuses the connection.
std::expected<void, lib::CommandError> check_server_key(const std::string& host, std::uint16_t port,
                                                        const std::string& algorithm, const std::string& blob) {
  std::string name = host + ":" + std::to_string(port);
  std::string value = algorithm + ":" + base64(blob);
  std::lock_guard lock(g_file_lock);
  auto map = load();
  if (!map) return std::unexpected(lib::CommandError{"Impossibile leggere il file: %@", "known_hosts.json: " + map.error(), std::nullopt});
  auto it = map->find(name);
  if (it == map->end()) {
    (*map)[name] = value;
    (void)save(*map);  // not remembered on failure; the connection goes on
    return {};
  }
  // The algorithm is part of the compared text, so a server that now offers a key of another type
  // is refused too, as is an entry whose value is not a string.
  if (it->second.is_string() && it->second.get<std::string>() == value) return {};
  return std::unexpected(
      lib::CommandError{"La chiave host di %@ e' cambiata: connessione rifiutata.", name, std::nullopt});
}

// Entries that cannot be shown as a key are skipped but stay in the file, and they still count in
// check_server_key. An unreadable file gives an empty list.
std::vector<KnownHostItem> list() {
  auto map = load();
  std::vector<KnownHostItem> items;
  if (!map) return items;
  for (const auto& [name, value] : *map) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    // The first colon ends the algorithm name; base64 has no colon, so the rest is the key alone.
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    auto blob = decode_base64(text.substr(colon + 1));
    if (!blob || !is_key_blob(*blob)) continue;
    items.push_back({name, short_type(text.substr(0, colon)), fingerprint(*blob)});
  }
  std::stable_sort(items.begin(), items.end(), [](const KnownHostItem& a, const KnownHostItem& b) {
    return hoststore::natural_cmp(a.host, b.host) < 0;
  });
  return items;
}

std::expected<void, std::string> forget(const std::string& name) {
  std::lock_guard lock(g_file_lock);
  auto map = load();
  // Stops before the save, so a file that could not be read is not overwritten with an empty map.
  if (!map) return std::unexpected("Impossibile leggere known_hosts.json: " + map.error());
  map->erase(name);
  return save(*map);
}

}  // namespace known_hosts
