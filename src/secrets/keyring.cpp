/*
 * Keeps the in-memory key ring in step with the encrypted key files of the hosts folder and
 * carries out the operations on it. Loading scans the folder, opens new or changed files with the
 * password stored under the vault kind, and puts the opened private keys and passphrases in the
 * secret store. Operations that change a key save its file first and then adjust the ring, the
 * recorded hashes or the stored secrets. The functions take the ring by reference and lock nothing
 * themselves, so the caller holds the vault mutex around each call. They read and write the secret
 * store, so they belong in a blocking step.
 */
#include "src/secrets/keyring.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/archive/read_file.hpp"
#include "core/archive/text.hpp"
#include "core/hoststore/natural.hpp"
#include "src/hoststore/store.hpp"
#include "src/platform/trash.hpp"
#include "src/secrets/api.hpp"

namespace secrets {

namespace {

lib::CommandError error(const char* key) { return {key, std::nullopt, std::nullopt}; }
lib::CommandError error(const keyfile::Error& e) { return {e.key, e.arg, std::nullopt}; }

// Key files hold one private key (a few KiB); anything far larger planted in a shared folder is skipped
// rather than read into memory at every poll.
constexpr std::uintmax_t max_key_file_size = 1 << 20;

// Unreadable and oversized files both give no value, and load_key_ring passes over them without an
// error.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = archive::read_regular_file(path, max_key_file_size);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Takes the part after the last dot and ignores ASCII case, so "Casa.ORTIVANEKEY" passes. A name
// whose only dot comes first, such as ".ortivanekey", has no extension by this rule.
bool has_key_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 11) return false;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "ortivanekey";
}

// Gives the empty text both when no password is stored and when the store cannot be read; callers
// that must tell these apart use try_read_secret.
std::string vault_password() { return read_secret(SecretKind::vault, vault_id()); }

// Marks a key opened by this run, with the public key its private key gives (when the library reads it).
void mark_unlocked(KeyRing& ring, const archive::Uuid& id, const keyfile::Payload& payload) {
  ring.unlocked.insert(id);
  // When no public key can be derived, an older entry is removed, so key_list_view never compares
  // the file with a key from earlier contents.
  if (auto pub = derive_public_key(payload.privateKey, payload.passphrase)) ring.derived[id] = std::move(*pub);
  else ring.derived.erase(id);
}

// Changes only what the ring remembers; the shared secrets in the store are left as they are.
void mark_locked(KeyRing& ring, const archive::Uuid& id) {
  ring.unlocked.erase(id);
  ring.derived.erase(id);
}

// The shift b must lie between 1 and 63, since 0 would shift right by 64, which is undefined. The
// calls below use 13 to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// The variable's presence decides, even with an empty value. Runs with their own data directory
// therefore keep the ring password under another id and do not overwrite the one of ordinary runs.
std::string vault_id() {
  return std::getenv("ORTIVANE_DATA_DIR") ? "00000000-0000-0000-0000-0000000000FF"
                                          : "00000000-0000-0000-0000-000000000001";
}

// Works like SipHash with one round per 8-byte word and three closing rounds. load_key_ring
// compares the result with the hash recorded at an earlier load to see whether a key file's text
// has changed.
std::uint64_t file_text_hash(std::string_view text) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  std::string data(text);
  // The extra byte counts as data and in the length. A text of 10 bytes is hashed as 11: one full
  // word, then a tail of 3 bytes.
  data += '\xFF';
  const std::size_t length = data.size();
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t m = 0;
    // Builds the word with data[i] as its lowest byte, whatever the byte order of the machine.
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<std::uint8_t>(data[i + k]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte holds the length modulo 256. At most 7 bytes remain, filling bits 0 to 55, so the
  // tail never overlaps it.
  std::uint64_t last = static_cast<std::uint64_t>(length & 0xFF) << 56;
  for (std::size_t k = 0; i + k < length; ++k) last |= std::uint64_t{static_cast<std::uint8_t>(data[i + k])} << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

nlohmann::ordered_json keys_payload_json(const KeysPayload& payload) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : payload.keys) {
    nlohmann::ordered_json view{{"id", k.id},
                                {"label", k.label},
                                {"type", k.type},
                                {"publicKey", k.publicKey},
                                {"fingerprint", k.fingerprint},
                                {"unlocked", k.unlocked}};
    // The member is written only when true; a reader has to take its absence as false.
    if (k.publicKeyMismatch) view["publicKeyMismatch"] = true;
    keys.push_back(std::move(view));
  }
  return nlohmann::ordered_json{{"keys", std::move(keys)}, {"hasPassword", payload.hasPassword}};
}

