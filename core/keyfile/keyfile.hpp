#pragma once
// Key files: one private key of the key ring per file in the hosts folder, its payload encrypted with a key
// derived from the key-ring password (PBKDF2-HMAC-SHA256, AES-256-GCM). No state; any thread; the crypto
// functions derive a key (hundreds of milliseconds): never call them on the main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive/records.hpp"
#include "core/keyfile/crypto.hpp"

namespace keyfile {

inline constexpr std::string_view kdf_name = "pbkdf2-sha256";
inline constexpr std::uint32_t default_iterations = 600000;
// Counts above this are refused before any derivation: a file planted in a shared folder must not stall
// the key ring for minutes.
inline constexpr std::uint32_t max_iterations = 10 * default_iterations;
inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

struct KeyFile {
  std::int64_t version = 1;
  archive::Uuid id;
  std::string label;
  std::string type = "unknown";
  std::string publicKey;
  std::string fingerprint;
  std::optional<std::int64_t> created;
  std::string kdf = std::string(kdf_name);
  std::uint32_t iterations = default_iterations;
  Bytes salt;
  Bytes nonce;
  Bytes ciphertext;
  nlohmann::json extra = nlohmann::json::object();  // every other key of the file, written back unchanged

  bool operator==(const KeyFile&) const = default;
};

struct Payload {
  std::string privateKey;
  std::string passphrase;
};

// An error as the commands report it: a catalogue key and an optional argument (never a secret).
struct Error {
  const char* key;
  std::optional<std::string> arg;
};

// folder / "<ID>.ortivanekey", the id upper-case and hyphenated.
std::filesystem::path key_file_name(const std::filesystem::path& folder, const archive::Uuid& id);

// Reads a key file's bytes (a leading byte-order mark is skipped). The error text is for diagnosis only.
std::expected<KeyFile, std::string> parse_key_file(std::string_view bytes);

// Standard base64 with canonical padding, surrounding Unicode white space removed first.
std::optional<Bytes> deserialize_base64(std::string_view text);

// The file text: sorted keys in the host-file layout.
std::string key_file_text(const KeyFile& file);

// Writes the key file of file.id into the open folder `folder_fd`, atomically; the folder is never made here.
// Error: "Salvataggio non riuscito: %@".
std::expected<void, Error> save_key_file(int folder_fd, const KeyFile& file);

// Encrypts payload under password into file's kdf, iterations, salt, nonce and ciphertext; other fields stay.
// Error: "Cifratura non riuscita." (file unchanged).
std::expected<void, Error> encrypt_payload(const Payload& payload, std::string_view password, KeyFile& file);

// Opens file's ciphertext with password; none for every failure alike (wrong password, damaged, foreign or
// hostile parameters).
std::optional<Payload> decrypt_payload(const KeyFile& file, std::string_view password);

// The compact payload text and its reader.
std::string payload_text(const Payload& payload);
std::expected<Payload, std::string> parse_payload(std::string_view text);

}  // namespace keyfile
