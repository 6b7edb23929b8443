/*
 * Turns key files into KeyFile values and back, and encrypts or decrypts the private key and
 * passphrase they carry. For writing, encrypt_payload fills the encryption fields of a KeyFile,
 * and save_key_file then serialises the whole and stores it in an opened folder. For reading,
 * parse_key_file checks JSON types and number ranges but not whether the encryption parameters are
 * usable; decrypt_payload decides that when a password is given. A file with an unknown kdf can
 * therefore still be loaded and written back.
 */
#include "core/keyfile/keyfile.hpp"

#include <limits>
#include <set>

#include "core/archive/atomic.hpp"
#include "core/archive/layout.hpp"
#include "core/archive/read_file.hpp"
#include "core/archive/text.hpp"
#include "core/archive/timestamp.hpp"

namespace keyfile {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Parses one JSON value (nothing but white space after it) and reports whether a member of the top-level
// object named in `unique` occurs twice; the library itself would silently keep the last one.
struct Parsed {
  nlohmann::json value;
  // Reported rather than treated as a parse failure, so the caller can answer with its own error.
  bool repeated = false;
};

std::optional<Parsed> parse_strict(std::string_view text, const std::set<std::string, std::less<>>& unique) {
  // Checked before the parse, so text nested too deeply is refused before a tree is built from it.
  if (!archive::json_depth_within(text)) return std::nullopt;
  Parsed out;
  std::set<std::string, std::less<>> seen;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means a key of the outermost object. In {"id":"a","x":{"id":"b"}} the inner id
    // arrives at depth 2 and does not count as a repeat.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (unique.contains(key) && !seen.insert(key).second) out.repeated = true;
    }
    // True keeps every parsed element; the callback observes and filters nothing.
    return true;
  };
  // The last argument turns exceptions off: a syntax error gives a discarded value, tested next.
  out.value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

}  // namespace

// With an empty folder the result is the bare file name, which save_key_file relies on.
std::filesystem::path key_file_name(const std::filesystem::path& folder, const archive::Uuid& id) {
  return folder / (id.text() + ".ortivanekey");
}

// White space around the base64 text is tolerated; inside, the strict decoding rules hold.
std::optional<Bytes> deserialize_base64(std::string_view text) { return base64_decode(archive::trim(text)); }

// Only the id is required: other absent members leave the defaults of KeyFile in place. The first
// member with a bad value ends the parse, and the error names it.
std::expected<KeyFile, std::string> parse_key_file(std::string_view bytes) {
  if (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
  // These names may occur once. Any other name goes to `extra`, where a repeat is not refused and
  // the last value wins.
  static const std::set<std::string, std::less<>> known{"version", "id",      "label",      "type",
                                                        "publicKey", "fingerprint", "created", "kdf",
                                                        "iterations", "salt", "nonce",   "ciphertext"};
  auto parsed = parse_strict(bytes, known);
  if (!parsed) return std::unexpected(std::string("JSON non valido"));
  if (!parsed->value.is_object()) return std::unexpected(std::string("il file non contiene un oggetto"));
  if (parsed->repeated) return std::unexpected(std::string("chiave ripetuta"));

  KeyFile file;
  bool has_id = false;
  for (auto& [key, value] : parsed->value.items()) {
    auto bad = [&name = key] { return std::unexpected("valore non valido per " + name); };
    if (key == "id") {
      if (!value.is_string()) return bad();
      auto id = archive::Uuid::parse(archive::trim(value.get_ref<const std::string&>()));
      if (!id) return bad();
      file.id = *id;
      // Tracked apart, because file.id holds some value even when the member is absent.
      has_id = true;
    } else if (key == "label" || key == "type" || key == "publicKey" || key == "fingerprint" || key == "kdf") {
      // These texts are taken as they stand, untrimmed, and an unknown kdf is no error here.
      if (!value.is_string()) return bad();
      std::string text = value.get<std::string>();
      if (key == "label") file.label = std::move(text);
      else if (key == "type") file.type = std::move(text);
      else if (key == "publicKey") file.publicKey = std::move(text);
      else if (key == "fingerprint") file.fingerprint = std::move(text);
      else file.kdf = std::move(text);
    } else if (key == "version") {
      // The library stores non-negative integers as unsigned, so 9223372036854775808 lands here
      // and must be refused before the cast to a signed type. A negative version takes the next
      // branch and is accepted; 1.0 is a float and is refused.
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return bad();
        file.version = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else if (value.is_number_integer()) {
        file.version = value.get<std::int64_t>();
      } else {
        return bad();
      }
    } else if (key == "iterations") {
      // Negative and fractional counts fail the type test, and 4294967296 fails the range test.
      // Zero passes here but makes decrypt_payload refuse the file.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return bad();
      file.iterations = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    } else if (key == "created") {
      // An explicit null means the same as an absent member, and key_file_text then leaves the
      // member out.
      if (value.is_null()) {
        file.created.reset();
      } else {
        if (!value.is_string()) return bad();
        auto at = archive::read_timestamp(value.get_ref<const std::string&>());
        if (!at) return bad();
        file.created = *at;
      }
    } else if (key == "salt" || key == "nonce" || key == "ciphertext") {
      if (!value.is_string()) return bad();
      // The decoded lengths are not checked here; decrypt_payload does that.
      auto decoded = deserialize_base64(value.get_ref<const std::string&>());
      if (!decoded) return bad();
      (key == "salt" ? file.salt : key == "nonce" ? file.nonce : file.ciphertext) = std::move(*decoded);
    } else {
      // Unknown members are kept with whatever JSON value they have, so that loading and saving a
      // file does not drop them.
      file.extra[key] = value;
    }
  }
  if (!has_id) return std::unexpected(std::string("id mancante"));
  return file;
}

std::string key_file_text(const KeyFile& file) {
  nlohmann::json doc = nlohmann::json::object();
  // The extra members go in first, so the fields set below win over an extra of the same name.
  for (auto& [key, value] : file.extra.items()) doc[key] = value;
  doc["version"] = file.version;
  doc["id"] = file.id.text();
  doc["label"] = file.label;
  doc["type"] = file.type;
  doc["publicKey"] = file.publicKey;
  doc["fingerprint"] = file.fingerprint;
  // With no date the member is erased, not just skipped, since `extra` could have brought in one
  // called created.
  if (file.created) doc["created"] = archive::write_timestamp(*file.created);
  else doc.erase("created");
  doc["kdf"] = file.kdf;
  doc["iterations"] = file.iterations;
  doc["salt"] = base64_encode(file.salt);
  doc["nonce"] = base64_encode(file.nonce);
  doc["ciphertext"] = base64_encode(file.ciphertext);
  return archive::sorted_pretty_json(doc);
}

std::expected<void, Error> save_key_file(int folder_fd, const KeyFile& file) {
  // The name has no folder part; the folder is given by the descriptor alone.
  auto written = archive::write_atomic_in(folder_fd, key_file_name({}, file.id).string(), key_file_text(file));
  if (!written) return std::unexpected(Error{"Salvataggio non riuscito: %@", written.error()});
  return {};
}

// An empty passphrase is still written, as in {"privateKey":"k","passphrase":""}, so the text is
// never empty.
std::string payload_text(const Payload& payload) {
  return "{\"privateKey\":" + json_string(payload.privateKey) + ",\"passphrase\":" + json_string(payload.passphrase) +
         "}";
}

// Accepts two shapes: an object with named members, or an array of at most two strings taken by
// position. ["k","p"] gives private key k and passphrase p.
std::expected<Payload, std::string> parse_payload(std::string_view text) {
  auto parsed = parse_strict(text, {"privateKey", "passphrase"});
  if (!parsed) return std::unexpected(std::string("JSON non valido"));
  Payload payload;
  auto& value = parsed->value;
  if (value.is_object()) {
    if (parsed->repeated) return std::unexpected(std::string("chiave ripetuta"));
    for (auto* key : {"privateKey", "passphrase"}) {
      auto it = value.find(key);
      // An absent member keeps the default of Payload, while one that is present but null is
      // refused below. Other names are ignored.
      if (it == value.end()) continue;
      if (!it->is_string()) return std::unexpected(std::string("valore non valido"));
      (std::string_view(key) == "privateKey" ? payload.privateKey : payload.passphrase) = it->get<std::string>();
    }
  } else if (value.is_array() && value.size() <= 2) {
    // An array of one string sets just the private key, and an empty array leaves the payload at
    // its defaults.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) return std::unexpected(std::string("valore non valido"));
      (i == 0 ? payload.privateKey : payload.passphrase) = value[i].get<std::string>();
    }
  } else {
    return std::unexpected(std::string("contenuto non valido"));
  }
  return payload;
}

