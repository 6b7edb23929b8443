#!/usr/bin/env python3
# Makes the known-answer files of the key-file and secrets-file tests with an implementation independent of the
# program's C++ code: Debian's python3-cryptography (PBKDF2-HMAC-SHA256, AES-256-GCM) and Python's own JSON and
# base64. Salts and nonces are fixed so that the files are reproducible; run once, the output is checked in:
#   python3 tests/keyfile/known-answers/make.py tests/keyfile/known-answers
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))


def derive(password, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(password.encode("utf-8"))


def seal(key, nonce, text):
    return AESGCM(key).encrypt(nonce, text.encode("utf-8"), None)  # ciphertext followed by the 16-byte tag


def b64(data):
    return base64.b64encode(data).decode("ascii")


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


# A key file of the key ring: its payload opens with the key-ring password.
ring_password = "anello di prova ☃"
key_salt = bytes(range(16))
key_nonce = bytes(range(100, 112))
private_key = (
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n"
)
payload = {"privateKey": private_key, "passphrase": "frase \"segreta\" \\ à\t/"}
key_file = {
    "version": 1,
    "id": "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
    "label": "Chiave di prova",
    "type": "ed25519",
    "publicKey": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJhbmRvbS9ieXRlcw== prova@ortivane",
    "fingerprint": "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG",
    "created": "2024-05-06T07:08:09Z",
    "kdf": "pbkdf2-sha256",
    "iterations": 600000,
    "salt": b64(key_salt),
    "nonce": b64(key_nonce),
    "ciphertext": b64(seal(derive(ring_password, key_salt, 600000), key_nonce, compact(payload))),
    "tags": ["kept/key"],
}
# The sorted layout of key files: keys in byte order, two spaces, " : ", "/" escaped, no final line feed.
key_text = json.dumps(key_file, ensure_ascii=False, indent=2, sort_keys=True, separators=(",", " : "))
key_text = key_text.replace("/", "\\/")
with open(os.path.join(out, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.ortivanekey"), "w", encoding="utf-8") as f:
    f.write(key_text)

# The portable secrets file, with a count other than the default to show that the file's own count is used.
master_password = "parola maestra"
secrets_salt = bytes(range(200, 216))
secrets_nonce = bytes(range(50, 62))
secrets = {
    "Ortivane/5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D": "password dell'host",
    "Ortivane/key-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D": private_key,
    "Ortivane/vault-PREDEFINITO": ring_password,
}
secrets_text = compact(dict(sorted(secrets.items())))
secrets_file = {
    "version": 1,
    "kdf": "pbkdf2-sha256",
    "iterations": 1000,
    "salt": b64(secrets_salt),
    "nonce": b64(secrets_nonce),
    "ciphertext": b64(seal(derive(master_password, secrets_salt, 1000), secrets_nonce, secrets_text)),
}
with open(os.path.join(out, "segreti.dat"), "w", encoding="utf-8") as f:
    f.write(json.dumps(secrets_file, ensure_ascii=False, indent=2, separators=(",", ": ")))

# What the files hold, for the tests to compare with.
with open(os.path.join(out, "answers.json"), "w", encoding="utf-8") as f:
    json.dump({"ringPassword": ring_password, "payload": payload, "payloadText": compact(payload),
               "masterPassword": master_password, "secrets": secrets}, f, ensure_ascii=False, indent=2)
    f.write("\n")
