#pragma once
// The accepted host keys ("known_hosts.json" in the data folder): trust on first use, refuse a changed key.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/command_error.hpp"

namespace known_hosts {

// name ("host:port") -> value ("algorithm:base64 blob"). A value that is not a text is kept as it was read
// and written back unchanged.
using HostMap = std::map<std::string, nlohmann::json>;

// The file's path in the data folder.
std::expected<std::filesystem::path, std::string> file_path();

// Reads the file: a missing file is an empty map; a leading byte-order mark is skipped. An unreadable file or
// one that is not a JSON object fails with the reason (the caller must then not overwrite it).
std::expected<HostMap, std::string> load();
// Reads the text of the file (a leading byte-order mark is skipped); the error is a short reason.
std::expected<HostMap, std::string> parse_file(std::string_view bytes);

// Writes the file atomically: "{", one "  \"name\": \"value\"" line per entry in byte order of the names,
// "}", no final line feed; an empty map as "{}". Creates the data folder when missing.
std::expected<void, std::string> save(const HostMap& map);

// The check of a server's key during the handshake. `algorithm` is the SSH name of the key type ("ssh-rsa"
// for every RSA key) and `blob` the public-key blob in wire encoding. An unknown host:port is saved and
// accepted (a failed save only loses the memory of it); the same key is accepted; another key is refused
// with the changed-key error. An unreadable file refuses with its own error. Serialised process-wide.
std::expected<void, lib::CommandError> check_server_key(const std::string& host, std::uint16_t port,
                                                        const std::string& algorithm, const std::string& blob);

struct KnownHostItem {
  std::string host;
  std::string type;
  std::string fingerprint;
};

// Every entry whose value can be read, in natural order of the names. An unreadable file lists nothing.
std::vector<KnownHostItem> list();

// Removes one entry and saves the file (also when there was none). Fails with the save's error text, or the
// reading error when the file cannot be read (then nothing is written).
std::expected<void, std::string> forget(const std::string& name);

// Helpers, exposed for tests.
std::string base64(const std::string& bytes, bool pad = true);
// Canonical padded standard Base64 only.
std::optional<std::string> decode_base64(const std::string& text);
// "SHA256:" and the unpadded Base64 of the blob's SHA-256.
std::string fingerprint(const std::string& blob);
// "Ed25519", "RSA", "DSA", "ECDSA-256", "ECDSA-384", "ECDSA-521", else the name unchanged.
std::string short_type(const std::string& algorithm);
// Whether the bytes are exactly one public-key blob in SSH wire encoding.
bool is_key_blob(const std::string& blob);
// The file text of a map.
std::string file_text(const HostMap& map);

}  // namespace known_hosts
