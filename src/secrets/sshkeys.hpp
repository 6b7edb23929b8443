#pragma once
// What the key ring needs of SSH keys: the public half of a pasted private key (without its passphrase for
// OpenSSH keys), public-key lines, SHA-256 fingerprints and new Ed25519 keys. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/keyfile/crypto.hpp"

namespace secrets {

struct PublicKey {
  std::string algorithm;  // e.g. "ssh-ed25519"
  keyfile::Bytes blob;    // the SSH wire form of the key
};

// "ecdsa", "ed25519", "rsa" or "unknown" for an algorithm name.
std::string key_type_of(std::string_view algorithm);

// The public key in the clear header of an "OPENSSH PRIVATE KEY" text; encrypted keys need no passphrase.
// None for other texts, unknown ciphers or key derivations, other than one key, bad sections, trailing bytes.
std::optional<PublicKey> openssh_public_key(std::string_view text);

// "algorithm base64" plus " comment" when the comment is not empty.
std::string public_key_line(const PublicKey& key, std::string_view comment);

// Reads "algorithm base64 [comment]" (trailing white space ignored); the name must match the one inside the
// blob and the key library must accept the blob.
std::optional<PublicKey> parse_public_key_line(std::string_view line);

// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string fingerprint(const PublicKey& key);

// The public key of any private-key text the key library reads (OpenSSH, PEM, PKCS#8), opened with the
// given passphrase; it never prompts. None when it does not read.
std::optional<PublicKey> derive_public_key(std::string_view private_key, std::string_view passphrase);

// A new Ed25519 key as an unencrypted OpenSSH private-key text with the comment; none on failure.
std::optional<std::string> generate_ed25519(std::string_view comment);

}  // namespace secrets