// Builds the list shown to windows without changing the ring. For an unlocked key, the public key
// derived from its private key takes precedence over the one written unencrypted in the file.
KeysPayload key_list_view(const KeyRing& ring) {
  KeysPayload payload;
  for (const auto& file : ring.keys) {
    KeyView view{file.id.text(), file.label, file.type, file.publicKey, file.fingerprint,
                 ring.unlocked.contains(file.id), false};
    auto derived = ring.derived.find(file.id);
    if (view.unlocked && derived != ring.derived.end()) {
      auto stored = parse_public_key_line(file.publicKey);
      if (!stored || stored->blob != derived->second.blob) {
        // A file without a public key is completed from the derived one and not flagged. The flag
        // is for a file that states something which either cannot be parsed or has a different key
        // blob.
        view.publicKeyMismatch = !file.publicKey.empty();
        view.publicKey = public_key_line(derived->second, file.label);
        view.fingerprint = fingerprint(derived->second);
        view.type = key_type_of(derived->second.algorithm);
      }
    }
    payload.keys.push_back(std::move(view));
  }
  // Orders the view alone; ring.keys keeps the path order given by load_key_ring.
  hoststore::natural_sort(payload.keys, [](const KeyView& v) -> std::string_view { return v.label; });
  // Asks the secret store at each call, so a locked or unreadable store shows up as having no
  // password.
  payload.hasPassword = !vault_password().empty();
  return payload;
}

// Write failures are ignored and the key still counts as unlocked; change_key_ring_password falls
// back to the key file when these entries are missing. An empty passphrase deletes any stored one.
void store_shared_secrets(const archive::Uuid& id, const keyfile::Payload& payload) {
  const std::string text = id.text();
  (void)write_secret(SecretKind::sharedKey, text, payload.privateKey);
  (void)write_secret(SecretKind::sharedPassphrase, text, payload.passphrase);
}

KeysPayload load_key_ring(KeyRing& ring, const std::optional<std::filesystem::path>& folder) {
  // Dropping the whole ring also drops the hashes, so when a folder is available again each key
  // file is treated as new and opened afresh.
  if (!folder) {
    ring = KeyRing{};
    return key_list_view(ring);
  }
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path());
  // Directory order is unspecified. Sorting makes the choice between files with the same id
  // repeatable: if "a.ortivanekey" and "b.ortivanekey" share one, the first is kept.
  std::sort(paths.begin(), paths.end());

  struct Loaded {
    keyfile::KeyFile file;
    std::uint64_t hash;
  };
  std::vector<Loaded> kept;
  std::set<archive::Uuid> ids;
  for (const auto& path : paths) {
    std::string name = path.filename().string();
    if (name.starts_with('.') || !has_key_extension(name)) continue;
    auto text = read_file(path);
    if (!text) continue;
    auto file = keyfile::parse_key_file(*text);
    // The id is recorded only for a file that parsed, so a broken file cannot shadow a good one
    // that comes later.
    if (!file || !ids.insert(file->id).second) continue;
    kept.push_back({std::move(*file), file_text_hash(*text)});
  }

  // When the store cannot be read now, new and changed keys stay locked but unrecorded, so the next load
  // tries them again instead of taking the failure for "no password".
  auto stored = try_read_secret(SecretKind::vault, vault_id());
  const std::string password = stored.value_or("");
  for (auto& [file, hash] : kept) {
    auto known = ring.file_hashes.find(file.id);
    // An unchanged file keeps its locked or unlocked state and is not decrypted again. The hash is
    // recorded even when the password was absent or wrong, so a key left locked is not retried at
    // each poll; unlock_keys opens it.
    if (known != ring.file_hashes.end() && known->second == hash) continue;
    if (stored) ring.file_hashes[file.id] = hash;
    else ring.file_hashes.erase(file.id);
    // The earlier opening belonged to other contents, so the key starts out locked and is unlocked
    // again only if the stored password opens the new text.
    mark_locked(ring, file.id);
    if (password.empty()) continue;
    if (auto payload = keyfile::decrypt_payload(file, password)) {
      store_shared_secrets(file.id, *payload);
      mark_unlocked(ring, file.id, *payload);
      keyfile::wipe(payload->privateKey);
      keyfile::wipe(payload->passphrase);
    }
  }
  // Forgets the state of ids no longer in the folder. Should such a file come back, it has no hash
  // and is tried again.
  std::erase_if(ring.file_hashes, [&](const auto& e) { return !ids.contains(e.first); });
  std::erase_if(ring.unlocked, [&](const auto& id) { return !ids.contains(id); });
  std::erase_if(ring.derived, [&](const auto& e) { return !ids.contains(e.first); });
  ring.keys.clear();
  for (auto& loaded : kept) ring.keys.push_back(std::move(loaded.file));
  return key_list_view(ring);
}

