#include "src/secrets/sshkeys.hpp"

#include <cstring>
#include <memory>

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace secrets {

namespace {

// Reads the SSH wire form: uint32 lengths, big-endian.
struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  bool u32(std::uint32_t& out) {
    if (left < 4) return false;
    out = (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    p += 4;
    left -= 4;
    return true;
  }
  bool string(std::string_view& out) {
    std::uint32_t n;
    if (!u32(n) || n > left) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
};

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

std::optional<std::string> blob_algorithm(const keyfile::Bytes& blob) {
  Reader r{blob.data(), blob.size()};
  std::string_view name;
  if (!r.string(name) || name.empty()) return std::nullopt;
  return std::string(name);
}

// libssh must never ask on the terminal for a passphrase.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

bool library_reads(const PublicKey& key) {
  auto type = ssh_key_type_from_name(key.algorithm.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return false;
  ssh_key raw = nullptr;
  std::string b64 = keyfile::base64_encode(key.blob);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw) != SSH_OK) return false;
  ssh_key_free(raw);
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string key_type_of(std::string_view algorithm) {
  if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" || algorithm == "ecdsa-sha2-nistp521")
    return "ecdsa";
  if (algorithm == "ssh-ed25519") return "ed25519";
  if (algorithm == "ssh-rsa") return "rsa";
  return "unknown";
}

std::optional<PublicKey> openssh_public_key(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = text.find(end, b + begin.size());
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : text.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  auto bytes = keyfile::base64_decode(body);
  if (!bytes) return std::nullopt;
  constexpr std::string_view magic("openssh-key-v1\0", 15);
  if (bytes->size() < magic.size() || std::memcmp(bytes->data(), magic.data(), magic.size()) != 0)
    return std::nullopt;
  Reader r{bytes->data() + magic.size(), bytes->size() - magic.size()};
  std::string_view cipher, kdf, kdf_options, public_blob, private_section;
  std::uint32_t count;
  if (!r.string(cipher) || !r.string(kdf) || !r.string(kdf_options) || !r.u32(count) || count != 1 ||
      !r.string(public_blob) || !r.string(private_section) || r.left != 0)
    return std::nullopt;
  static constexpr std::string_view ciphers[] = {
      "none",       "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc",
      "3des-cbc",   "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  bool known = false;
  for (auto c : ciphers) known = known || c == cipher;
  if (!known || (kdf != "none" && kdf != "bcrypt")) return std::nullopt;
  PublicKey key;
  key.blob.assign(public_blob.begin(), public_blob.end());
  auto name = blob_algorithm(key.blob);
  if (!name) return std::nullopt;
  key.algorithm = *name;
  return key;
}

std::string public_key_line(const PublicKey& key, std::string_view comment) {
  std::string line = key.algorithm + " " + keyfile::base64_encode(key.blob);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

std::optional<PublicKey> parse_public_key_line(std::string_view line) {
  line = trim_ascii(line);
  auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view name = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  std::string_view b64 = rest.substr(0, rest.find(' '));
  auto blob = keyfile::base64_decode(b64);
  if (!blob) return std::nullopt;
  PublicKey key{std::string(name), std::move(*blob)};
  auto inside = blob_algorithm(key.blob);
  if (!inside || *inside != name || !library_reads(key)) return std::nullopt;
  return key;
}

std::string fingerprint(const PublicKey& key) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.blob.data(), key.blob.size(), digest);
  std::string b64 = keyfile::base64_encode(keyfile::Bytes(digest, digest + sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::optional<PublicKey> derive_public_key(std::string_view private_key, std::string_view passphrase) {
  std::string text(private_key);
  std::string pass(passphrase);
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(), refuse_passphrase,
                                         nullptr, &raw);
  keyfile::wipe(text);
  keyfile::wipe(pass);
  if (rc != SSH_OK) return std::nullopt;
  Key priv(raw);
  ssh_key pub_raw = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(priv.get(), &pub_raw) != SSH_OK) return std::nullopt;
  Key pub(pub_raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub.get(), &b64) != SSH_OK || !b64) return std::nullopt;
  auto blob = keyfile::base64_decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  PublicKey key;
  key.blob = std::move(*blob);
  auto name = blob_algorithm(key.blob);
  if (!name) return std::nullopt;
  key.algorithm = *name;
  return key;
}

std::optional<std::string> generate_ed25519(std::string_view comment) {
  auto seed = keyfile::random_bytes(32);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!pkey) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return std::nullopt;
  }
  std::uint8_t pub[32];
  std::size_t pub_len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len) == 1 && pub_len == 32;
  EVP_PKEY_free(pkey);  // frees and wipes the expanded secret key
  if (!ok) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return std::nullopt;
  }
  const std::string_view pub_view(reinterpret_cast<const char*>(pub), 32);
  std::string public_blob;
  put_string(public_blob, "ssh-ed25519");
  put_string(public_blob, pub_view);

  // The private section: check words, the key, the 64-byte secret (seed and public half), the comment, then
  // padding 1, 2, 3... to the cipher block size (8 for "none").
  std::string section;
  auto check = keyfile::random_bytes(4);
  std::uint32_t word = (std::uint32_t{check[0]} << 24) | (check[1] << 16) | (check[2] << 8) | check[3];
  put_u32(section, word);
  put_u32(section, word);
  put_string(section, "ssh-ed25519");
  put_string(section, pub_view);
  std::string secret(reinterpret_cast<const char*>(seed.data()), 32);
  secret.append(pub_view);
  put_string(section, secret);
  keyfile::wipe(secret);
  OPENSSL_cleanse(seed.data(), seed.size());
  put_string(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  std::string body("openssh-key-v1\0", 15);
  put_string(body, "none");
  put_string(body, "none");
  put_string(body, "");
  put_u32(body, 1);
  put_string(body, public_blob);
  put_string(body, section);
  keyfile::wipe(section);
  keyfile::Bytes raw(body.begin(), body.end());
  keyfile::wipe(body);
  std::string b64 = keyfile::base64_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());

  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    text.append(b64, i, 70);
    text += '\n';
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  keyfile::wipe(b64);
  return text;
}

}  // namespace secrets
