/*
 * Logs a user in on a session whose key exchange is done. authenticate first sends the "none"
 * request, which may already succeed and otherwise makes the server name its methods, then hands
 * over to one procedure chosen by inputs.auth. The procedures turn each libssh return code into
 * accepted, rejected or an error through judge: a rejection lets them try the next step, an error
 * ends the login at once. Missing secrets are asked for through the Prompter, and a final refusal
 * carries the server's method list in its error.
 */
#include "src/ssh/auth.hpp"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "src/ssh/agent.hpp"
#include "src/ssh/messages.hpp"
#include "src/ssh/profile.hpp"
#include "src/ssh/users.hpp"

namespace ssh {

namespace {

enum class Outcome { accepted, rejected };
using Result = std::expected<Outcome, lib::CommandError>;
using Done = std::expected<void, lib::CommandError>;

// SSH_AUTH_AGAIN means that libssh gave up waiting for the reply, hence the timeout text.
// Otherwise libssh's own message is used, with a fixed text when it is null or empty.
lib::CommandError exchange_error(ssh_session s, int rc) {
  if (rc == SSH_AUTH_AGAIN) return {msg::two_parts, "Autenticazione", "timeout (30 s)"};
  const char* text = ssh_get_error(s);
  return {msg::two_parts, "Autenticazione", std::string(text && *text ? text : "errore del protocollo")};
}

// Maps the reply to one request: success, a refusal (also a partial success), or an exchange error.
Result judge(ssh_session s, int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS: return Outcome::accepted;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL: return Outcome::rejected;
    default: return std::unexpected(exchange_error(s, rc));
  }
}

// Key imports never prompt: an encrypted key without the right passphrase simply fails to decode.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Runs the rounds of prompts until the server gives a verdict. In each round the known password
// may fill one slot, the user is asked for the rest in a single form, and all answers go back
// together in the order of the prompts.
Result auth_keyboard_interactive(Session& session, const AuthInputs& inputs, Prompter& prompter,
                                 const std::string& known_password, std::stop_token stop) {
  ssh_session s = session.get();
  bool known_used = false;
  int rc = ssh_userauth_kbdint(s, inputs.user.c_str(), nullptr);
  for (;;) {
    // SSH_AUTH_INFO announces another round of prompts; any other code is final and ends the loop.
    if (rc != SSH_AUTH_INFO) return judge(s, rc);
    std::string name = ssh_userauth_kbdint_getname(s) ? ssh_userauth_kbdint_getname(s) : "";
    std::string instruction = ssh_userauth_kbdint_getinstruction(s) ? ssh_userauth_kbdint_getinstruction(s) : "";
    int count = ssh_userauth_kbdint_getnprompts(s);
    struct Slot {
      std::string text;
      bool echo = false;
      bool filled = false;
      std::string answer;
    };
    std::vector<Slot> slots;
    for (int i = 0; i < count; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      slots.push_back({text ? text : "", echo != 0, false, {}});
    }
    // The known password is tried in the first round only, on the first hidden prompt that looks
    // like a password. If the server asks again, the user gets the prompt instead of the same
    // password being sent a second time.
    if (!known_password.empty() && !known_used) {
      for (auto& slot : slots) {
        if (!slot.echo && password_like(slot.text)) {
          slot.filled = true;
          slot.answer = known_password;
          break;
        }
      }
      known_used = true;
    }
    // These pointers stay valid because slots does not grow after this point.
    std::vector<Slot*> asked;
    for (auto& slot : slots)
      if (!slot.filled) asked.push_back(&slot);
    // A round may have no prompts at all, or only the one filled above. Then nobody is asked, but
    // the reply below still has to go out for the server to continue.
    if (!asked.empty()) {
      PromptForm form{name.empty() ? "Autenticazione" : name, instruction, {}};
      for (auto* slot : asked) form.fields.push_back({slot->text, slot->echo});
      auto answer = prompter.ask(std::move(form), stop);
      if (!answer) return std::unexpected(lib::CommandError{msg::auth_cancelled, std::nullopt, std::nullopt});
      // A form that returns fewer answers than it had fields leaves the remaining slots empty.
      for (size_t k = 0; k < asked.size(); ++k) asked[k]->answer = k < answer->size() ? (*answer)[k] : std::string();
      // Only hidden, password-like answers are kept, so one-time codes under other prompt texts
      // are not. The server has not judged the answer yet; handshake_and_authenticate forgets it
      // again when the login fails without a stop.
      for (auto* slot : asked) {
        if (!slot->answer.empty() && !slot->echo && password_like(slot->text) && inputs.password.empty())
          remember_password(inputs.connectionId, slot->answer);
      }
    }
    for (size_t i = 0; i < slots.size(); ++i)
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), slots[i].answer.c_str());
    // The same call that opened the dialogue now sends the answers and returns the next state.
    rc = ssh_userauth_kbdint(s, inputs.user.c_str(), nullptr);
  }
}