std::expected<KeysPayload, lib::CommandError> unlock_keys(KeyRing& ring, std::string_view password) {
  // Without a key there is nothing to test the password against, so it is refused and not stored.
  if (ring.keys.empty()) return std::unexpected(error("Password errata."));
  bool any = false;
  for (const auto& file : ring.keys) {
    auto payload = keyfile::decrypt_payload(file, password);
    if (!payload) continue;
    // The first file that opens proves the password, and only then is it stored, once. Keys that
    // it does not open keep their present state, and one opened key is enough for success.
    if (!any) (void)write_secret(SecretKind::vault, vault_id(), password);
    any = true;
    store_shared_secrets(file.id, *payload);
    mark_unlocked(ring, file.id, *payload);
    keyfile::wipe(payload->privateKey);
    keyfile::wipe(payload->passphrase);
  }
  if (!any) return std::unexpected(error("Password errata."));
  return key_list_view(ring);
}

// Stores the password without testing it on the keys or sealing them again. The empty password
// removes the stored one.
std::expected<KeysPayload, lib::CommandError> set_key_ring_password(KeyRing& ring, std::string_view password) {
  auto written = write_secret(SecretKind::vault, vault_id(), password);
  if (!written) return std::unexpected(lib::CommandError{"Salvataggio non riuscito: %@", written.error(), std::nullopt});
  return key_list_view(ring);
}

