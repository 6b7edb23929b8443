/*
 * Builds a logged-in SSH session to a saved host, directly, through a proxy or through a chain of
 * jump hosts. connect gathers the secrets and obtains a byte stream to the target, and
 * handshake_and_authenticate runs the key exchange, the host key check and the login over it,
 * whatever the stream is made of. For a jump host, connect calls itself and carries the next
 * session over a channel of the previous one. Jump hosts are looked up in a shared map that
 * publish_connections replaces as a whole, so a lookup never sees a half-updated list.
 * connection_test runs the same path without a user to answer prompts.
 */
#include "src/ssh/connect.hpp"

#include <libssh/libssh.h>
#include <sys/socket.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "src/known_hosts/known_hosts.hpp"
#include "src/ssh/keepalive.hpp"
#include "src/secrets/api.hpp"
#include "src/ssh/messages.hpp"
#include "src/ssh/profile.hpp"
#include "src/ssh/proxy.hpp"
#include "src/ssh/users.hpp"

namespace ssh {

namespace {

// The saved hosts by id, replaced whole at every publish. Records that did not change are shared with the map
// before, so that publishing a store of thousands of hosts after a one-host edit copies one record.
using ConnectionMap = std::unordered_map<std::string, std::shared_ptr<const archive::Connection>>;
// Guards the pointer, not the map. A published map is not changed any more, so readers copy the
// pointer under the lock and search without it.
std::mutex g_connections_mutex;
std::shared_ptr<const ConnectionMap> g_connections = std::make_shared<const ConnectionMap>();

// Used both as libssh's timeout and to recognise a timeout afterwards. The error text spells out
// "30 s", so it has to change together with this value.
constexpr int kHandshakeSeconds = 30;

// Algorithm preferences, most preferred first. libssh drops the names it does not implement
// (mlkem768x25519-sha256, the group15 and group17 exchanges) and adds its own ext-info-c and
// kex-strict-c-v00@openssh.com markers.
constexpr const char* kKex =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
// Encrypt-then-MAC variants come first. The GCM and ChaCha20-Poly1305 ciphers authenticate on
// their own, so this list matters only for the CTR ciphers.
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
// The client's first choice that the server also knows wins, so with "none" in front compression
// is used only with servers that do not offer "none".
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
// Signature algorithms our own keys may use; "ssh-rsa" stays for servers without server-sig-algs.
constexpr const char* kPublicKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// Sets a list option, keeping only the names libssh implements (it refuses a list with an unknown name).
void set_algorithms(ssh_session s, ssh_options_e option, const std::string& list) {
  // The full list is tried as it is; only when it is refused is it rebuilt name by name. With
  // "a,b,c" and b unknown, "a" is taken, "a,b" is refused and "a,c" is taken.
  if (ssh_options_set(s, option, list.c_str()) == SSH_OK) return;
  std::string kept;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) {
      std::string candidate = kept.empty() ? name : kept + "," + name;
      if (ssh_options_set(s, option, candidate.c_str()) == SSH_OK) kept = candidate;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Sets the surviving list once more, as the last attempt in the loop may have been a refused
  // one. If no name survived, no list is set here.
  if (!kept.empty()) ssh_options_set(s, option, kept.c_str());
}

}  // namespace

// Both instructions are required, since GCM encrypts with AES and computes its tag with carry-less
// multiplication. On other architectures the answer is false, which puts ChaCha20-Poly1305 first.
bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  unsigned long hwcap = getauxval(AT_HWCAP);
  return (hwcap & HWCAP_AES) && (hwcap & HWCAP_PMULL);
#else
  return false;
#endif
}

// With AES and carry-less multiply instructions, AES-GCM costs both ends a fraction of ChaCha20-Poly1305 per
// byte (OpenSSH's server computes Poly1305 in plain C), and that cost bounds bulk transfers on fast links.
// Without them ChaCha20-Poly1305, fast in software and safe from cache timing, stays first.
std::string cipher_preferences(bool aes_instructions) {
  std::string gcm = "aes256-gcm@openssh.com", chacha = "chacha20-poly1305@openssh.com";
  return (aes_instructions ? gcm + "," + chacha : chacha + "," + gcm) + ",aes256-ctr,aes192-ctr,aes128-ctr";
}

