/*
 * Keeps the portable edition's secrets in one encrypted file and, while unlocked, in memory
 * together with the key. A password and the file's salt give the key; the key seals a JSON map of
 * names to secrets, and the result goes into a small JSON envelope with the key parameters.
 * Creating, unlocking or resetting installs the state in `current`, and reads and writes of
 * secrets work only while it is there. Every change to a secret or to the password rewrites the
 * whole file. Where both mutexes are needed, lifecycle_mutex is taken before state_mutex.
 */
#include "src/portable/state.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "src/lib/folders.hpp"

namespace portable {

namespace {

std::mutex state_mutex;
std::optional<PortableState> current;  // guarded by state_mutex; none: locked
// Serialises create and reset, so the existence test and the installation of the new state go together.
std::mutex lifecycle_mutex;

const char* const save_error_key = "Impossibile salvare il file dei segreti: %@";

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = archive::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Takes only what the library parsed as a non-negative integer: -1, 1.0 and 4294967296 are all
// refused instead of being converted.
bool read_u32(const nlohmann::json& v, std::uint32_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return true;
}

// The library keeps non-negative integers as unsigned and negative ones as signed, hence the two
// branches. 9223372036854775808 is one above the signed maximum and is refused rather than wrapped
// to a negative number.
bool read_i64(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

}  // namespace

// The body runs before the members are destroyed, so the strings still exist to be wiped.
PortableState::~PortableState() {
  for (auto& [name, secret] : map) keyfile::wipe(secret);
}

// The fields stand in the same order as the names in parse_secrets_file.
std::string secrets_file_text(const SecretsFile& file) {
  return "{\n  \"version\": " + std::to_string(file.version) + ",\n  \"kdf\": " + keyfile::json_string(file.kdf) +
         ",\n  \"iterations\": " + std::to_string(file.iterations) + ",\n  \"salt\": " + keyfile::json_string(file.salt) +
         ",\n  \"nonce\": " + keyfile::json_string(file.nonce) +
         ",\n  \"ciphertext\": " + keyfile::json_string(file.ciphertext) + "\n}";
}

// Accepts an object with the six names, where other keys are ignored, or an array of exactly six
// values in the order of `names`. A missing field, a wrong type or a number out of range refuses
// the whole file.
std::optional<SecretsFile> parse_secrets_file(std::string_view bytes) {
  static const char* const names[6] = {"version", "kdf", "iterations", "salt", "nonce", "ciphertext"};
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the library would skip it; this file may not
  if (!archive::json_depth_within(bytes)) return std::nullopt;
  bool repeated = false;
  std::set<std::string> seen;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the outermost object, so equal names further down do not count. The library would
    // silently keep the last of two equal keys; the callback is the only place where the
    // repetition can be seen.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto* name : names)
        if (key == name && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), callback, false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  const nlohmann::json* values[6];
  if (doc.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = doc.find(names[i]);
      if (it == doc.end()) return std::nullopt;
      values[i] = &*it;
    }
  } else if (doc.is_array() && doc.size() == 6) {
    for (int i = 0; i < 6; ++i) values[i] = &doc[static_cast<std::size_t>(i)];
  } else {
    return std::nullopt;
  }
  SecretsFile file;
  if (!read_i64(*values[0], file.version) || !values[1]->is_string() || !read_u32(*values[2], file.iterations) ||
      !values[3]->is_string() || !values[4]->is_string() || !values[5]->is_string())
    return std::nullopt;
  file.kdf = values[1]->get<std::string>();
  file.salt = values[3]->get<std::string>();
  file.nonce = values[4]->get<std::string>();
  file.ciphertext = values[5]->get<std::string>();
  return file;
}

// The map is sorted by name, so equal contents give equal text, such as {"a":"1","b":"2"}. An
// empty map gives {}, which is what a newly created file seals.
std::string secrets_text(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, secret] : map) {
    if (!first) out += ',';
    first = false;
    out += keyfile::json_string(name);
    out += ':';
    out += keyfile::json_string(secret);
  }
  out += '}';
  return out;
}

// One value that is not a string refuses the whole text, so unlock never installs a part of the
// secrets.
std::optional<std::map<std::string, std::string>> parse_secrets_text(std::string_view text) {
  if (!archive::json_depth_within(text)) return std::nullopt;
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> map;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
    map[name] = value.get<std::string>();
  }
  return map;
}

std::optional<std::filesystem::path> secrets_path() { return secrets_file(); }