std::expected<std::string, lib::CommandError> add_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                      std::string_view label, std::string_view private_key,
                                                      std::string_view passphrase, std::string_view public_key,
                                                      std::string_view untitled) {
  std::string password = vault_password();
  if (password.empty()) return std::unexpected(error("Imposta prima la password del portachiavi."));
  // Gives the key text exactly one final line feed and no surrounding blanks, however it was
  // pasted.
  std::string text = std::string(archive::trim(private_key)) + "\n";
  if (text.find("PRIVATE KEY") == std::string::npos) {
    keyfile::wipe(text);
    return std::unexpected(error("Il testo non sembra una chiave privata."));
  }
  std::string name(archive::trim(label));
  if (name.empty()) name = std::string(untitled);

  keyfile::KeyFile file;
  file.label = name;
  // When the text itself yields no public key, the PEM header still tells RSA and EC keys apart,
  // and publicKey and fingerprint stay empty unless the caller supplied a line.
  if (auto pub = openssh_public_key(text)) {
    file.type = key_type_of(pub->algorithm);
    file.publicKey = public_key_line(*pub, name);
    file.fingerprint = fingerprint(*pub);
  } else if (text.find("BEGIN RSA PRIVATE KEY") != std::string::npos) {
    file.type = "rsa";
  } else if (text.find("BEGIN EC PRIVATE KEY") != std::string::npos) {
    file.type = "ecdsa";
  } else {
    file.type = "unknown";
  }
  std::string supplied(archive::trim(public_key));
  // A valid supplied line replaces the derived public key and fingerprint, but sets the type only
  // if that is still unknown. It is not compared with the private key here; key_list_view does
  // that once the key is unlocked.
  if (auto line = parse_public_key_line(supplied)) {
    file.publicKey = supplied;
    file.fingerprint = fingerprint(*line);
    if (file.type == "unknown") file.type = key_type_of(line->algorithm);
  }
  file.id = archive::Uuid::random();
  file.created = static_cast<std::int64_t>(std::time(nullptr));

  keyfile::Payload payload{std::move(text), std::string(passphrase)};
  auto sealed = keyfile::encrypt_payload(payload, password, file);
  keyfile::wipe(password);
  // From here on the private key and passphrase live in payload, so each later way out has to call
  // this first.
  auto forget = [&] {
    keyfile::wipe(payload.privateKey);
    keyfile::wipe(payload.passphrase);
  };
  if (!sealed) {
    forget();
    return std::unexpected(error(sealed.error()));
  }
  auto opened = lib::open_hosts_folder(folder);
  if (!opened) {
    forget();
    return std::unexpected(opened.error());
  }
  // The file is saved before the shared secrets are stored, so a failed save leaves no secrets
  // behind under an id that has no file.
  if (auto saved = keyfile::save_key_file(opened->fd(), file); !saved) {
    forget();
    return std::unexpected(error(saved.error()));
  }
  store_shared_secrets(file.id, payload);
  mark_unlocked(ring, file.id, payload);
  forget();
  // No hash is recorded for the new id, so the reload treats the file as new: it locks the key and
  // opens it again from disk with the stored password.
  load_key_ring(ring, opened->via());
  return file.id.text();
}

std::expected<std::string, lib::CommandError> generate_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                           std::string_view label, std::string_view untitled) {
  std::string comment(archive::trim(label));
  // This fallback goes into the generated key alone. add_key below gets the original label, so a
  // blank one gives the comment "ortivane" while the key file is labelled with untitled.
  if (comment.empty()) comment = "ortivane";
  auto text = generate_ed25519(comment);
  if (!text) return std::unexpected(error("Generazione non riuscita."));
  // With no public key passed, add_key takes it from the generated text.
  auto id = add_key(ring, folder, label, *text, "", "", untitled);
  keyfile::wipe(*text);
  return id;
}

std::expected<KeysPayload, lib::CommandError> rename_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                         std::string_view id, std::string_view label) {
  auto uuid = archive::Uuid::parse(archive::trim(id));
  auto it = uuid ? std::find_if(ring.keys.begin(), ring.keys.end(), [&](const auto& k) { return k.id == *uuid; })
                 : ring.keys.end();
  if (it == ring.keys.end()) return std::unexpected(error("Chiave non trovata"));
  std::string name(archive::trim(label));
  // A blank or unchanged label writes nothing and still succeeds with the current view.
  if (!name.empty() && name != it->label) {
    auto opened = lib::open_hosts_folder(folder);
    if (!opened) return std::unexpected(opened.error());
    // The ring takes the label once the file has it.
    keyfile::KeyFile renamed = *it;
    renamed.label = name;
    if (auto saved = keyfile::save_key_file(opened->fd(), renamed); !saved)
      return std::unexpected(error(saved.error()));
    *it = std::move(renamed);
    // The recorded hash belongs to the old text. Without it, the next load takes the file as new
    // and opens it with the stored password.
    ring.file_hashes.erase(*uuid);
  }
  return key_list_view(ring);
}

std::expected<KeysPayload, lib::CommandError> delete_key(KeyRing& ring, const hoststore::KnownRoot& folder,
                                                         std::string_view id) {
  // A malformed id is no error: nothing is removed and the current view comes back.
  auto uuid = archive::Uuid::parse(archive::trim(id));
  if (uuid) {
    // While the folder is away its file cannot go, and the key, with its secrets, stays until it can.
    auto opened = lib::open_hosts_folder(folder);
    if (!opened) return std::unexpected(opened.error());
    if (auto own = opened->own_path(keyfile::key_file_name({}, *uuid))) (void)platform::move_to_trash(*own);
    (void)write_secret(SecretKind::sharedKey, uuid->text(), "");
    (void)write_secret(SecretKind::sharedPassphrase, uuid->text(), "");
    // The ring is adjusted directly, so the view below already lacks the key without a reload.
    std::erase_if(ring.keys, [&](const auto& k) { return k.id == *uuid; });
    mark_locked(ring, *uuid);
    ring.file_hashes.erase(*uuid);
  }
  return key_list_view(ring);
}