namespace {

// Has to run before the session connects, because the key exchange negotiates from these lists.
void apply_client_settings(ssh_session s, const std::string& host, std::uint16_t port, const std::string& user) {
  int off = 0;
  // Never read the user's OpenSSH configuration or known-hosts files.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // The host name only labels the session (the stream is ours); "user@host" would be split by libssh.
  ssh_options_set(s, SSH_OPTIONS_HOST, host.find('@') == std::string::npos && !host.empty() ? host.c_str() : "localhost");
  // libssh reads each option through an untyped pointer and expects a fixed type behind it:
  // unsigned int for the port, long for the timeout, 64 bits for the rekey size and 32 bits for
  // the rekey time. The types of these locals must not be changed.
  unsigned int p = port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  long timeout = kHandshakeSeconds;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  set_algorithms(s, SSH_OPTIONS_KEY_EXCHANGE, kKex);
  set_algorithms(s, SSH_OPTIONS_HOSTKEYS, kHostKeys);
  // Worked out once, for the first session; the CPU's features do not change while the program
  // runs.
  static const std::string ciphers = cipher_preferences(cpu_has_aes());
  set_algorithms(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
  set_algorithms(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  set_algorithms(s, SSH_OPTIONS_HMAC_C_S, kMacs);
  set_algorithms(s, SSH_OPTIONS_HMAC_S_C, kMacs);
  set_algorithms(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression);
  set_algorithms(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression);
  set_algorithms(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes);
  // 1 << 30 is 1,073,741,824 bytes, or 1 GiB. New keys are negotiated after that much data or
  // after 3600 seconds, whichever comes first.
  std::uint64_t rekey_data = 1ull << 30;
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_data);
  std::uint32_t rekey_time = 3600;
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
}

lib::CommandError handshake_error(std::string detail) {
  return {msg::two_parts, "Handshake SSH fallito", std::move(detail)};
}

// The server's identification line, or "SSH" when it sent none that libssh kept.
std::string server_id(ssh_session s) {
  const char* banner = ssh_get_serverbanner(s);
  std::string text = trim_space(lossy_utf8(banner ? banner : ""));
  if (text.size() < 4 || !text.starts_with("SSH-")) return "SSH";
  return text;
}

// Gets the raw key blob by exporting the key as base64 and decoding it, then leaves the verdict to
// known_hosts. The key and the base64 text are both released before the first return that follows
// them.
std::expected<void, lib::CommandError> check_host_key(ssh_session s, const std::string& host, std::uint16_t port) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return std::unexpected(handshake_error("chiave host assente"));
  std::string algorithm;
  enum ssh_keytypes_e type = ssh_key_type(key);
  const char* name = ssh_key_type_to_char(type);
  algorithm = name ? name : "";
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  std::optional<std::string> blob;
  if (rc == SSH_OK && b64) blob = known_hosts::decode_base64(b64);
  ssh_string_free_char(b64);
  if (!blob) return std::unexpected(handshake_error("chiave host illeggibile"));
  const std::string& bytes = *blob;
  return known_hosts::check_server_key(host, port, algorithm, bytes);
}

// Reads only the secrets that the host's kind of login needs; an agent login reads none.
AuthInputs gather_inputs(const archive::Connection& connection, const HostProfile& profile) {
  AuthInputs inputs;
  inputs.connectionId = connection.id.text();
  inputs.user = resolve_user(connection);
  inputs.auth = connection.auth;
  switch (connection.auth) {
    case archive::AuthKind::password:
    case archive::AuthKind::keyboardInteractive:
      inputs.password = secrets::read_secret(secrets::SecretKind::password, inputs.connectionId);
      // A password stored for the host wins; the one remembered from an earlier prompt is used
      // only when none is stored.
      if (inputs.password.empty()) inputs.password = remembered_password(inputs.connectionId);
      break;
    case archive::AuthKind::privateKey:
      if (profile.keyID && !profile.keyID->empty()) {
        auto shared = secrets::read_shared_key(*profile.keyID);
        inputs.privateKey = std::move(shared.privateKey);
        inputs.passphrase = std::move(shared.passphrase);
        // Records that a shared key was named but gave no key, so that auth_private_key can report
        // this apart from a host that has no key at all.
        inputs.keyUnavailable = inputs.privateKey.empty();
      } else {
        inputs.privateKey = secrets::read_secret(secrets::SecretKind::privateKey, inputs.connectionId);
        inputs.passphrase = secrets::read_secret(secrets::SecretKind::passphrase, inputs.connectionId);
      }
      break;
    case archive::AuthKind::agent: break;
  }
  return inputs;
}

// A port out of range becomes 0 instead of being cut to 16 bits: 70000 would otherwise turn into
// 4464, a different and possibly working port.
std::uint16_t port_of(const archive::Connection& connection) {
  return connection.port >= 0 && connection.port <= 65535 ? static_cast<std::uint16_t>(connection.port) : 0;
}

}  // namespace

