#include <gtest/gtest.h>

#include "src/lib/command_error.hpp"
#include "src/lib/invoke.hpp"

namespace {

TEST(CommandError, JsonForms) {
  struct Case {
    lib::CommandError error;
    const char* sorted;   // as a JSON value: rejections and state events
    const char* ordered;  // as written by a record's own serialiser
  };
  const Case cases[] = {
      {{"Nessuna cartella degli host.", std::nullopt, std::nullopt},
       R"({"arg":null,"arg2":null,"key":"Nessuna cartella degli host."})",
       R"({"key":"Nessuna cartella degli host.","arg":null,"arg2":null})"},
      {{"Salvataggio non riuscito: %@", "", std::nullopt},
       R"({"arg":"","arg2":null,"key":"Salvataggio non riuscito: %@"})",
       R"({"key":"Salvataggio non riuscito: %@","arg":"","arg2":null})"},
      {{"Impossibile creare la cartella %@", "/a \"b\"", "permesso negato"},
       R"({"arg":"/a \"b\"","arg2":"permesso negato","key":"Impossibile creare la cartella %@"})",
       R"({"key":"Impossibile creare la cartella %@","arg":"/a \"b\"","arg2":"permesso negato"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::to_text(lib::command_error_json(c.error)).text, c.sorted);
    EXPECT_EQ(lib::to_text(lib::command_error_value(c.error)).text, c.ordered);
    EXPECT_EQ(lib::reject(c.error).error().text, c.sorted);
  }
}

TEST(CommandError, FailedStateInAnEvent) {
  nlohmann::json state = {{"kind", "failed"}};
  lib::state_message_entry(state, {"Connessione rifiutata da %@", "h", std::nullopt});
  nlohmann::json payload = {{"state", state}, {"id", "T1"}};
  EXPECT_EQ(lib::to_text(payload).text,
            R"({"id":"T1","state":{"kind":"failed","message":{"arg":"h","arg2":null,"key":"Connessione rifiutata da %@"}}})");
}

}  // namespace
