#pragma once
// What the rest of the program reads and writes of the secret store. Every password, passphrase and private
// key goes through read_secret / write_secret; nothing else touches the back ends.
//
// The back end is fixed per process: the portable secrets file when there is a portable folder, else the
// user's Secret Service (libsecret). Both calls block (Secret Service round trips, key derivation waits on the
// portable lock): call them from the blocking pool, never from the main thread.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {

// The six kinds of secret, in their fixed order.
enum class SecretKind { password, privateKey, passphrase, sharedKey, sharedPassphrase, vault };

inline constexpr std::array<SecretKind, 6> all_kinds{SecretKind::password,  SecretKind::privateKey,
                                                     SecretKind::passphrase, SecretKind::sharedKey,
                                                     SecretKind::sharedPassphrase, SecretKind::vault};

// "password", "privateKey", "passphrase", "sharedKey", "sharedPassphrase", "vault".
std::string_view kind_name(SecretKind kind);
// The kind of an exact (case-sensitive) name; none for anything else.
std::optional<SecretKind> kind_from_name(std::string_view name);

// "Ortivane/" + the kind's prefix + the id in upper case (full Unicode mapping).
std::string target_name(SecretKind kind, std::string_view id);

// The stored secret, or the empty text when there is none, when the portable store is locked, or when the
// store cannot be read. Never fails. Blocking.
std::string read_secret(SecretKind kind, std::string_view id);

// The same, but a store that cannot be read is an error rather than "no secret" (a locked portable store
// still reads as the empty text). Blocking.
std::expected<std::string, std::string> try_read_secret(SecretKind kind, std::string_view id);

// Stores `value`; the empty value deletes the secret. The error is a plain text without the secret in it.
// Blocking.
std::expected<void, std::string> write_secret(SecretKind kind, std::string_view id, std::string_view value);

// The private key and passphrase of a key-ring key as this computer holds them (the key's shared secrets,
// under its id). `privateKey` is empty when the key has never been unlocked here. Blocking.
struct SharedKey {
  std::string privateKey;
  std::string passphrase;
};
SharedKey read_shared_key(std::string_view key_id);

// The secrets a connection may use, read under its id and, when it names one, under its key-ring key
// (`keyID`). Blocking.
struct HostSecrets {
  std::string password;
  std::string privateKey;
  std::string passphrase;
  SharedKey ringKey;  // empty when key_id is none or the key is not unlocked here
};
HostSecrets read_host_secrets(std::string_view connection_id, std::optional<std::string_view> key_id);

}  // namespace secrets