// Takes over the stream and works in a fixed order: settings, key exchange, host key, login. The
// host key comes before the login so that no password or signature goes to a server whose key was
// refused.
std::expected<ConnectedSession, lib::CommandError> handshake_and_authenticate(Socket stream, const std::string& host,
                                                                              std::uint16_t port, Prompter& prompter,
                                                                              const AuthInputs& inputs,
                                                                              std::stop_token stop) {
  auto session = Session::create(std::move(stream));
  if (!session) return std::unexpected(handshake_error("sessione non disponibile"));
  ssh_session s = session->get();
  apply_client_settings(s, host, port, inputs.user);
  std::string id;
  {
    // A stop ends every blocking libssh call by shutting the stream down under it.
    std::stop_callback cancel(stop, session->cutter());
    auto started = Clock::now();
    int rc = session->connect();
    if (rc != SSH_OK) {
      // Checked first, because a stream cut by a stop looks to libssh like any other connection
      // failure.
      if (stop.stop_requested()) return std::unexpected(handshake_error("interrotto"));
      // A failure after the full limit also counts as a timeout, whatever code libssh returned for
      // it.
      if (rc == SSH_AGAIN || Clock::now() - started >= std::chrono::seconds(kHandshakeSeconds))
        return std::unexpected(handshake_error("timeout (30 s)"));
      const char* text = ssh_get_error(s);
      return std::unexpected(handshake_error(text && *text ? text : "connessione chiusa"));
    }
    if (auto key = check_host_key(s, host, port); !key) return std::unexpected(key.error());
    id = server_id(s);
    auto auth = authenticate(*session, inputs, prompter, stop);
    if (!auth) {
      // A stop says nothing about the password or the user name, so both are kept. After any other
      // failure they are forgotten, so that the next attempt does not repeat them.
      if (stop.stop_requested()) return std::unexpected(auth.error());
      forget_password(inputs.connectionId);
      forget_user(inputs.connectionId);
      session->disconnect("");
      return std::unexpected(auth.error());
    }
  }
  // The stop callback ended with the block above, so a later stop request no longer cuts the
  // finished session.
  ConnectedSession out;
  out.serverId = std::move(id);
  out.handle = std::move(session);
  return out;
}

// Each recursion step handles one jump host. With A reached through B and B through C, A runs at
// depth 0, B at 1 and C at 2; C is dialled first, and each login is finished before the next hop
// is opened.
std::expected<ConnectedSession, lib::CommandError> connect(const archive::Connection& connection, Prompter& prompter,
                                                           std::stop_token stop, unsigned depth) {
  HostProfile profile = read_host_profile(connection.extra);
  AuthInputs inputs = gather_inputs(connection, profile);
  const std::string& host = connection.host;
  std::uint16_t port = port_of(connection);

  // A host meant to go through a jump host is never reached directly: an unusable jump host fails.
  if (profile.jumpHostID && !profile.jumpHostID->empty()) {
    const std::string& jump_id = *profile.jumpHostID;
    // Catches only a host that names itself. A longer circle, such as A through B through A, is
    // ended by the depth limit below.
    if (jump_id == inputs.connectionId) return std::unexpected(lib::CommandError{msg::jump_self, std::nullopt, std::nullopt});
    if (depth >= max_jump_depth)
      return std::unexpected(lib::CommandError{msg::jump_too_deep, std::to_string(max_jump_depth), std::nullopt});
    std::optional<archive::Connection> jump_record;
    {
      std::shared_ptr<const ConnectionMap> map;
      {
        std::lock_guard lock(g_connections_mutex);
        map = g_connections;
      }
      auto it = map->find(jump_id);
      // The record is copied, so it stays usable through the long network steps even if a new map
      // is published meanwhile.
      if (it != map->end()) jump_record = *it->second;
    }
    if (!jump_record) return std::unexpected(lib::CommandError{msg::jump_missing, jump_id, std::nullopt});
    auto jump = connect(*jump_record, prompter, stop, depth + 1);
    if (!jump) return std::unexpected(jump.error());
    // Names the jump host and the target, for example "db:22: canale rifiutato" for host db and
    // port 22.
    auto tunnel_error = [&](const std::string& reason) {
      return lib::CommandError{msg::jump_unreachable, jump_record->name,
                               host + ":" + std::to_string(port) + ": " + reason};
    };
    ssh_channel channel = ssh_channel_new(jump->get());
    if (!channel) return std::unexpected(tunnel_error("canale non disponibile"));
    int rc;
    {
      // Opening the channel blocks in libssh, so a stop has to cut the jump host's stream. The
      // callback covers just this call.
      std::stop_callback cancel(stop, jump->handle->cutter());
      rc = ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 0);
    }
    if (rc != SSH_OK) {
      const char* text = ssh_get_error(jump->get());
      ssh_channel_free(channel);
      return std::unexpected(tunnel_error(text && *text ? text : "canale rifiutato"));
    }
    // The two ends join the sessions: the hop gets pair[0] together with the channel, and the next
    // session uses pair[1] as if it were an ordinary network socket.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ssh_channel_free(channel);
      return std::unexpected(tunnel_error("socketpair non riuscita"));
    }
    Socket next(pair[1]);
    // What arrives on this hop's own stream: from its TCP socket, or from the hop before it.
    std::function<std::uint64_t()> received;
    // Both values are taken before the handle is moved into the new hop. The raw pointer stays
    // valid when the list of hops is moved later, because the hops themselves live on the heap.
    if (jump->jumps.empty()) received = [fd = jump->handle->stream_fd()] { return tcp_received_bytes(fd); };
    else received = [previous = jump->jumps.back().get()] { return previous->delivered(); };
    auto hop = std::make_unique<JumpHop>(std::move(jump->handle), channel, Socket(pair[0]));
    // The hop must be running before the next handshake, whose bytes all pass through it.
    hop->start(std::move(received));
    auto result = handshake_and_authenticate(std::move(next), host, port, prompter, inputs, stop);
    // On failure the locals are destroyed in reverse order, so this hop goes before the earlier
    // hops in jump that carry it.
    if (!result) return std::unexpected(result.error());
    // Keeps the hops in the order in which they were dialled: for A through B through C the list
    // holds C's hop, then B's.
    std::vector<std::unique_ptr<JumpHop>> jumps = std::move(jump->jumps);
    jumps.push_back(std::move(hop));
    result->jumps = std::move(jumps);
    return result;
  }

  Socket stream;
  // Reached only by a host without a jump host, so in a chain the proxy of the first host dialled
  // is the one used. A proxy with an empty host name counts as none.
  if (profile.proxy && !profile.proxy->host.empty()) {
    auto proxy_stream = tcp_connect(profile.proxy->host, profile.proxy->port, stop);
    if (!proxy_stream) return std::unexpected(proxy_stream.error());
    // Runs on the socket just connected; on success that same socket leads to the target and
    // becomes the session's stream.
    auto tunnel = proxy_handshake(*proxy_stream, profile.proxy->kind, host, port, stop);
    if (!tunnel) return std::unexpected(tunnel.error());
    stream = std::move(*proxy_stream);
  } else {
    auto direct = tcp_connect(host, port, stop);
    if (!direct) return std::unexpected(direct.error());
    stream = std::move(*direct);
  }
  return handshake_and_authenticate(std::move(stream), host, port, prompter, inputs, stop);
}

