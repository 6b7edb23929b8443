#include "src/sessions/session.hpp"

namespace sessions {

Connector default_connector() {
  return [](const archive::Connection&, ssh::Prompter&, std::stop_token) -> std::expected<LiveSession, lib::CommandError> {
    return std::unexpected(lib::CommandError{"%@: %@", "Connessione", "non disponibile in questa versione"});
  };
}

}  // namespace sessions