// Makes a state with a new random salt, the default iteration count and the key derived from both.
// The map stays empty: create_locked uses the state as it is, change_password takes only the key
// parameters from it.
std::optional<PortableState> new_key_material(const std::filesystem::path& path, std::string_view password) {
  PortableState state;
  state.path = path;
  state.salt = keyfile::random_bytes(keyfile::salt_size);
  state.iterations = keyfile::default_iterations;
  auto key = keyfile::derive_key(password, state.salt, state.iterations);
  if (!key) return std::nullopt;
  state.key = *key;
  return state;
}

// Writes what it is given and leaves `current` alone. A caller that passes `current` or a copy of
// it holds state_mutex, so that no other change comes between.
std::expected<void, lib::CommandError> save_secrets_file(const PortableState& state) {
  // A new nonce for every save: GCM loses its protection when a nonce is used twice with the same
  // key.
  auto nonce = keyfile::random_bytes(keyfile::nonce_size);
  std::string text = secrets_text(state.map);
  std::optional<keyfile::Bytes> sealed;
  // A text above the limit leaves `sealed` empty and ends in the same error as a failed
  // encryption, before the file is touched.
  if (text.size() <= keyfile::gcm_max_plaintext) sealed = keyfile::seal(state.key, nonce, text);
  keyfile::wipe(text);
  if (!sealed) return std::unexpected(lib::CommandError{"Cifratura non riuscita.", {}, {}});
  SecretsFile file{1, std::string(keyfile::kdf_name), state.iterations, keyfile::base64_encode(state.salt),
                   keyfile::base64_encode(nonce), keyfile::base64_encode(*sealed)};
  auto written = archive::write_atomic(state.path, secrets_file_text(file));
  if (!written) return std::unexpected(lib::CommandError{save_error_key, written.error(), {}});
  return {};
}

namespace {

// The caller holds lifecycle_mutex. The new state becomes current only after its file is saved, so
// a failure leaves the memory as it was.
std::expected<void, lib::CommandError> create_locked(std::string_view password) {
  auto path = secrets_path();
  if (!path) return std::unexpected(lib::CommandError{"Nessuna cartella degli host.", {}, {}});
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing also counts as an
  // existing file.
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec)))
    return std::unexpected(lib::CommandError{"Il file dei segreti esiste già.", {}, {}});
  auto state = new_key_material(*path, password);
  if (!state) return std::unexpected(lib::CommandError{"Cifratura non riuscita.", {}, {}});
  if (auto saved = save_secrets_file(*state); !saved) return saved;
  std::lock_guard lock(state_mutex);
  current = std::move(*state);
  return {};
}

}  // namespace

// reset already holds lifecycle_mutex when it creates the file, and a std::mutex cannot be locked
// twice by one thread; therefore the work is in create_locked and only the locking is here.
std::expected<void, lib::CommandError> create_secrets_file(std::string_view password) {
  std::lock_guard lifecycle(lifecycle_mutex);
  return create_locked(password);
}

namespace {

// The file's key parameters as read, or none for a file that cannot be ours.
std::optional<SecretsFile> read_secrets_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto file = parse_secrets_file(*bytes);
  if (!file || file->kdf != keyfile::kdf_name || file->iterations == 0) return std::nullopt;
  // A count no build of ours writes would stall this thread for minutes: refused like a damaged file.
  if (file->iterations > keyfile::max_iterations) return std::nullopt;
  return file;
}

}  // namespace

// Every failure answers false and leaves the present state, locked or not, as it was; `current` is
// assigned only after the last check.
bool unlock(std::string_view password) {
  auto path = secrets_path();
  if (!path) return false;
  auto first = read_secrets_file(*path);
  if (!first) return false;
  auto salt = keyfile::base64_decode(first->salt);
  if (!salt) return false;
  // The slow part, without the lock: the secret store goes on with the old state meanwhile.
  auto key = keyfile::derive_key(password, *salt, first->iterations);
  if (!key) return false;
  // Read again under the lock: a secret saved while the key was derived is in the file, and must not be
  // replaced by the content read before it. A new salt there means a new password, which this one is not.
  std::lock_guard lock(state_mutex);
  auto file = read_secrets_file(*path);
  if (!file || file->salt != first->salt || file->iterations != first->iterations) return false;
  auto nonce = keyfile::base64_decode(file->nonce);
  if (!nonce || nonce->size() != keyfile::nonce_size) return false;
  auto sealed = keyfile::base64_decode(file->ciphertext);
  // The sealed bytes are the ciphertext plus its tag: an empty map's two characters take tag_size
  // + 2 bytes, and anything shorter than the tag cannot be opened.
  if (!sealed || sealed->size() < keyfile::tag_size || sealed->size() > keyfile::gcm_max_plaintext + keyfile::tag_size)
    return false;
  auto text = keyfile::open(*key, *nonce, *sealed);
  // A wrong password shows here: its key differs, and the GCM tag does not match.
  if (!text) return false;
  auto map = parse_secrets_text(*text);
  keyfile::wipe(*text);
  if (!map) return false;
  PortableState state;
  state.path = *path;
  state.salt = std::move(*salt);
  state.key = *key;
  state.map = std::move(*map);
  state.iterations = file->iterations;
  current = std::move(state);
  return true;
}