archive::Connection clone_connection(const archive::Connection& connection) { return connection; }

// The new map is built without holding the lock, so readers wait only for the pointer swap. Hosts
// absent from the list drop out, since nothing is carried over from the old map except unchanged
// records.
void publish_connections(const std::vector<archive::Connection>& connections) {
  std::shared_ptr<const ConnectionMap> before;
  {
    std::lock_guard lock(g_connections_mutex);
    before = g_connections;
  }
  auto map = std::make_shared<ConnectionMap>();
  map->reserve(connections.size());
  for (const auto& c : connections) {
    std::string id = c.id.text();
    auto old = before->find(id);
    // An equal record is shared by pointer; a new or edited one is copied. before keeps the old
    // map alive while it is being compared.
    auto record = old != before->end() && *old->second == c ? old->second
                                                            : std::make_shared<const archive::Connection>(clone_connection(c));
    map->insert_or_assign(std::move(id), std::move(record));  // a repeated id: the later record
  }
  std::shared_ptr<const ConnectionMap> published = std::move(map);
  {
    std::lock_guard lock(g_connections_mutex);
    g_connections.swap(published);
  }
  // The map before is released here, outside the lock.
}

nlohmann::ordered_json connection_test(const archive::Connection& connection, std::stop_token stop) {
  // Refuses every prompt and notes that one was asked, so the test runs without a user and can
  // tell missing input from a real failure.
  class TestPrompter final : public Prompter {
   public:
    PromptAnswer ask(PromptForm, std::stop_token) override {
      std::lock_guard lock(m_mutex);
      m_needed = true;
      return std::nullopt;
    }
    bool needed() {
      std::lock_guard lock(m_mutex);
      return m_needed;
    }

   private:
    std::mutex m_mutex;
    bool m_needed = false;
  } prompter;
  auto started = Clock::now();
  auto session = connect(connection, prompter, stop);
  nlohmann::ordered_json out;
  if (session) {
    // Covers everything connect did, including jump hosts, the proxy and the login, but not the
    // disconnect below.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::string detail = session->serverId + " \u00b7 " + std::to_string(ms) + " ms";
    session->disconnect("");  // the session, then its jump hosts
    out["kind"] = "ok";
    out["detail"] = detail;
    return out;
  }
  // Looked at before the error itself: once a prompt has been refused, the failure is put down to
  // the missing input. The same prompter serves the jump hosts, so a prompt from one of them
  // counts as well.
  if (prompter.needed()) {
    out["kind"] = "needsInput";
    return out;
  }
  out["kind"] = "failed";
  out["message"] = lib::command_error_value(session.error());
  return out;
}

}  // namespace ssh
