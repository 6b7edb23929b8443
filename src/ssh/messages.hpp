#pragma once
// Catalogue keys of the messages this module reports (the front end's translation catalogue holds them).
namespace ssh::msg {

inline constexpr const char* host_not_found = "Host non trovato: %@ (%@)";
// arg: host, a colon and the port; arg2: the reason.
inline constexpr const char* cannot_connect = "Impossibile connettersi a %@: %@";
// arg: the jump host's name; arg2: host, a colon, the port, a colon, a blank and the reason.
inline constexpr const char* jump_unreachable = "L'host intermedio %@ non raggiunge %@";
// A jump host that cannot be used fails the connection rather than reaching the host directly.
// arg: the jump host's id.
inline constexpr const char* jump_missing = "L'host intermedio %@ non esiste piu'.";
inline constexpr const char* jump_self = "Una connessione non puo' usare se stessa come host intermedio.";
// arg: the most hops allowed.
inline constexpr const char* jump_too_deep = "Troppi host intermedi (al massimo %@).";
inline constexpr const char* proxy = "Proxy: %@";
inline constexpr const char* two_parts = "%@: %@";
inline constexpr const char* host_key_changed = "La chiave host di %@ e' cambiata: connessione rifiutata.";
inline constexpr const char* accepted_methods = "%@ Metodi accettati dal server: %@.";
inline constexpr const char* auth_cancelled = "Autenticazione annullata.";
inline constexpr const char* key_unavailable =
    "La chiave scelta non è disponibile: sblocca il portachiavi nella sezione Chiavi.";
inline constexpr const char* no_private_key = "Nessuna chiave privata importata per questa connessione.";
inline constexpr const char* agent_unreachable =
    "Agente SSH non raggiungibile (servizio OpenSSH Authentication Agent o Pageant).";

}  // namespace ssh::msg