// Works in two stages: first each key is sealed under the new password into a copy in memory, then
// the copies are saved and the password is stored. A key that cannot be read or sealed ends the
// change while the files are still untouched.
std::expected<KeysPayload, lib::CommandError> change_key_ring_password(KeyRing& ring,
                                                                       const hoststore::KnownRoot& folder,
                                                                       std::string_view password) {
  // Writing an empty password would delete the stored one instead of replacing it.
  if (password.empty()) return std::unexpected(error("La password non può essere vuota."));
  std::vector<keyfile::KeyFile> copies;
  if (!ring.keys.empty()) {
    if (ring.unlocked.empty()) return std::unexpected(error("Sblocca prima tutte le chiavi."));
    std::optional<std::string> current;  // read only when a key's shared secret is missing
    for (const auto& file : ring.keys) {
      if (!ring.unlocked.contains(file.id)) return std::unexpected(error("Sblocca prima tutte le chiavi."));
      auto shared_key = try_read_secret(SecretKind::sharedKey, file.id.text());
      auto shared_pass = try_read_secret(SecretKind::sharedPassphrase, file.id.text());
      keyfile::Payload payload = {shared_key.value_or(""), shared_pass.value_or("")};
      // Never seal an empty key, nor drop the passphrase of an encrypted one: when the shared secrets are
      // missing or unreadable, or the passphrase is empty for a key that needs one, the file is the authority
      // (opened with the stored password). A key that cannot be had at all stops the change before any write.
      const bool incomplete = !shared_key || !shared_pass || payload.privateKey.empty();
      // A passphrase that is empty is fine if the key can be read without one. If
      // derive_public_key fails with "", the key may need a passphrase the store has lost, so the
      // file is consulted as well.
      if (incomplete || (payload.passphrase.empty() && !derive_public_key(payload.privateKey, ""))) {
        if (!current) current = vault_password();
        auto opened = keyfile::decrypt_payload(file, *current);
        // If the file does not open but the shared secrets were both read and the private key is
        // not empty, the change goes on with them; only an incomplete set stops it.
        if (opened && !opened->privateKey.empty()) {
          keyfile::wipe(payload.privateKey);
          payload = std::move(*opened);
        } else if (incomplete) {
          keyfile::wipe(payload.privateKey);
          keyfile::wipe(payload.passphrase);
          return std::unexpected(error("Sblocca prima tutte le chiavi."));
        }
      }
      keyfile::KeyFile copy = file;
      auto sealed = keyfile::encrypt_payload(payload, password, copy);
      keyfile::wipe(payload.privateKey);
      keyfile::wipe(payload.passphrase);
      if (!sealed) return std::unexpected(error(sealed.error()));
      copies.push_back(std::move(copy));
    }
    if (current) keyfile::wipe(*current);
  }
  auto opened = lib::open_hosts_folder(folder);
  if (!opened) return std::unexpected(opened.error());
  // The stored password is replaced after the last file is saved, so a failed save returns with
  // the previous password still in the store.
  for (const auto& copy : copies)
    if (auto saved = keyfile::save_key_file(opened->fd(), copy); !saved) return std::unexpected(error(saved.error()));
  auto written = write_secret(SecretKind::vault, vault_id(), password);
  if (!written) return std::unexpected(lib::CommandError{"Salvataggio non riuscito: %@", written.error(), std::nullopt});
  // With no hashes left, the reload opens each file again using the new password, so the returned
  // view reflects what was actually written.
  ring.file_hashes.clear();
  return load_key_ring(ring, opened->via());
}

}  // namespace secrets
