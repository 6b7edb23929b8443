/*
 * Registers the window commands for the key ring, for a host's own secrets, for importing a key
 * file and for verifying the user. The ring handlers share one path: read the arguments, run the
 * keyring.cpp function in a blocking step under the vault mutex, then announce a fresh view to the
 * windows and answer. The host secret handlers go straight to read_secret, try_read_secret and
 * write_secret and leave the ring alone. Polling reloads the ring by the same lock and emits when
 * the view differs from the last polled one.
 */
#include "src/secrets/commands.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "src/hoststore/store.hpp"
#include "src/platform/user_verification.hpp"
#include "src/secrets/api.hpp"
#include "src/secrets/keyring.hpp"
#include "src/secrets/vault.hpp"

namespace secrets {

namespace {

using lib::Call;
using lib::Reply;

// The kinds a command may name: the host's own. The key ring's secrets never leave the back end.
constexpr SecretKind host_kinds[] = {SecretKind::password, SecretKind::privateKey, SecretKind::passphrase};

// Compares the argument with the names of host_kinds rather than using kind_from_name, so "vault"
// or "sharedKey", though valid kinds elsewhere, are refused here like an unknown word.
SecretKind read_host_kind(Call& call) {
  auto name = call.arg<std::string>("kind");
  for (auto kind : host_kinds)
    if (kind_name(kind) == name) return kind;
  throw call.invalid("kind", "unknown variant `" + name + "`, expected one of `password`, `privateKey`, `passphrase`");
}

void emit_keys_changed(lib::AppHandle& app, const KeysPayload& payload) {
  app.emit("keys-changed", lib::to_text(keys_payload_json(payload)));
}

// After a key command's blocking step, whatever its outcome: the fresh view goes to every window first.
void announce(Call& call, VaultState& vault) {
  // Takes the vault mutex itself, so handlers call it after their own locked step has ended. The
  // view is built anew from the ring instead of reusing the command's result, which lets a failed
  // command announce too. Building it reads the secret store, hence the blocking step.
  KeysPayload view = call.blocking([&vault] {
    std::lock_guard lock(vault.mutex);
    return key_list_view(vault.ring);
  });
  emit_keys_changed(call.app(), view);
}

Reply payload_reply(const std::expected<KeysPayload, lib::CommandError>& result) {
  if (!result) return lib::reject(result.error());
  return lib::ok(keys_payload_json(*result));
}

// The hosts folder, or the rejection that no key command sends an event for.
std::optional<hoststore::KnownRoot> folder_of(Call& call) {
  // Handlers call this before their blocking step and return at once when it is empty, so neither
  // the ring nor the windows see anything of a command refused here.
  auto store = call.state<hoststore::Store>("store");
  return lib::known_hosts_folder(*store);
}

const lib::CommandError no_folder{"Nessuna cartella degli host.", std::nullopt, std::nullopt};

// Reads a whole file as UTF-8; the error is the system's text or the UTF-8 complaint.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto read = archive::read_regular_file(path);
  if (!read) return std::unexpected(archive::os_error_text(read.error()));
  std::string text = std::move(*read);
  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gets 0, which fails the check below.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    // Keeps the lead byte's payload bits; each continuation byte then adds six more. For C3 A9:
    // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest value it may encode. C0 80 decodes to 0, which is below 0x80 and
    // so is refused as overlong.
    ok = ok && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    if (!ok) {
      // The text may be a private key, so the buffer is wiped before the error goes back.
      keyfile::wipe(text);
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    i += len;
  }
  return text;
}

// The last component of a path; empty for a root or a path ending in "..".
std::string last_component(std::string path) {
  // Stripping a slash can uncover "/." and the reverse, so both are repeated until neither
  // applies: "/a/k.pem/./" becomes "/a/k.pem/.", then "/a/k.pem", and the result is "k.pem".
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() >= 2 && path.ends_with("/.")) path.resize(path.size() - 2);
    else break;
  }
  if (path == "." ) return "";
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == ".." || last.empty()) return "";
  return last;
}

}  // namespace

