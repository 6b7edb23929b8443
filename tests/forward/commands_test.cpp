// The forward commands through the dispatcher, where no SSH server is needed.
#include <gtest/gtest.h>

#include "src/forward/commands.hpp"
#include "src/forward/registry.hpp"
#include "tests/forward/forward_fixture.hpp"
#include "tests/support/child.hpp"
#include "tests/support/commands.hpp"

namespace {

class ForwardCommands : public testing::Test {
 protected:
  void SetUp() override {
    // The registry's sink wraps the same TestApp that the tests read, so whatever a command makes
    // a rule emit can be found in app->events afterwards.
    context->states().put(std::make_shared<forward::Forwards>(std::make_shared<lib::AppEventSink>(app)));
    forward::register_commands(context->table());
  }
  support::Answer call(const std::string& name, nlohmann::json args) {
    return support::call(*context, name, std::move(args));
  }
  // The forward-state events so far.
  std::vector<nlohmann::json> states() {
    std::vector<nlohmann::json> out;
    // A started rule can emit from another thread while a test polls this list, so the lock covers
    // the whole walk.
    std::lock_guard lock(app->mutex);
    for (const auto& [name, payload] : app->events)
      if (name == "forward-state") out.push_back(nlohmann::json::parse(payload));
    return out;
  }
  // A host whose one rule points at a port where nothing listens.
  static nlohmann::json host(const std::string& rule_id, std::uint16_t ssh_port) {
    return {{"id", "6A1B7A2E-0D3F-4E69-9A8B-7C6D5E4F3A21"},
            {"name", "nowhere"},
            {"host", "127.0.0.1"},
            {"port", ssh_port},
            {"username", "someone"},
            {"auth", "password"},
            {"forwards", {{{"id", rule_id}, {"name", "r"}, {"kind", "local"}, {"localPort", 0},
                           {"remoteHost", "localhost"}, {"remotePort", 80}}}}};
  }

  std::shared_ptr<support::TestApp> app = std::make_shared<support::TestApp>();
  std::unique_ptr<lib::Context> context = std::make_unique<lib::Context>(app);
};

TEST_F(ForwardCommands, ArgumentsAreCheckedBeforeAnythingHappens) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  // The keys are rejected for different reasons: missing, an object too sparse to be a connection,
  // a number in place of a string, or an array holding a number. With `answers` null the complaint
  // is about `promptId`, as null answers are accepted in themselves.
  const Case cases[] = {
      {"forward_start", {{"ruleId", "R"}}, "connection"},
      {"forward_start", {{"connection", {{"id", "nope"}}}, {"ruleId", "R"}}, "connection"},
      {"forward_start", {{"connection", host("R", 22)}}, "ruleId"},
      {"forward_stop", {{"ruleId", 5}}, "ruleId"},
      {"forward_answer", {{"answers", nullptr}}, "promptId"},
      {"forward_answer", {{"promptId", "p"}, {"answers", {1}}}, "answers"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.ok) << c.command;
    // The backquotes tie the match to the quoted key, so the bare word elsewhere in the message
    // would not satisfy it.
    EXPECT_NE(reply.text.find(std::string("`") + c.key + "`"), std::string::npos) << reply.text;
  }
  EXPECT_TRUE(app->take_events().empty());
}

TEST_F(ForwardCommands, NothingStartedYet) {
  EXPECT_EQ(call("forward_list", nlohmann::json::object()).text, "[]");
  EXPECT_EQ(call("forward_stop", {{"ruleId", "R"}}).text, "null");
  EXPECT_EQ(call("forward_answer", {{"promptId", "unknown"}, {"answers", {"x"}}}).text, "null");
  EXPECT_EQ(call("forward_answer", {{"promptId", "unknown"}, {"answers", nullptr}}).text, "null");
  EXPECT_EQ(call("forward_list", nlohmann::json::object()).text, "[]");
  EXPECT_TRUE(app->take_events().empty());
}

TEST_F(ForwardCommands, UnknownRuleIsFailedAndListed) {
  // The call still replies null: the failure is told through one event and the list, with no
  // starting state before it.
  EXPECT_EQ(call("forward_start", {{"connection", host("R", 22)}, {"ruleId", "other"}}).text, "null");
  auto failed = R"({"kind":"failed","message":{"arg":null,"arg2":null,"key":"Regola non trovata."}})"_json;
  EXPECT_EQ(states(), std::vector<nlohmann::json>({{{"id", "other"}, {"state", failed}}}));
  // Compared as text, so key order counts: key has to come before arg here, while the parsed
  // comparison above ignores order.
  EXPECT_EQ(call("forward_list", nlohmann::json::object()).text,
            R"([{"id":"other","state":{"kind":"failed","message":{"key":"Regola non trovata.","arg":null,"arg2":null}},"prompt":null}])");
  // Stopping a failed rule does nothing.
  app->take_events();
  EXPECT_EQ(call("forward_stop", {{"ruleId", "other"}}).text, "null");
  EXPECT_TRUE(app->take_events().empty());
}

TEST_F(ForwardCommands, ConnectFailureEndsTheRuleFailedUnderTheIdAsPassed) {
  auto closed = support::free_port();
  // The two ids differ in ASCII case, so the lookup must ignore case while the events keep the
  // caller's AB-cd.
  EXPECT_EQ(call("forward_start", {{"connection", host("ab-CD", closed)}, {"ruleId", "AB-cd"}}).text, "null");
  // The two states are starting and failed; the second may come after the call has returned, hence
  // the wait.
  ASSERT_TRUE(forwardtest::wait_until([&] { return states().size() == 2; }));
  auto seen = states();
  EXPECT_EQ(seen[0], nlohmann::json({{"id", "AB-cd"}, {"state", {{"kind", "starting"}}}}));
  EXPECT_EQ(seen[1]["id"], "AB-cd");
  EXPECT_EQ(seen[1]["state"]["kind"], "failed");
  // Any other key shows that the rule was found and that the failure came later, from the
  // connection.
  EXPECT_NE(seen[1]["state"]["message"]["key"], "Regola non trovata.");
}

}  // namespace