// `file` is changed only after the sealing has succeeded, so a failure leaves its earlier
// encryption fields intact. Its id, label and public fields are not touched.
std::expected<void, Error> encrypt_payload(const Payload& payload, std::string_view password, KeyFile& file) {
  // Drawn anew on every call: using a nonce twice under one key breaks AES-GCM, and a new salt
  // also gives the same password a different key.
  Bytes salt = random_bytes(salt_size);
  Bytes nonce = random_bytes(nonce_size);
  auto key = derive_key(password, salt, default_iterations);
  std::string text = payload_text(payload);
  std::optional<Bytes> sealed;
  if (key && text.size() <= gcm_max_plaintext) sealed = seal(*key, nonce, text);
  // Wiped before the result is examined, so the plaintext is overwritten on success and failure
  // alike.
  wipe(text);
  if (!sealed) return std::unexpected(Error{"Cifratura non riuscita.", std::nullopt});
  // Name, count, salt and nonce are stored with the ciphertext because decrypt_payload rebuilds
  // the key from them and the password.
  file.kdf = std::string(kdf_name);
  file.iterations = default_iterations;
  file.salt = std::move(salt);
  file.nonce = std::move(nonce);
  file.ciphertext = std::move(*sealed);
  return {};
}

// Every failure gives the same empty result, so a caller cannot tell a wrong password from a
// damaged file or unsupported parameters. The cheap checks come first, since the time of the
// derivation grows with the iteration count.
std::optional<Payload> decrypt_payload(const KeyFile& file, std::string_view password) {
  if (file.kdf != kdf_name) return std::nullopt;
  // At least one byte must come before the tag: a tag alone would stand for an empty text, which
  // is not valid JSON.
  if (file.ciphertext.size() < tag_size + 1 || file.iterations == 0) return std::nullopt;
  if (file.nonce.size() != nonce_size) return std::nullopt;
  // Hostile or foreign parameters are refused before the derivation.
  if (file.iterations > max_iterations || file.salt.size() != salt_size) return std::nullopt;
  // The ciphertext carries its tag, so the limit is the largest plaintext plus the tag.
  if (file.ciphertext.size() > gcm_max_plaintext + tag_size) return std::nullopt;
  auto key = derive_key(password, file.salt, file.iterations);
  if (!key) return std::nullopt;
  auto text = open(*key, file.nonce, file.ciphertext);
  if (!text) return std::nullopt;
  auto payload = parse_payload(*text);
  // The payload holds its own copies of the strings by now, so the decrypted text can go, whether
  // or not it parsed.
  wipe(*text);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace keyfile