// Tries the "password" method first and falls back to keyboard-interactive when that is refused or
// not offered. An exchange error in the first step ends the login without the fallback.
Done auth_password(Session& session, const AuthInputs& inputs, Prompter& prompter, const Methods& methods,
                   std::stop_token stop) {
  ssh_session s = session.get();
  std::string p = inputs.password;
  if (methods.has("password")) {
    bool attempt = true;
    // The form is shown here only when keyboard-interactive is not on offer; otherwise the
    // server's own prompts can ask for the password.
    if (p.empty() && !methods.has("keyboard-interactive")) {
      auto answer = prompter.ask({"Autenticazione", "", {{"Password", false}}}, stop);
      if (!answer || answer->empty())
        return std::unexpected(lib::CommandError{msg::auth_cancelled, std::nullopt, std::nullopt});
      p = answer->front();
    }
    if (attempt) {
      auto r = judge(s, ssh_userauth_password(s, inputs.user.c_str(), p.c_str()));
      if (!r) return std::unexpected(r.error());
      if (*r == Outcome::accepted) {
        // Only a password typed just now is remembered, and only after the server accepted it; one
        // that came with the inputs is already known.
        if (inputs.password.empty() && !p.empty()) remember_password(inputs.connectionId, p);
        return {};
      }
    }
  }
  if (methods.has("keyboard-interactive")) {
    auto r = auth_keyboard_interactive(session, inputs, prompter, p, stop);
    if (!r) return std::unexpected(r.error());
    if (*r == Outcome::accepted) return {};
  }
  return std::unexpected(accepted_methods_error(methods, "Password rifiutata o metodo non disponibile."));
}

Done auth_kbdint_kind(Session& session, const AuthInputs& inputs, Prompter& prompter, const Methods& methods,
                      std::stop_token stop) {
  if (!methods.has("keyboard-interactive"))
    return std::unexpected(accepted_methods_error(methods, "Il server non offre keyboard-interactive."));
  auto r = auth_keyboard_interactive(session, inputs, prompter, inputs.password, stop);
  if (!r) return std::unexpected(r.error());
  if (*r == Outcome::accepted) return {};
  return std::unexpected(accepted_methods_error(methods, "Risposte rifiutate."));
}

// One attempt with the private key. A key that does not decode with this passphrase is a refusal, and
// nothing is sent. libssh picks the RSA signature (rsa-sha2-512, rsa-sha2-256, then ssh-rsa) from the
// server's server-sig-algs.
Result auth_public_key(Session& session, const AuthInputs& inputs, const std::string& passphrase) {
  ssh_key raw = nullptr;
  // An empty passphrase is passed as null. An unencrypted key needs none, and for an encrypted one
  // libssh then turns to refuse_passphrase, so the import fails without asking anybody.
  int rc = ssh_pki_import_privkey_base64(inputs.privateKey.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(),
                                         refuse_passphrase, nullptr, &raw);
  if (rc != SSH_OK || !raw) return Outcome::rejected;
  KeyPtr key(raw);
  ssh_session s = session.get();
  return judge(s, ssh_userauth_publickey(s, inputs.user.c_str(), key.get()));
}

// Makes at most two attempts: one with the stored passphrase and one with a typed passphrase. A
// key that does not decode and a key the server refuses both come back as rejected, so the
// passphrase form appears in either case.
Done auth_private_key(Session& session, const AuthInputs& inputs, Prompter& prompter, const Methods& methods,
                      std::stop_token stop) {
  // keyUnavailable is set when a shared key was chosen but could not be read; a host's own key
  // that is simply absent gets the other message further down.
  if (inputs.keyUnavailable) return std::unexpected(lib::CommandError{msg::key_unavailable, std::nullopt, std::nullopt});
  if (!methods.has("publickey"))
    return std::unexpected(accepted_methods_error(methods, "Il server non accetta chiavi pubbliche."));
  if (inputs.privateKey.empty()) return std::unexpected(lib::CommandError{msg::no_private_key, std::nullopt, std::nullopt});
  auto first = auth_public_key(session, inputs, inputs.passphrase);
  if (!first) return std::unexpected(first.error());
  if (*first == Outcome::accepted) return {};
  auto answer = prompter.ask({"Passphrase della chiave", "", {{"Passphrase", false}}}, stop);
  // A cancelled form counts as a refused key here, unlike the password procedures, which report a
  // cancellation.
  if (!answer) return std::unexpected(accepted_methods_error(methods, "Chiave o passphrase rifiutata."));
  std::string typed = answer->empty() ? std::string() : answer->front();
  auto second = auth_public_key(session, inputs, typed);
  if (!second) return std::unexpected(second.error());
  if (*second == Outcome::accepted) return {};
  return std::unexpected(accepted_methods_error(methods, "Chiave o passphrase rifiutata."));
}

