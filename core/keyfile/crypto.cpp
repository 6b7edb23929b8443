/*
 * Wraps OpenSSL so that a password becomes a 32-byte key and a text becomes authenticated
 * ciphertext, and back again. A caller draws a salt and a nonce, derives the key from password,
 * salt and iteration count, then seals. Opening needs the same key and nonce, so salt, count and
 * nonce have to be kept beside the sealed bytes. A failure comes back as an empty optional, except
 * a failing random source, which aborts the process.
 */
#include "core/keyfile/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/archive/base64.hpp"
#include "core/archive/json_text.hpp"

namespace keyfile {

// OPENSSL_cleanse is not optimised away as a plain fill before destruction could be. Every copy of
// a key wipes its own array.
Key::~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool Key::operator==(const Key& other) const { return CRYPTO_memcmp(bytes.data(), other.bytes.data(), 32) == 0; }

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count && RAND_priv_bytes(out.data(), static_cast<int>(count)) != 1) {
    std::fputs("fonte casuale del sistema non disponibile\n", stderr);
    std::abort();
  }
  return out;
}

std::optional<Key> derive_key(std::string_view password, const Bytes& salt, std::uint32_t iterations) {
  // OpenSSL takes the count as an int, so anything above 2147483647 would turn negative in the
  // cast below.
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  Key key;
  // An empty vector may give a null data pointer; this byte supplies a valid address to go with
  // length 0.
  static const std::uint8_t empty = 0;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.bytes.size()), key.bytes.data()) != 1)
    return std::nullopt;
  return key;
}

namespace {

// EVP_CIPHER_CTX_free wipes the expanded key and the GHASH key.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL counts lengths in int; larger inputs go through in slices.
constexpr std::size_t slice = 1 << 30;

}  // namespace

std::optional<Bytes> seal(const Key& key, const Bytes& nonce, std::string_view plaintext) {
  // The nonce must be exactly 12 bytes, the length set on the context below.
  if (nonce.size() != 12 || plaintext.size() > gcm_max_plaintext) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1)
    return std::nullopt;
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text give 21 bytes here.
  Bytes out(plaintext.size() + 16);
  std::size_t done = 0;
  // A text of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one skips the loop and yields
  // just the tag.
  while (done < plaintext.size()) {
    int n = static_cast<int>(std::min(slice, plaintext.size() - done));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()) + done, n) != 1)
      return std::nullopt;
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  // The final call adds no bytes in GCM, but the tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> open(const Key& key, const Bytes& nonce, const Bytes& sealed) {
  // Exactly 16 bytes is accepted: a tag over an empty text.
  if (nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  const std::size_t length = sealed.size() - 16;
  const std::uint8_t* data = sealed.data();
  const std::uint8_t* tag = sealed.data() + length;
  // The text is decrypted into a private buffer and released only when the tag matches (OpenSSL compares the
  // tag in constant time); on a mismatch the buffer is wiped.
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1)
    return std::nullopt;
  // Sized once up front, so no reallocation leaves a stray copy of the plaintext behind.
  std::string out(length, '\0');
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < length) {
    int n = static_cast<int>(std::min(slice, length - done));
    int written = 0;
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + done, &written, data + done,
                           n) == 1;
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  // The expected tag has to be set before the final call, which does the comparison. The cast is
  // needed because the control call takes a non-const pointer.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + done, &tail) == 1;
  if (!ok) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::string base64_encode(const Bytes& bytes) {
  return archive::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> base64_decode(std::string_view text) {
  auto decoded = archive::base64_decode(text);
  if (!decoded) return std::nullopt;
  return Bytes(decoded->begin(), decoded->end());
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, pass the
    // test below 0x20 and be escaped; as unsigned it is copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') archive::append_json_escape(out, c);
    else out += ch;
  }
  out += '"';
  return out;
}

void wipe(std::string& text) {
  // Clearing alone would only reset the length and leave the characters in the buffer.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace keyfile
