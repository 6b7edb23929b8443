#pragma once
// The primitives shared by key files and the portable secrets file: random bytes, PBKDF2-HMAC-SHA256,
// AES-256-GCM without associated data (tag after the ciphertext), standard base64. Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyfile {

using Bytes = std::vector<std::uint8_t>;

// A derived key; zeroed when it goes away.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Key& other) const;  // constant time
};

// Bytes from the system's secure random source; stops the process when that source fails (no safe fallback).
Bytes random_bytes(std::size_t count);

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes; none when OpenSSL fails (e.g. count 0).
std::optional<Key> derive_key(std::string_view password, const Bytes& salt, std::uint32_t iterations);

// AES-256-GCM: ciphertext followed by the 16-byte tag; none on failure. The cipher state is wiped.
std::optional<Bytes> seal(const Key& key, const Bytes& nonce, std::string_view plaintext);
// Decrypts into a private buffer and releases the text only once the tag matches (OpenSSL compares it in constant
// time): no plaintext leaves before the check. On a mismatch or any failure the buffer is wiped and none is
// returned. The cipher state is wiped.
std::optional<std::string> open(const Key& key, const Bytes& nonce, const Bytes& sealed);

// Largest plaintext AES-GCM allows (2^36 - 32 bytes).
inline constexpr std::uint64_t gcm_max_plaintext = (std::uint64_t{1} << 36) - 32;

std::string base64_encode(const Bytes& bytes);
// Strict standard base64: full "=" padding, zero unused bits; the empty text gives no bytes.
std::optional<Bytes> base64_decode(std::string_view text);

// The JSON string literal of a text with the escaping of payload and secrets texts ("/" not escaped).
std::string json_string(std::string_view text);

// Overwrites a string's bytes with zeros, then empties it.
void wipe(std::string& text);

}  // namespace keyfile