Done auth_agent_kind(Session& session, const AuthInputs& inputs, const Methods& methods, std::stop_token stop) {
  if (!methods.has("publickey"))
    return std::unexpected(accepted_methods_error(methods, "Il server non accetta chiavi pubbliche."));
  std::string path = agent_socket_path();
  auto identities = agent_identities(path, stop);
  if (!identities) return std::unexpected(lib::CommandError{msg::agent_unreachable, std::nullopt, std::nullopt});
  // Certificates do not count: an agent that holds nothing else is treated as having no identity
  // to offer, and libssh is not started.
  bool usable = false;
  for (const auto& id : *identities) usable = usable || !id.certificate();
  if (usable && !stop.stop_requested()) {
    // libssh talks to the agent itself, over a socket of ours: shutting our end down (for a stop, or when the
    // agent has not answered within agent_limit) ends its waits, which have no limit of their own.
    auto agent = agent_connect(path);
    if (!agent) return std::unexpected(lib::CommandError{msg::agent_unreachable, std::nullopt, std::nullopt});
    int fd = agent->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Gives libssh a descriptor of its own to close while fd stays ours. Both refer to the same
    // open socket, so the blocking mode set above holds for both, and a shutdown on fd also wakes
    // libssh waiting on lib_fd.
    int lib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ssh_session s = session.get();
    if (lib_fd < 0 || ssh_set_agent_socket(s, lib_fd) != SSH_OK) {  // libssh closes what it took
      if (lib_fd >= 0) ::close(lib_fd);
      return std::unexpected(lib::CommandError{msg::agent_unreachable, std::nullopt, std::nullopt});
    }
    // A shutdown, not a close: the descriptor number stays taken, so it cannot be reused for
    // something else while libssh or the watchdog still refers to it. The callback and the thread
    // are declared after agent and so are destroyed before it, which keeps fd open for as long as
    // cut can run.
    auto cut = [fd] { ::shutdown(fd, SHUT_RDWR); };
    std::stop_callback on_stop(stop, cut);
    std::jthread watchdog([cut](std::stop_token done) {
      std::mutex mutex;
      std::condition_variable_any cv;
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so the wait ends only at the time limit or on a stop
      // request, and the second test tells these apart: only the time limit cuts the socket.
      if (!cv.wait_for(lock, done, agent_limit, [] { return false; }) && !done.stop_requested()) cut();
    });
    // libssh walks the agent's identities itself, in the agent's order, and signs through the agent.
    int rc = ssh_userauth_agent(s, inputs.user.c_str());
    watchdog.request_stop();
    // Any other code, also one caused by a cut socket, falls through to the same refusal below.
    if (rc == SSH_AUTH_SUCCESS) return {};
  }
  return std::unexpected(accepted_methods_error(methods, "Nessuna identita' dell'ssh-agent accettata."));
}

}  // namespace

bool Methods::has(const std::string& name) const {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

Methods methods_from_bits(int bits) {
  Methods m;
  if (bits & SSH_AUTH_METHOD_NONE) m.names.push_back("none");
  if (bits & SSH_AUTH_METHOD_PUBLICKEY) m.names.push_back("publickey");
  if (bits & SSH_AUTH_METHOD_PASSWORD) m.names.push_back("password");
  if (bits & SSH_AUTH_METHOD_INTERACTIVE) m.names.push_back("keyboard-interactive");
  if (bits & SSH_AUTH_METHOD_HOSTBASED) m.names.push_back("hostbased");
  // The comma goes in front of each name but the first: "publickey" and "password" give
  // "publickey,password".
  for (const auto& n : m.names) m.text += (m.text.empty() ? "" : ",") + n;
  return m;
}

lib::CommandError accepted_methods_error(const Methods& methods, const std::string& message) {
  return {msg::accepted_methods, message, methods.text.empty() ? std::string("nessuno") : methods.text};
}

// Looks for the word anywhere in the text: "Password for bob:" matches, "Verification code:" does
// not.
bool password_like(const std::string& text) {
  std::string lower = to_lower(text);
  return lower.find("password") != std::string::npos || lower.find("passwort") != std::string::npos ||
         lower.find("parola") != std::string::npos;
}

std::expected<void, lib::CommandError> authenticate(Session& session, const AuthInputs& inputs, Prompter& prompter,
                                                    std::stop_token stop) {
  ssh_session s = session.get();
  // This request has to come first, because ssh_userauth_list has a list to return only after the
  // server has refused it.
  auto none = judge(s, ssh_userauth_none(s, inputs.user.c_str()));
  if (!none) return std::unexpected(none.error());
  if (*none == Outcome::accepted) return {};
  Methods methods = methods_from_bits(ssh_userauth_list(s, nullptr));
  switch (inputs.auth) {
    case archive::AuthKind::password: return auth_password(session, inputs, prompter, methods, stop);
    case archive::AuthKind::keyboardInteractive: return auth_kbdint_kind(session, inputs, prompter, methods, stop);
    case archive::AuthKind::privateKey: return auth_private_key(session, inputs, prompter, methods, stop);
    case archive::AuthKind::agent: return auth_agent_kind(session, inputs, methods, stop);
  }
  return std::unexpected(accepted_methods_error(methods, "Password rifiutata o metodo non disponibile."));
}

}  // namespace ssh