// In each handler the arguments are captured by reference in the blocking lambda, which relies on
// call.blocking returning after the lambda has finished. Secrets are wiped after that step, when
// the lambda no longer needs them.
void register_commands(lib::CommandTable& table) {
  table.set("keys_state", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    // A missing folder is no rejection here, unlike in the commands that write: load_key_ring gets
    // the empty optional, clears the ring and gives back a list without keys.
    auto folder = lib::hosts_folder(*call.state<hoststore::Store>("store"));
    KeysPayload payload = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return load_key_ring(vault->ring, folder);
    });
    announce(call, *vault);
    return lib::ok(keys_payload_json(payload));
  });

  table.set("keys_unlock", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto password = call.arg<std::string>("password");
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return unlock_keys(vault->ring, password);
    });
    // Wiped before the result is looked at, so a wrong password is cleared from this string just
    // like a right one.
    keyfile::wipe(password);
    announce(call, *vault);
    return payload_reply(result);
  });

  table.set("keys_set_password", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto password = call.arg<std::string>("password");
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return set_key_ring_password(vault->ring, password);
    });
    keyfile::wipe(password);
    announce(call, *vault);
    return payload_reply(result);
  });

  table.set("keys_change_password", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto password = call.arg<std::string>("password");
    auto folder = folder_of(call);
    if (!folder) return lib::reject(no_folder);
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return change_key_ring_password(vault->ring, *folder, password);
    });
    keyfile::wipe(password);
    announce(call, *vault);
    return payload_reply(result);
  });

  table.set("keys_add", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto label = call.arg<std::string>("label");
    auto private_key = call.arg<std::string>("privateKey");
    auto passphrase = call.arg<std::string>("passphrase");
    auto public_key = call.arg<std::string>("publicKey");
    auto untitled = call.arg<std::string>("untitled");
    auto folder = folder_of(call);
    if (!folder) return lib::reject(no_folder);
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return add_key(vault->ring, *folder, label, private_key, passphrase, public_key, untitled);
    });
    keyfile::wipe(private_key);
    keyfile::wipe(passphrase);
    announce(call, *vault);
    if (!result) return lib::reject(result.error());
    // The reply carries just the new key's id; the updated list reaches the windows through the
    // event sent by announce.
    return lib::ok(nlohmann::json(*result));
  });

  table.set("keys_generate", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto label = call.arg<std::string>("label");
    auto untitled = call.arg<std::string>("untitled");
    auto folder = folder_of(call);
    if (!folder) return lib::reject(no_folder);
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return generate_key(vault->ring, *folder, label, untitled);
    });
    announce(call, *vault);
    if (!result) return lib::reject(result.error());
    return lib::ok(nlohmann::json(*result));
  });

  table.set("keys_rename", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto id = call.arg<std::string>("id");
    auto label = call.arg<std::string>("label");
    auto folder = folder_of(call);
    if (!folder) return lib::reject(no_folder);
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return rename_key(vault->ring, *folder, id, label);
    });
    announce(call, *vault);
    return payload_reply(result);
  });

  table.set("keys_delete", [](Call& call) -> Reply {
    auto vault = call.state<VaultState>("vault");
    auto id = call.arg<std::string>("id");
    auto folder = folder_of(call);
    if (!folder) return lib::reject(no_folder);
    auto result = call.blocking([&] {
      std::lock_guard lock(vault->mutex);
      return delete_key(vault->ring, *folder, id);
    });
    announce(call, *vault);
    return payload_reply(result);
  });

  table.set("secret_get", [](Call& call) -> Reply {
    auto kind = read_host_kind(call);
    auto id = call.arg<std::string>("id");
    // Uses the reading that cannot fail, so a missing secret, a locked portable store and an
    // unreadable store all arrive at the window as the empty text.
    auto value = call.blocking([&] { return read_secret(kind, id); });
    // The JSON value takes its own copy of the text. It has to be built before the wipe, or the
    // window would get the cleared string.
    auto reply = lib::ok(nlohmann::json(value));
    keyfile::wipe(value);
    return reply;
  });

  table.set("secret_set", [](Call& call) -> Reply {
    auto kind = read_host_kind(call);
    auto id = call.arg<std::string>("id");
    auto value = call.arg<std::string>("value");
    auto done = call.blocking([&] { return write_secret(kind, id, value); });
    keyfile::wipe(value);
    if (!done) return lib::reject_text(done.error());
    return lib::ok_null();
  });

  table.set("secret_delete_all", [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    call.blocking([&] {
      // Results are dropped on purpose of the cast: a kind that cannot be deleted does not keep
      // the next ones from being tried, and the command answers success either way.
      for (auto kind : host_kinds) (void)write_secret(kind, id, "");
    });
    return lib::ok_null();
  });

  table.set("secret_copy", [](Call& call) -> Reply {
    auto from = call.arg<std::string>("from");
    auto to = call.arg<std::string>("to");
    auto done = call.blocking([&]() -> std::expected<void, std::string> {
      // Copies one kind after another and stops at the first error. Kinds already written stay
      // written: if privateKey fails, the target has already received the password. A kind the
      // source lacks reads as the empty text, so writing it removes that kind from the target.
      for (auto kind : host_kinds) {
        // A store that cannot be read fails the copy: copying "no secret" would delete the target's secret.
        auto value = try_read_secret(kind, from);
        if (!value) return std::unexpected(value.error());
        auto written = write_secret(kind, to, *value);
        // Wiped before the write result is checked, so the early return leaves no copy in this
        // string.
        keyfile::wipe(*value);
        if (!written) return written;
      }
      return {};
    });
    if (!done) return lib::reject_text(done.error());
    return lib::ok_null();
  });

  table.set("import_key", [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    auto path = call.arg<std::string>("path");
    auto result = call.blocking([&]() -> std::expected<std::string, lib::CommandError> {
      auto text = read_utf8_file(path);
      if (!text) return std::unexpected(lib::CommandError{"Impossibile leggere il file: %@", text.error(), {}});
      // A plain substring test, which accepts headers such as "BEGIN OPENSSH PRIVATE KEY" and
      // "BEGIN RSA PRIVATE KEY" alike. It catches the common slip of picking the public half; it
      // does not prove that the key can be parsed.
      if (text->find("PRIVATE KEY") == std::string::npos) {
        keyfile::wipe(*text);
        return std::unexpected(lib::CommandError{"Il file non sembra una chiave privata.", {}, {}});
      }
      auto written = write_secret(SecretKind::privateKey, id, *text);
      keyfile::wipe(*text);
      if (!written) return std::unexpected(lib::CommandError{"Impossibile leggere il file: %@", written.error(), {}});
      // The window gets the file's name and never the key text: "/home/a/id_ed25519" answers
      // "id_ed25519".
      return last_component(path);
    });
    if (!result) return lib::reject(result.error());
    return lib::ok(nlohmann::json(*result));
  });

  table.set("verify_user", [](Call& call) -> Reply {
    call.window();  // only a window can ask; the dialog belongs to it
    auto reason = call.arg<std::string>("reason");
    auto result = call.blocking([&] { return platform::verify_user(reason); });
    // An empty result means no error and answers null. An error travels as the value of a
    // successful reply, not as a rejection, so the caller has to look at the value.
    if (!result) return lib::ok_null();
    return lib::ok(lib::command_error_value(*result));
  });

  hoststore::set_poll_step(hoststore::PollStage::keys, [](Call& call) { poll_key_ring(call); });
}

void poll_key_ring(Call& call) {
  // Guards last_view, which lives as long as the process and is shared by all polls. It is
  // separate from the vault mutex, which protects the ring.
  static std::mutex last_mutex;
  static std::optional<nlohmann::json> last_view;  // the view the last poll that found a change announced
  auto store = call.state<hoststore::Store>("store");
  auto vault = call.state<VaultState>("vault");
  auto folder = lib::hosts_folder(*store);
  // The whole view is kept as JSON for the comparison, so a changed label, lock state, public key
  // or hasPassword each count as a difference.
  nlohmann::json view = call.blocking([&] {
    std::lock_guard lock(vault->mutex);
    return nlohmann::json(keys_payload_json(load_key_ring(vault->ring, folder)));
  });
  {
    std::lock_guard lock(last_mutex);
    if (last_view && *last_view == view) return;
  }
  {
    std::lock_guard lock(last_mutex);
    // Only polls update this view. After a command such as keys_add has announced its change, the
    // next poll still finds a difference from last_view and sends the event once more.
    last_view = view;
  }
  call.app().emit("keys-changed", lib::to_text(view));
}

}  // namespace secrets
