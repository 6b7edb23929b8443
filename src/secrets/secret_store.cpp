#include "src/secrets/api.hpp"

// Placeholder bodies so that callers build; replaced by the real store.
namespace secrets {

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

std::string target_name(SecretKind, std::string_view id) { return "Ortivane/" + std::string(id); }
std::string read_secret(SecretKind, std::string_view) { return {}; }
std::expected<void, std::string> write_secret(SecretKind, std::string_view, std::string_view) {
  return std::unexpected(std::string("archivio dei segreti non disponibile"));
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
