#pragma once
// The portable edition's secrets: one encrypted file "segreti.dat" in the portable folder, held decrypted in
// memory (PortableState) once the master password opened it. One process-wide state behind one lock; the
// lock is held across a secret write with its encryption and file write, and across the key derivations of
// check and change. Everything here blocks: blocking pool only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyfile/crypto.hpp"
#include "core/keyfile/keyfile.hpp"
#include "src/lib/command_error.hpp"

namespace portable {

struct PortableState {
  std::filesystem::path path;
  keyfile::Bytes salt;
  keyfile::Key key;
  std::map<std::string, std::string> map;  // target name -> secret, byte order of the names
  std::uint32_t iterations = keyfile::default_iterations;

  PortableState() = default;
  PortableState(const PortableState&) = default;
  PortableState& operator=(const PortableState&) = default;
  ~PortableState();  // wipes the secrets
};

// The fields of "segreti.dat".
struct SecretsFile {
  std::int64_t version = 1;
  std::string kdf;
  std::uint32_t iterations = 0;
  std::string salt;  // base64 texts as read
  std::string nonce;
  std::string ciphertext;
};

// The file text (six members in declared order, ": ", no final line feed) and its reader.
std::string secrets_file_text(const SecretsFile& file);
std::optional<SecretsFile> parse_secrets_file(std::string_view bytes);
// The compact sorted object of target names to secrets, and its reader.
std::string secrets_text(const std::map<std::string, std::string>& map);
std::optional<std::map<std::string, std::string>> parse_secrets_text(std::string_view text);

// The portable folder joined with "segreti.dat"; none in the installed edition.
std::optional<std::filesystem::path> secrets_path();

// New salt, 600000 iterations, the key derived from password, an empty map. None when derivation fails.
std::optional<PortableState> new_key_material(const std::filesystem::path& path, std::string_view password);

// Encrypts the state's map with a fresh nonce and writes the file atomically. Errors: "Cifratura non
// riuscita.", "Impossibile salvare il file dei segreti: %@".
std::expected<void, lib::CommandError> save_secrets_file(const PortableState& state);

// Creates a new empty file for password and installs its state. Errors: "Nessuna cartella degli host.",
// "Il file dei segreti esiste già.", and those of the save.
std::expected<void, lib::CommandError> create_secrets_file(std::string_view password);

// The five operations behind the commands.
bool unlock(std::string_view password);
bool check(std::string_view password);
std::expected<bool, lib::CommandError> change_password(std::string_view old_password, std::string_view new_password);
std::expected<void, lib::CommandError> reset(std::string_view password);

// Whether the secrets are open (the lock is held for the test alone).
bool is_unlocked();

// The secret store's portable branch. Read: the empty text when locked or absent. Write: the empty value
// removes; the file is saved while the lock is held; an unchanged value writes nothing.
std::string read_secret(const std::string& target);
std::expected<void, std::string> write_secret(const std::string& target, std::string_view value);

}  // namespace portable