// Compares with the key in memory and does not read the file. The lock is held through the
// derivation, so salt, count and key belong to the same state.
bool check(std::string_view password) {
  std::lock_guard lock(state_mutex);
  if (!current) return false;
  auto key = keyfile::derive_key(password, current->salt, current->iterations);
  return key && *key == current->key;
}

// False means locked or a wrong old password; an error means that the new key or the save failed.
std::expected<bool, lib::CommandError> change_password(std::string_view old_password, std::string_view new_password) {
  std::lock_guard lock(state_mutex);
  if (!current) return false;
  auto old_key = keyfile::derive_key(old_password, current->salt, current->iterations);
  if (!old_key || !(*old_key == current->key)) return false;
  auto fresh = new_key_material(current->path, new_password);
  if (!fresh) return std::unexpected(lib::CommandError{"Cifratura non riuscita.", {}, {}});
  // The copy keeps the path and the secrets; only salt, key and count are replaced, and the save
  // seals the same secrets under the new key.
  PortableState changed = *current;
  changed.salt = fresh->salt;
  changed.key = fresh->key;
  changed.iterations = fresh->iterations;
  // The new password takes effect only once the file holds it: a failed save keeps the old one everywhere.
  if (auto saved = save_secrets_file(changed); !saved) return std::unexpected(saved.error());
  current = std::move(changed);
  return true;
}

// Starts over with an empty file under the new password, without asking for the old one. An
// existing file is renamed, not deleted, so its secrets can still be opened with its own password.
std::expected<void, lib::CommandError> reset(std::string_view password) {
  std::lock_guard lifecycle(lifecycle_mutex);
  auto path = secrets_path();
  if (!path) return std::unexpected(lib::CommandError{"Nessuna cartella degli host.", {}, {}});
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    auto backup = path->parent_path() / ("segreti-" + std::string(stamp) + ".dat");
    // A second reset within the same second must not replace the first backup.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(backup, ec)); ++n)
      backup = path->parent_path() / ("segreti-" + std::string(stamp) + "-" + std::to_string(n) + ".dat");
    // A failed rename returns before `current` is cleared, so the file and the unlocked state both
    // stay.
    if (std::rename(path->c_str(), backup.c_str()) != 0)
      return std::unexpected(lib::CommandError{save_error_key, archive::os_error_text(errno), {}});
  }
  {
    // The block releases state_mutex before create_locked takes it again. If the creation then
    // fails, the state stays locked and the old file remains under its backup name.
    std::lock_guard lock(state_mutex);
    current.reset();
  }
  return create_locked(password);
}

bool is_unlocked() {
  std::lock_guard lock(state_mutex);
  return current.has_value();
}

// A locked state and an unknown name both give an empty string; is_unlocked tells them apart.
std::string read_secret(const std::string& target) {
  std::lock_guard lock(state_mutex);
  if (!current) return {};
  auto it = current->map.find(target);
  return it == current->map.end() ? std::string() : it->second;
}

// An empty value removes the entry. Memory is changed first and put back if the save fails, all
// under one lock, so no reader sees a value that was not saved.
std::expected<void, std::string> write_secret(const std::string& target, std::string_view value) {
  std::lock_guard lock(state_mutex);
  if (!current) return std::unexpected(std::string("i segreti della versione portable sono bloccati"));
  auto it = current->map.find(target);
  const bool had = it != current->map.end();
  // Nothing to save when the stored value is the same, or when an entry that does not exist is to
  // be removed.
  if (had ? it->second == value : value.empty()) return {};
  std::string previous = had ? it->second : std::string();
  // An empty value gets this far only if the entry exists, so `it` is valid to erase.
  if (value.empty()) current->map.erase(it);
  else current->map[target] = std::string(value);
  auto saved = save_secrets_file(*current);
  if (!saved) {
    // The caller is told the write failed, so memory must not hold it either (a later save would store it).
    if (had) current->map[target] = std::move(previous);
    else current->map.erase(target);
    // A failed write carries the system's text in `arg`; a failed encryption has none, and its key
    // is the whole message.
    return std::unexpected(saved.error().arg ? *saved.error().arg : std::string(saved.error().key));
  }
  keyfile::wipe(previous);
  return {};
}

}  // namespace portable
