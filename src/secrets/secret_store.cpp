#include <map>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/keyfile/crypto.hpp"
#include "src/lib/folders.hpp"
#include "src/platform/secret_store.hpp"
#include "src/portable/state.hpp"
#include "src/secrets/api.hpp"

namespace secrets {

namespace {

std::string_view prefix(SecretKind kind) {
  switch (kind) {
    case SecretKind::password: return "";
    case SecretKind::privateKey: return "key-";
    case SecretKind::passphrase: return "pass-";
    case SecretKind::sharedKey: return "sharedkey-";
    case SecretKind::sharedPassphrase: return "sharedpass-";
    case SecretKind::vault: return "vault-";
  }
  return "";
}

// What this process last read or wrote per target (installed edition). A failed read is not cached.
std::mutex cache_mutex;
std::map<std::string, std::string> cache;

std::optional<std::string> cache_get(const std::string& target) {
  std::lock_guard lock(cache_mutex);
  auto it = cache.find(target);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void cache_put(const std::string& target, std::string_view value) {
  std::lock_guard lock(cache_mutex);
  cache[target] = std::string(value);
}

// A blob written by another program may not be UTF-8: each ill-formed sequence becomes U+FFFD, so that
// the text can go out as JSON. Valid text is returned untouched (no copy of the secret is made).
std::string as_utf8(std::string blob) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob.data());
  const auto length = static_cast<int32_t>(blob.size());
  bool valid = true;
  for (int32_t i = 0; valid && i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    valid = c >= 0;
  }
  if (valid) return blob;
  std::string out;
  out.reserve(blob.size() + 8);
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  keyfile::wipe(blob);
  return out;
}

}  // namespace

std::string_view kind_name(SecretKind kind) {
  switch (kind) {
    case SecretKind::password: return "password";
    case SecretKind::privateKey: return "privateKey";
    case SecretKind::passphrase: return "passphrase";
    case SecretKind::sharedKey: return "sharedKey";
    case SecretKind::sharedPassphrase: return "sharedPassphrase";
    case SecretKind::vault: return "vault";
  }
  return "";
}

std::optional<SecretKind> kind_from_name(std::string_view name) {
  for (auto kind : all_kinds)
    if (kind_name(kind) == name) return kind;
  return std::nullopt;
}

std::string target_name(SecretKind kind, std::string_view id) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return "Ortivane/" + std::string(prefix(kind)) + upper;
}

std::expected<std::string, std::string> try_read_secret(SecretKind kind, std::string_view id) {
  std::string target = target_name(kind, id);
  if (portable::portable_data_dir()) return portable::read_secret(target);
  if (auto cached = cache_get(target)) return *cached;
  auto read = platform::secret_store_read(target);
  if (!read) return std::unexpected(read.error());  // not cached: the next read asks again
  std::string value = as_utf8(read->value_or(std::string()));
  cache_put(target, value);
  return value;
}

std::string read_secret(SecretKind kind, std::string_view id) { return try_read_secret(kind, id).value_or(""); }

std::expected<void, std::string> write_secret(SecretKind kind, std::string_view id, std::string_view value) {
  std::string target = target_name(kind, id);
  if (portable::portable_data_dir()) return portable::write_secret(target, value);
  if (auto cached = cache_get(target); cached && *cached == value) return {};
  auto done = value.empty() ? platform::secret_store_delete(target) : platform::secret_store_write(target, value);
  if (!done) return done;
  cache_put(target, value);
  return {};
}

SharedKey read_shared_key(std::string_view key_id) {
  return {read_secret(SecretKind::sharedKey, key_id), read_secret(SecretKind::sharedPassphrase, key_id)};
}

HostSecrets read_host_secrets(std::string_view connection_id, std::optional<std::string_view> key_id) {
  HostSecrets out{read_secret(SecretKind::password, connection_id),
                  read_secret(SecretKind::privateKey, connection_id),
                  read_secret(SecretKind::passphrase, connection_id), {}};
  if (key_id) out.ringKey = read_shared_key(*key_id);
  return out;
}

}  // namespace secrets
