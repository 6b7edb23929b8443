#pragma once
// The key ring: loading the key files of the hosts folder, the view the windows get, and the operations of
// the key commands. Every function here expects the caller to hold VaultState::mutex for the whole call and
// blocks (file reads, key derivations, secret-store calls): blocking pool only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hoststore/store.hpp"
#include "src/lib/command_error.hpp"
#include "src/secrets/vault.hpp"

namespace secrets {

struct KeyView {
  std::string id;
  std::string label;
  std::string type;
  std::string publicKey;
  std::string fingerprint;
  bool unlocked = false;
  // The stored public key does not belong to the unlocked private key (the view shows the key's own).
  bool publicKeyMismatch = false;
};

struct KeysPayload {
  std::vector<KeyView> keys;
  bool hasPassword = false;
};

// {"keys": [{id, label, type, publicKey, fingerprint, unlocked[, publicKeyMismatch]}], "hasPassword"} in this
// order; the mismatch member only when true.
nlohmann::ordered_json keys_payload_json(const KeysPayload& payload);

// The id the key-ring password is stored under (its own one when ORTIVANE_DATA_DIR is present).
std::string vault_id();

// SipHash-1-3 with zero keys over the bytes and a final 0xFF: the file-text hash.
std::uint64_t file_text_hash(std::string_view text);

KeysPayload load_key_ring(KeyRing& ring, const std::optional<std::filesystem::path>& folder);
KeysPayload key_list_view(const KeyRing& ring);
// Writes the key's private key and passphrase as its shared secrets; failures are ignored.
void store_shared_secrets(const archive::Uuid& id, const keyfile::Payload& payload);

std::expected<KeysPayload, lib::CommandError> unlock_keys(KeyRing& ring, std::string_view password);
std::expected<KeysPayload, lib::CommandError> set_key_ring_password(KeyRing& ring, std::string_view password);

// The operations that write into the hosts folder (`folder`) open it first (lib::open_hosts_folder): while it cannot
// be used (gone, or another folder without host files in its place) they fail with that error and change nothing:
// no file, no secret, no key of the ring.

// Both answer the new key's id (upper case, hyphenated).
std::expected<std::string, lib::CommandError> add_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                      std::string_view label, std::string_view private_key,
                                                      std::string_view passphrase, std::string_view public_key,
                                                      std::string_view untitled);
std::expected<std::string, lib::CommandError> generate_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                           std::string_view label, std::string_view untitled);

std::expected<KeysPayload, lib::CommandError> rename_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                         std::string_view id, std::string_view label);
// Fails only when the hosts folder cannot be used; a file that cannot be moved to the trash is no failure.
std::expected<KeysPayload, lib::CommandError> delete_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                         std::string_view id);
std::expected<KeysPayload, lib::CommandError> change_key_ring_password(KeyRing& ring,
                                                                       const hoststore::KnownRoot& folder,
                                                                       std::string_view password);

}  // namespace secrets
