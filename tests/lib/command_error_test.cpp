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

// A JSON string literal is written exactly as the JSON library writes one, also for text that is not valid UTF-8
// (replaced as the library replaces it): events carry whole archives written this way.
TEST(JsonText, StringLiteralIsTheLibrarysOwn) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash / tab \t newline \n return \r bell \a form \f back \b",
      "\x01\x1f\x7f nul:"s + '\0' + ":end",
      "città 東京 😀 \u2028 \u2029 \uFFFD",
      "\xC3",                // cut short
      "a\xC3(b",             // bad continuation
      "\xC0\xAF",            // overlong slash
      "\xE0\x80\xAF",        // overlong
      "\xED\xA0\x80",        // a surrogate
      "\xF4\x90\x80\x80",    // above U+10FFFF
      "\xF5\x80\x80\x80",    // no such lead byte
      "\x80 lone continuation",
      "ok \xF0\x9F\x98",     // four-byte form cut short at the end
      "\xE2\x82\xAC\xE2\x82",
  };
  for (const auto& text : cases)
    EXPECT_EQ(lib::string_text(text).text,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
